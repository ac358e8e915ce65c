#pragma once
#include <expected>
#include <filesystem>
#include <functional>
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

// Called with the snapshot once both files are read and the takeover is worked out, before the
// first write: whatever undoes the takeover must be on disk before it begins. An error stops the
// switch with nothing written.
using BeforeWrite = std::function<std::expected<void, error::Error>(const state::CodexOriginals&)>;

// Points config.toml at `proxy_url`, seeds the placeholder auth.json, and gives back what it
// replaced. Nothing is written when config.toml cannot be read or does not parse.
std::expected<state::CodexOriginals, error::Error> switch_on(const CodexPaths& paths,
                                                             std::string_view proxy_url,
                                                             const BeforeWrite& before_write = {});

// Restores from the snapshot; without one, removes only what is recognisably the system's own.
// The takeover itself is never put back. An auth.json the user replaced while switched on is
// kept, and the snapshot's copy goes to `auth_backup_dir(app)` instead. The Codex home is
// flushed before this returns, so the caller may then drop the snapshot.
std::expected<void, error::Error> switch_off(const CodexPaths& paths, const std::optional<state::CodexOriginals>& original,
                                             const state::AppPaths& app);

// Seeds the placeholder; gives the bytes it replaced (none when it wrote nothing or the file was
// missing). Failures are only logged.
std::optional<std::string> seed_auth_stub_best_effort(const std::filesystem::path& auth_json);

// While switched on: puts the placeholder back when something displaced it, keeping a ChatGPT
// sign-in (or anything, when the snapshot had nothing) in `snapshot_auth`. A changed snapshot is
// handed to `save` before the placeholder goes over the file; when `save` fails, the snapshot and
// the file stay as they were. True when the snapshot changed and was saved.
bool retake_auth(const CodexPaths& paths, std::optional<std::string>& snapshot_auth,
                 const std::function<bool()>& save);

// At start-up when the takeover vanished from config.toml: gives auth.json back if it still holds
// the placeholder; the Codex home is flushed before this returns.
std::expected<void, error::Error> release_auth(const CodexPaths& paths, const std::optional<std::string>& snapshot_auth);

}  // namespace velnor::switching::codex
