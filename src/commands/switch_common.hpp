#pragma once
// What the switch commands and sign-out share: writing state.json, keeping a tool's files
// safe when that write fails, and the status answered at the end.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/result.hpp"
#include "commands/status.hpp"
#include "error.hpp"
#include "state.hpp"

namespace velnor::commands {

// A tool file as it was before a command changed it: its bytes (none: it did not exist) and
// permission bits. `known` is false when it could not be read; such a file is not put back.
struct FileBefore {
    std::filesystem::path path;
    bool known = false;
    std::optional<std::string> bytes;
    mode_t mode = 0600;
};

FileBefore remember_file(const std::filesystem::path& path);

// Puts every known file back as it was; a failure is logged with `prefix` and the next is tried.
void put_back_files(std::span<const FileBefore> files, std::string_view prefix);

// state.json, pretty and 0600, through the atomic writer.
std::expected<void, error::Error> write_state(const state::AppPaths& paths, const state::AppState& state);

// Writes state.json; when that fails, the files are put back first, so that nothing the
// tool's files held before the call lives only in memory. Answers the write's own error.
std::expected<void, error::Error> write_state_or_put_back(const state::AppPaths& paths, const state::AppState& state,
                                                          std::span<const FileBefore> files, std::string_view prefix);

// state.json written ahead of a rewrite of a tool's files, with the snapshot that undoes it, and
// flushed with its directory: whenever the process dies from now on, the record is there.
std::expected<void, error::Error> write_state_ahead(const state::AppPaths& paths,
                                                    const state::AppState& state);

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
