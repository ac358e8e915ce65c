#pragma once
// What the switch commands and sign-out share: writing state.json around a rewrite of a tool's
// files, and the status answered at the end.
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "commands/result.hpp"
#include "commands/status.hpp"
#include "error.hpp"
#include "state.hpp"

namespace velnor::commands {

// state.json, pretty and 0600, through the atomic writer.
std::expected<void, error::Error> write_state(const state::AppPaths& paths, const state::AppState& state);

// state.json written ahead of a rewrite of a tool's files, with the snapshot that undoes it, and
// flushed with its directory: whenever the process dies from now on, the record is there.
std::expected<void, error::Error> write_state_ahead(const state::AppPaths& paths, const state::AppState& state);

// After the rewrite that a record was written ahead of has failed: state.json as it was before,
// since the tool's files are. A failure is logged with `prefix`; the next start reconciles.
void undo_state(const state::AppPaths& paths, const state::AppState& before, std::string_view prefix);

// The status answered by a command that holds the switch lock, built before it lets go.
Result<AppStatus> status_after(const state::AppState& state);

// Removes every `tool` from the drift list, keeping the order of the rest; true when one went.
bool forget_drift(state::AppState& state, std::string_view tool);

// Tests make the state.json write fail through this; an empty function restores the real one.
using StateWriter = std::function<std::expected<void, error::Error>(const std::filesystem::path&, const state::AppState&)>;
void set_state_writer_for_tests(StateWriter writer);

}  // namespace velnor::commands
