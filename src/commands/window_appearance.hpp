#pragma once
#include <string>

#include "commands/result.hpp"

namespace velnor::commands {

// Gives the calling window the light or the dark appearance, or lets it follow the system.
// A shell without native windows (the headless host) has nothing to change.
Result<void> set_window_appearance(const std::string& theme, const std::string& window);

}  // namespace velnor::commands
