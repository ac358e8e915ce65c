#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "util/json.hpp"

namespace velnor::codex::auth_json {

// The key of the placeholder record. Records written by earlier releases are recognised only
// by an equal key, so it never changes.
inline constexpr std::string_view kPlaceholderKey = "sk-velnor-gateway-placeholder";

// The placeholder record exactly as written: compact, one final newline.
inline constexpr std::string_view kPlaceholderRecord = "{\"OPENAI_API_KEY\":\"sk-velnor-gateway-placeholder\"}\n";

// The placeholder belongs in a file with these bytes (none: missing): it is blank, holds neither
// a usable API key nor sign-in tokens, or holds a ChatGPT sign-in.
bool stub_due(const std::optional<std::string>& bytes);

// Writes the placeholder record (0600) where `stub_due`; true when it wrote.
std::expected<bool, error::Error> seed_stub(const std::filesystem::path& path);

// The file holds the placeholder key and no sign-in tokens; false for a directory or anything
// else that is no regular file.
std::expected<bool, error::Error> is_our_stub(const std::filesystem::path& path);

// Deletes the file when it is the system's own record; true when it was.
std::expected<bool, error::Error> remove_stub_if_ours(const std::filesystem::path& path);

bool is_chatgpt_login(const util::json::ordered_json& root);

// The bytes, invalid UTF-8 replaced, parse as a ChatGPT sign-in; false when they do not parse.
bool is_chatgpt_login_bytes(std::string_view bytes);

}  // namespace velnor::codex::auth_json
