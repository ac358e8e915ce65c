#pragma once
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velnor::diagnostics {

// The one way the report shows a secret: 12 or more characters become the first 6, "…"
// and the last 4; anything shorter becomes "***".
std::string mask_secret(std::string_view value);

// Appends report lines describing a JSON file: its top-level keys, then one line (or group)
// for each of `members`, every string a member's name marks as secret masked. `path` only
// names the file when it is not valid JSON.
void summarize_json_keys(std::string& out, const std::filesystem::path& path, std::string_view bytes,
                         std::span<const std::string_view> members);

}  // namespace velnor::diagnostics
