#pragma once
#include <string_view>

namespace velnor::util::log {

// One line on standard error, written whole so lines of different threads never mix.
void line(std::string_view text);

}  // namespace velnor::util::log
