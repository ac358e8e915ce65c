/*
 * Accepts any theme and window, changes nothing and reports success.
 */
#include "commands/window_appearance.hpp"

namespace velnor::commands {

Result<void> set_window_appearance(const std::string&, const std::string&) { return {}; }

}  // namespace velnor::commands
