#pragma once
// The user's display name and avatar: they only decorate the user interface.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/result.hpp"

namespace velnor::commands {

// Exactly this many bytes is still accepted.
inline constexpr std::size_t kMaxAvatarBytes = 2097152;

Result<std::optional<std::string>> get_display_name();
// Trimmed of Unicode white space; null or nothing left clears the name. Always saves.
Result<void> set_display_name(std::optional<std::string> name);

// The avatar's bytes as stored, or none.
Result<std::optional<std::vector<std::uint8_t>>> get_avatar();
// A PNG of at most `kMaxAvatarBytes`, stored as sent.
Result<void> set_avatar(const std::vector<std::uint8_t>& bytes);
Result<void> clear_avatar();

}  // namespace velnor::commands
