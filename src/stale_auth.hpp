#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "util/json.hpp"

namespace velnor::stale_auth {

using util::json::ordered_json;

// The stored Codex gateway key left in the Codex CLI's auth.json while the switch is off.
struct StaleAuthFinding {
    std::string auth_path;
    std::string key_suffix;  // the key's last four characters
    bool operator==(const StaleAuthFinding&) const = default;
};

struct StaleAuthFixResult {
    std::optional<std::string> backup_path;  // none when there was nothing to fix
};

ordered_json to_json(const StaleAuthFinding& f);
ordered_json to_json(const StaleAuthFixResult& r);

// What the check looks at.
struct Gathered {
    std::string key;
    std::filesystem::path auth_path;
    std::optional<std::string> auth_bytes;  // none when the file is missing
    std::filesystem::path backup_dir;
    bool codex_on = false;
};

// None when no Codex key is stored (the legacy single key counts).
std::expected<std::optional<Gathered>, error::Error> gather();

std::optional<StaleAuthFinding> evaluate(const std::optional<std::string>& auth_bytes, bool codex_on,
                                         std::string_view key, const std::filesystem::path& auth_path);

// Backs up auth.json, then removes the key from it, keeping a ChatGPT sign-in; a file left
// without one is deleted. The caller holds the switch lock around the whole call.
std::expected<StaleAuthFixResult, error::Error> fix();

}  // namespace velnor::stale_auth
