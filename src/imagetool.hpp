#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace velnor::imagetool {

// A file carrying this text anywhere is the system's own; nothing else is overwritten or deleted.
inline constexpr std::string_view kMarker = "managed by Velnor (kestrune-switch)";

inline constexpr std::string_view kSkillName = "velnor-image-api";
inline constexpr std::string_view kLegacySkillName = "velnor-image";
inline constexpr std::string_view kSkillFile = "SKILL.md";
inline constexpr std::string_view kProgramFile = "velnor_image.py";

// The refusal's source, shown as "io error on {path}: {source}".
inline constexpr std::string_view kRefusal = "file exists and was not written by Velnor — refusing to overwrite it";

// The image program as installed for the Codex CLI.
std::string program_text();

// The description file, its command examples calling the program at `program`.
std::string skill_text(const std::filesystem::path& program);

// The bytes, invalid UTF-8 replaced, contain the marker.
bool is_ours(std::string_view bytes);

// Writes both files of the skill under `codex_home`/skills; refuses, writing nothing, when
// either file is there and not the system's own.
std::expected<void, error::Error> install(const std::filesystem::path& codex_home);

// Removes the system's own files of root/skills/`name`, then the directory if that left it empty.
std::expected<void, error::Error> uninstall_named(const std::filesystem::path& root, std::string_view name);

// The skill older versions installed, under each root in turn; failures are only logged.
void remove_legacy_skills(const std::vector<std::filesystem::path>& roots);

}  // namespace velnor::imagetool
