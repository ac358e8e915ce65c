#pragma once
#include <string_view>

#include "state.hpp"

namespace velnor::commands {

// Carries a newly stored Claude key into an active Claude Code takeover. Takes the switch
// lock itself, so no holder of the lock may call it; failures are only logged.
void sync_claude_key_if_active(const state::AppPaths& paths, std::string_view key);

}  // namespace velnor::commands
