#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace velnor::util::os {

// An environment variable that counts only when set to valid UTF-8; then unchanged.
std::optional<std::string> env_text(const char* name);

// `HOME` when set and not empty, else the account record's home directory.
std::optional<std::filesystem::path> home_dir();

// Lets tests stand in for the account record (a machine without one cannot be staged);
// nullptr restores the real lookup.
using AccountHomeLookup = std::optional<std::filesystem::path> (*)();
void set_account_home_lookup(AccountHomeLookup lookup);

}  // namespace velnor::util::os
