#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace velnor::binpath {

// An executable regular file named `name` on PATH, else in the usual install directories
// (the system ones, then those under the home directory); the path as built, links not resolved.
std::optional<std::filesystem::path> find(std::string_view name);

}  // namespace velnor::binpath
