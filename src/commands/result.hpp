#pragma once
#include <expected>
#include <string>

#include "error.hpp"

namespace velnor::commands {

// A command body's outcome: its result, or the text the user interface receives.
template <class T>
using Result = std::expected<T, std::string>;

// A failure whose text is the error's display text and nothing around it.
inline std::unexpected<std::string> err(const error::Error& e) { return std::unexpected(e.display()); }

}  // namespace velnor::commands
