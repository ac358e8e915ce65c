#pragma once
#include <expected>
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

// Takes the snapshot, then applies the takeover; the snapshot is for the caller to record.
// Nothing is written when the snapshot fails.
std::expected<state::ClaudeOriginals, error::Error> switch_on(const velnor::claude::paths::ClaudePaths& paths,
                                                              const OnInputs& inputs);

// Restores the recorded snapshot; without one, removes just the two gateway variables.
std::expected<void, error::Error> switch_off(const velnor::claude::paths::ClaudePaths& paths,
                                             const std::optional<state::ClaudeOriginals>& original);

}  // namespace velnor::switching::claude
