#pragma once
// Handing a tool back to the user's own configuration, and the drift notice.
#include <expected>

#include "commands/result.hpp"
#include "commands/status.hpp"
#include "error.hpp"
#include "state.hpp"

namespace velnor::commands {

// Restores the tool's files from the recorded snapshot and forgets the takeover. A tool that is
// not recorded on is left alone, whatever its file holds. Each takes the switch lock.
Result<AppStatus> switch_codex_off();
Result<AppStatus> switch_claude_off();

// Clears the whole list of tools found reverted outside the app; takes the switch lock.
Result<AppStatus> dismiss_drift_notice();

// The work of the two switch-offs, for a caller that holds the switch lock: when the tool is
// recorded on, its files are restored (Codex also loses the image skill; that failure is only
// logged), its record is reset in `app` and state.json is written. Fails with the first error;
// the record stays on when the files could not be restored.
std::expected<void, error::Error> turn_codex_off(const state::AppPaths& paths, state::AppState& app);
std::expected<void, error::Error> turn_claude_off(const state::AppPaths& paths, state::AppState& app);

// Empties the drift list and writes state.json; nothing is written when it is empty already.
std::expected<void, error::Error> clear_drift_notice(const state::AppPaths& paths, state::AppState& app);

}  // namespace velnor::commands
