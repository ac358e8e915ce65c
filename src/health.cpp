/*
 * Looks for problems through four independent probes that append to one list, and repairs one kind
 * of problem per call. A repair takes only the kind and looks at the present state again, so it
 * does not depend on an earlier check still being accurate. Probes drop their errors, while
 * repairs put theirs into the outcome's detail. The state file, the start-up files and the cached
 * configuration are read afresh each time; only the proxy record is shared memory, read under its
 * mutex.
 */
#include "health.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "codex/atomic.hpp"
#include "env_conflicts.hpp"
#include "remote.hpp"
#include "state.hpp"

namespace velnor::health {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{300};

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Whether something accepts a TCP connection on 127.0.0.1:`port` within the probe's time.
bool accepts_connection(std::uint16_t port) {
    // Non-blocking, so that connect returns at once and the poll below, not the kernel's own
    // connect timeout, limits the wait.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // The deadline is fixed before the loop, so interrupted polls share one budget: a signal
        // after 100 ms leaves about 200 ms for the next poll. The clamp to 0 matters because a
        // negative timeout would make poll wait without limit.
        auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
        int ready = 0;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ready = ::poll(&p, 1, int(std::max<long long>(0, left.count())));
            if (ready >= 0 || errno != EINTR) break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connection also wakes the poll, so readiness alone proves nothing; SO_ERROR
        // holds the real result of the connect. A timeout leaves ready at 0 and counts as not
        // connected.
        connected = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
    return connected;
}

// Folds an unresolved path and a failed load into "no state", so callers cannot tell why it is
// absent.
std::optional<state::AppState> load_state() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return std::nullopt;
    auto loaded = state::AppState::load(paths->state_file());
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
}

// Takes a set base_url as the sign that this process started the proxy. The lock is released on
// return, so the answer may be out of date by the time it is used.
bool own_proxy_started() {
    std::lock_guard lock(proxy::PROXY.mutex);
    return proxy::PROXY.base_url != nullptr;
}

// Reports at most one finding, and none while codex is inactive. Nothing listening is proxy_down,
// even if this process had started the proxy; a listener this process did not start is
// proxy_foreign, which has no repair.
void check_proxy(std::vector<HealthFinding>& out, std::uint16_t port) {
    auto app = load_state();
    if (!app || !app->codex.active) return;
    bool ours = own_proxy_started();
    if (!accepts_connection(port)) {
        out.push_back({"proxy_down", loopback(port), true});
    } else if (!ours) {
        out.push_back({"proxy_foreign", loopback(port), false});
    }
}

// Uses the same kind as the start-up file check but is not fixable, because editing files cannot
// change the environment of a running process.
void check_process_env(std::vector<HealthFinding>& out) {
    if (auto url = remote::remote_url_override())
        out.push_back({"remote_url_override", "process env: " + *url, false});
}

void check_startup_files(std::vector<HealthFinding>& out) {
    auto found = env_conflicts::detect("velnor");
    if (!found) return;
    for (const env_conflicts::EnvConflict& c : *found)
        out.push_back({"remote_url_override", c.source_path + " \u2014 " + c.var_name + "=" + c.var_value, true});
}

void check_cached_base_url(std::vector<HealthFinding>& out) {
    auto paths = state::AppPaths::resolve();
    if (!paths) return;
    auto cached = codex::atomic::read_json_if_exists<remote::CachedClientConfig>(remote::cache_path(paths->data_dir));
    // Two separate cases end here: the read failed, or there is no cached configuration to judge.
    if (!cached || !*cached) return;
    const std::string& base_url = (*cached)->config.base_url;
    if (!remote::base_url_is_trusted(base_url)) out.push_back({"untrusted_cached_base_url", base_url, true});
}

// Removes the override from the start-up files only. When none of them sets it, the outcome is a
// failure asking for a relaunch; on success the detail is the path of the backup.
RepairOutcome repair_remote_url(std::string kind) {
    auto found = env_conflicts::detect("velnor");
    if (!found) return {std::move(kind), false, found.error().display()};
    if (found->empty()) return {std::move(kind), false, "set in process env only \u2014 relaunch without it"};
    auto fixed = env_conflicts::fix(std::move(*found));
    if (!fixed) return {std::move(kind), false, fixed.error().display()};
    return {std::move(kind), true, fixed->backup_path};
}

RepairOutcome repair_proxy(std::string kind) {
    auto app = load_state();
    if (!app || !app->codex.base_url) return {std::move(kind), false, "no gateway URL recorded in state.json"};
    // The port comes from ensure_running rather than from the earlier check, so the probe and the
    // message below concern the proxy actually in use.
    auto port = proxy::ensure_running(*app->codex.base_url);
    if (!port) return {std::move(kind), false, port.error().display()};
    // A start that reports success but leaves nothing listening must not read as repaired.
    if (!accepts_connection(*port)) return {std::move(kind), false, "proxy not listening on " + loopback(*port)};
    return {std::move(kind), true, "proxy listening on " + loopback(*port)};
}

RepairOutcome repair_cache(std::string kind) {
    auto paths = state::AppPaths::resolve();
    if (!paths) return {std::move(kind), false, paths.error().display()};
    if (auto removed = codex::atomic::remove_if_exists(remote::cache_path(paths->data_dir)); !removed)
        return {std::move(kind), false, removed.error().display()};
    return {std::move(kind), true, "cleared client-config cache"};
}

}  // namespace

ordered_json to_json(const HealthFinding& f) {
    ordered_json j = ordered_json::object();
    j["kind"] = f.kind;
    j["detail"] = f.detail;
    j["fixable"] = f.fixable;
    return j;
}

ordered_json to_json(const RepairOutcome& o) {
    ordered_json j = ordered_json::object();
    j["kind"] = o.kind;
    j["ok"] = o.ok;
    j["detail"] = o.detail;
    return j;
}

std::vector<HealthFinding> check(std::uint16_t proxy_port) {
    std::vector<HealthFinding> out;
    check_proxy(out, proxy_port);
    check_process_env(out);
    check_startup_files(out);
    check_cached_base_url(out);
    return out;
}

// The kind strings must match those pushed by the checks. "proxy_foreign" falls through to "not
// repairable", as an unknown kind does, and is echoed back.
RepairOutcome repair_one(std::string_view kind) {
    if (kind == "remote_url_override") return repair_remote_url(std::string(kind));
    if (kind == "proxy_down") return repair_proxy(std::string(kind));
    if (kind == "untrusted_cached_base_url") return repair_cache(std::string(kind));
    return {std::string(kind), false, "not repairable"};
}

}  // namespace velnor::health
