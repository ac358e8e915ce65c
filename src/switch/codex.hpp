#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "codex/paths.hpp"
#include "error.hpp"
#include "state.hpp"

// The file work of switching the Codex CLI onto the local proxy and back. Reads and writes
// config.toml and auth.json only; state.json, the proxy and the image skill are the callers'.
namespace velnor::switching::codex {

using velnor::codex::paths::CodexPaths;

// Where switch-off keeps the snapshot's auth.json when it finds a newer one it will not replace.
std::filesystem::path auth_backup_dir(const state::AppPaths& app);

// Points config.toml at `proxy_url`, seeds the placeholder auth.json, and gives back what it
// replaced. Nothing is written when config.toml cannot be read or does not parse.
std::expected<state::CodexOriginals, error::Error> switch_on(const CodexPaths& paths, std::string_view proxy_url);

// Restores from the snapshot; without one, removes only what is recognisably the system's own.
// The takeover itself is never put back. An auth.json the user replaced while switched on is
// kept, and the snapshot's copy goes to `auth_backup_dir(app)` instead.
std::expected<void, error::Error> switch_off(const CodexPaths& paths, const std::optional<state::CodexOriginals>& original,
                                             const state::AppPaths& app);

// Seeds the placeholder; gives the bytes it replaced (none when it wrote nothing or the file was
// missing). Failures are only logged.
std::optional<std::string> seed_auth_stub_best_effort(const std::filesystem::path& auth_json);

// At start-up while switched on: puts the placeholder back when something displaced it, keeping a
// ChatGPT sign-in (or anything, when the snapshot had nothing) in `snapshot_auth`. True when
// `snapshot_auth` changed and must be saved.
bool retake_auth(const CodexPaths& paths, std::optional<std::string>& snapshot_auth);

// At start-up when the takeover vanished from config.toml: gives auth.json back if it still holds
// the placeholder.
std::expected<void, error::Error> release_auth(const CodexPaths& paths, const std::optional<std::string>& snapshot_auth);

}  // namespace velnor::switching::codex
