#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace velnor::util::os {

// An environment variable that counts only when set to valid UTF-8; then unchanged.
std::optional<std::string> env_text(const char* name);

// `HOME` when set and not empty, else the account record's home directory.
std::optional<std::filesystem::path> home_dir();

}  // namespace velnor::util::os
