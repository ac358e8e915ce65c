#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace velnor::secrets {

// Which tool a gateway key belongs to.
enum class Vendor { Claude, Codex };

// "claude" or "codex": names the key file, the usage cache and the JSON form.
std::string_view vendor_text(Vendor vendor);
std::optional<Vendor> parse_vendor(std::string_view text);

// `secret-{vendor}` in the data directory.
std::filesystem::path key_file(const std::filesystem::path& data_dir, Vendor vendor);
// The single key file of earlier releases.
std::filesystem::path legacy_key_file(const std::filesystem::path& data_dir);

// The key in a file, white space trimmed; none when missing or empty.
std::expected<std::optional<std::string>, error::Error> read_key(const std::filesystem::path& path);

// The vendor's key, else the legacy key.
std::expected<std::optional<std::string>, error::Error> get_at(const std::filesystem::path& data_dir, Vendor vendor);

// Some key, whoever's: the Codex key first, then the Claude key.
std::expected<std::optional<std::string>, error::Error> any();

// Writes the key as given, without a newline, 0600.
std::expected<void, error::Error> put(Vendor vendor, std::string_view key);

// The last four characters (all of a shorter key).
std::string suffix(std::string_view key);

// Files the legacy key under `vendor` (unless that slot already holds one) and deletes it.
std::expected<void, error::Error> classify_legacy_at(const std::filesystem::path& data_dir, Vendor vendor);

}  // namespace velnor::secrets
