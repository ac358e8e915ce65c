#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "events.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

namespace velnor::claude::install {

using util::json::ordered_json;

inline constexpr std::string_view kLogEvent = "claude-install-log";
inline constexpr std::string_view kDoneEvent = "claude-install-done";

// The exit status of a run whose download was not a script (a block page, say).
inline constexpr int kNotAScript = 42;

// What the user interface shows before the user confirms.
struct ClaudeInstallPlan {
    std::string command;
    bool supported = true;
};

// The outcome of one run: `code` is the exit status, none when a signal ended the run or
// it could not be started or awaited.
struct DonePayload {
    bool success = false;
    std::optional<std::int32_t> code;
    bool operator==(const DonePayload&) const = default;
};

ordered_json to_json(const ClaudeInstallPlan& plan);
ordered_json to_json(const DonePayload& done);

// Where the installer comes from and what runs it. Only tests change it: they point it at a
// loopback server, whose plain http:// address is accepted; any other address must be https://.
struct Source {
    std::string url = "https://claude.ai/install.sh";
    std::string shell = "/bin/bash";
};

ClaudeInstallPlan claude_install_plan(const Source& source = {});

// The one-line shell text that runs: download, refuse what is not a script, run it.
std::string run_command(const Source& source = {});

// Starts a run and returns without waiting for it; the error is the text also sent as a log line.
std::expected<void, std::string> install_claude_code(events::SinkHandle sink, const Source& source = {});

// One output stream, line by line, as log events, until it ends.
void pump(util::process::Fd pipe, events::SinkHandle sink);

// Waits for both output threads, then the child, and sends the done event.
void wait_and_report(util::process::Child child, std::thread out, std::thread err, events::SinkHandle sink);

}  // namespace velnor::claude::install
