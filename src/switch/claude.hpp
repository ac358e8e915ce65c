#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "claude/paths.hpp"
#include "error.hpp"
#include "state.hpp"

namespace velnor::switching::claude {

// What switching Claude Code on needs: the stored Claude gateway key and the gateway base URL.
struct OnInputs {
    std::string token;
    std::string base_url;
};

// Called with the snapshot once the file is read and the takeover is worked out, before it is
// written: whatever undoes the takeover must be on disk before it begins. An error stops the
// switch with nothing written.
using BeforeWrite = std::function<std::expected<void, error::Error>(const state::ClaudeOriginals&)>;

// Takes the snapshot, then applies the takeover; the snapshot is for the caller to record.
// Nothing is written when the snapshot fails or the takeover cannot be worked out.
std::expected<state::ClaudeOriginals, error::Error> switch_on(const velnor::claude::paths::ClaudePaths& paths,
                                                              const OnInputs& inputs,
                                                              const BeforeWrite& before_write = {});

// Restores the recorded snapshot; without one, removes just the two gateway variables. The
// directory is flushed before this returns, so the caller may then drop the snapshot.
std::expected<void, error::Error> switch_off(const velnor::claude::paths::ClaudePaths& paths,
                                             const std::optional<state::ClaudeOriginals>& original);

}  // namespace velnor::switching::claude
