#include "commands/lifecycle.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "claude/paths.hpp"
#include "codex/atomic.hpp"
#include "codex/paths.hpp"
#include "commands/switch_lock.hpp"
#include "imagetool.hpp"
#include "remote.hpp"
#include "state.hpp"
#include "switch/claude.hpp"
#include "switch/codex.hpp"
#include "util/log.hpp"

namespace velnor::commands {
namespace {

template <class T>
std::optional<T> resolved(std::expected<T, error::Error> r) {
    return r ? std::optional<T>(std::move(*r)) : std::nullopt;
}

}  // namespace

std::string base_url_in_force() {
    std::optional<remote::CachedClientConfig> cached;
    if (auto paths = state::AppPaths::resolve()) {
        auto read = codex::atomic::read_json_if_exists<remote::CachedClientConfig>(remote::cache_path(paths->data_dir));
        if (read) cached = std::move(*read);
    }
    return remote::effective(cached).base_url;
}

void suspend_active_tools_for_exit() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return;
    auto codex_home = resolved(codex::paths::CodexPaths::resolve());
    auto claude_dir = resolved(claude::paths::ClaudePaths::resolve());

    std::lock_guard guard(SWITCH_LOCK);
    auto app = state::AppState::load(paths->state_file());
    if (!app) return;

    std::vector<std::string> suspended;
    if (codex_home && app->codex.active) {
        if (auto off = switching::codex::switch_off(*codex_home, app->codex.original, *paths); !off) {
            util::log::line("suspend on exit: codex off failed: " + off.error().display());
        } else {
            // Only after a successful switch-off: a Codex still taken over keeps its skill.
            if (auto r = imagetool::uninstall_named(codex_home->home, imagetool::kSkillName); !r)
                util::log::line("image skill not removed (non-fatal): " + r.error().display());
            app->codex = {};
            suspended.push_back("codex");
        }
    }
    if (claude_dir && app->claude.active) {
        if (auto off = switching::claude::switch_off(*claude_dir, app->claude.original); !off) {
            util::log::line("suspend on exit: claude off failed: " + off.error().display());
        } else {
            app->claude = {};
            suspended.push_back("claude");
        }
    }
    if (suspended.empty()) return;
    app->resume_on_launch = std::move(suspended);
    if (auto w = codex::atomic::write_json_pretty(paths->state_file(), *app); !w)
        util::log::line("suspend on exit: state save failed: " + w.error().display());
}

}  // namespace velnor::commands
