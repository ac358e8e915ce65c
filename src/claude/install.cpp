/*
 * Runs the Claude Code install script in a child shell and reports on it through the event sink.
 * The caller's thread only starts things: two threads turn the child's output streams into log
 * events, and a third joins them, waits for the child and sends the done event. A run that cannot
 * start sends its log line and done event before the error is returned, so a listener gets an
 * ending there too. The short command in the plan is for display; the text from `run_command` is
 * what the shell executes.
 */
#include "claude/install.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "util/text.hpp"

namespace velnor::claude::install {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kLoopbackHttp = "http://127.0.0.1:";

void log(const events::SinkHandle& sink, const std::string& line) {
    sink->emit(kLogEvent, ordered_json(line));
}

void done(const events::SinkHandle& sink, const DonePayload& payload) {
    sink->emit(kDoneEvent, to_json(payload));
}

}  // namespace

ordered_json to_json(const ClaudeInstallPlan& plan) {
    ordered_json j = ordered_json::object();
    j["command"] = plan.command;
    j["supported"] = plan.supported;
    return j;
}

ordered_json to_json(const DonePayload& payload) {
    ordered_json j = ordered_json::object();
    j["success"] = payload.success;
    // The key is written even without an exit status, as null.
    j["code"] = payload.code ? ordered_json(*payload.code) : ordered_json(nullptr);
    return j;
}

ClaudeInstallPlan claude_install_plan(const Source& source) {
    return {"curl -fsSL " + source.url + " | bash", true};
}

std::string run_command(const Source& source) {
    std::string_view url = source.url;
    // Refusing other protocols keeps a redirect from dropping the download to plain HTTP.
    std::string protocols = url.starts_with(kLoopbackHttp) ? "=http" : "=https";
    // The message shows the address without its scheme: "claude.ai/install.sh" for the default
    // source.
    std::string_view address = url;
    if (address.starts_with(kHttps)) {
        address.remove_prefix(kHttps.size());
    } else if (address.starts_with("http://")) {
        address.remove_prefix(7);
    }
    std::string refusal =
        std::string(address) + " returned a non-script response (region-restricted / blocked network)";
    using util::text::shell_quoted;
    // The whole download is held in `body` before any of it runs, so a transfer that breaks off
    // ends with curl's own status and executes nothing. Text that does not begin with "#!" ends
    // with status 42. The shell strips trailing newlines from `body`, and `printf` puts one back.
    return "set -o pipefail; body=\"$(curl -fsSL --proto " + shell_quoted(protocols) + " " +
           shell_quoted(url) +
           ")\" || exit $?; case \"$body\" in '#!'*) printf '%s\\n' \"$body\" | bash ;; *) echo " +
           shell_quoted(refusal) + "; exit " + std::to_string(kNotAScript) + " ;; esac";
}

std::expected<void, std::string> install_claude_code(events::SinkHandle sink, const Source& source) {
    // A login shell, so the user's profile is read first. With no input attached, the installer
    // cannot sit waiting for an answer.
    util::process::Command command{source.shell,
                                   {"-lc", run_command(source)},
                                   std::nullopt,
                                   util::process::Stdio::Null,
                                   util::process::Stdio::Pipe,
                                   util::process::Stdio::Pipe};
    log(sink, "$ " + claude_install_plan(source).command);

    auto started = util::process::spawn(command);
    if (!started) {
        std::string text = "Could not start the installer: " + started.error().source;
        log(sink, text);
        done(sink, {false, std::nullopt});
        return std::unexpected(text);
    }
    // Held here until the waiting thread owns it, so a thread that cannot start leaves
    // nothing half handed over.
    struct Parts {
        util::process::Child child;
        std::thread out, err;
    };
    auto parts = std::make_shared<Parts>(Parts{std::move(*started), {}, {}});
    try {
        // Each pipe moves to its output thread first; the child that is later handed to the
        // waiting thread no longer holds them.
        parts->out = std::thread(pump, std::move(parts->child.stdout_pipe), sink);
        parts->err = std::thread(pump, std::move(parts->child.stderr_pipe), sink);
        std::thread([parts, sink] {
            wait_and_report(std::move(parts->child), std::move(parts->out), std::move(parts->err), sink);
        }).detach();
    } catch (const std::system_error& e) {
        // Out of threads: the run ends here (the child is killed as `parts` goes) and counts as
        // never started. An output thread already running finishes on its own; it owns its pipe.
        if (parts->out.joinable()) parts->out.detach();
        // Destroying a thread that is still joinable terminates the process, so both must be let
        // go before `parts` is destroyed.
        if (parts->err.joinable()) parts->err.detach();
        std::string text = "Could not start the installer: " + std::string(e.what());
        log(sink, text);
        done(sink, {false, std::nullopt});
        return std::unexpected(text);
    }
    return {};
}

void pump(util::process::Fd pipe, events::SinkHandle sink) {
    try {
        std::string line;
        char buf[8192];
        auto send = [&] {
            // A line ending in "\r\n" loses both characters, as the '\n' was never added to
            // `line`.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Passed on with replacement characters rather than dropped: the user still sees the line.
            log(sink, util::text::lossy_utf8(line));
            line.clear();
        };
        for (;;) {
            ssize_t n = ::read(pipe.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // If one read brings "ab\ncd", "ab" is sent and "cd" stays in `line` until a later
            // read completes it.
            for (std::string_view chunk(buf, size_t(n)); !chunk.empty();) {
                size_t lf = chunk.find('\n');
                line.append(chunk.substr(0, lf));
                if (lf == std::string_view::npos) break;
                send();
                chunk.remove_prefix(lf + 1);
            }
        }
        // The last line may lack its newline; it is sent all the same.
        if (!line.empty()) send();
    } catch (...) {
        // Out of memory, say: this stream ends here, the run goes on.
    }
}

void wait_and_report(util::process::Child child, std::thread out, std::thread err, events::SinkHandle sink) {
    // Joining first puts the log lines ahead of the done event. A pipe reaches its end only when
    // its last writer closes it, so a background process that keeps the output open delays the
    // event.
    out.join();
    err.join();
    DonePayload outcome;
    auto status = child.wait();
    if (!status) {
        log(sink, "installer wait failed: " + status.error().source);
    } else if (status->code) {
        // Status 0 gives success with code 0, status 42 failure with code 42. After a signal or a
        // failed wait the default stands: failure without a code.
        outcome = {*status->code == 0, *status->code};
    }
    done(sink, outcome);
}

}  // namespace velnor::claude::install
