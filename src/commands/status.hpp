#pragma once
// The one picture of the system the user interface draws its rows, badges and notices from.
// Built from the files on every call; nothing is kept between calls.
#include <optional>
#include <string>
#include <vector>

#include "codex/paths.hpp"
#include "commands/result.hpp"
#include "state.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace velnor::commands {

// The last four characters of each vendor's key, the legacy single key included.
struct KeySuffixes {
    std::optional<std::string> claude;
    std::optional<std::string> codex;
};

struct ToolStatus {
    bool installed = false;
    bool active = false;
    std::optional<std::string> base_url;
    std::optional<util::time::Timestamp> active_since;
};

struct AppStatus {
    bool has_key = false;
    std::optional<std::string> key_suffix;  // Codex's, else Claude's
    KeySuffixes keys;
    std::optional<std::string> account_email;
    ToolStatus codex;
    ToolStatus claude;
    bool codex_chatgpt_parked = false;  // a ChatGPT sign-in is set aside while Codex is on
    std::vector<std::string> drift_recovered_tools;
};

util::json::ordered_json to_json(const KeySuffixes& keys);
util::json::ordered_json to_json(const ToolStatus& tool);
util::json::ordered_json to_json(const AppStatus& status);

// The Codex CLI counts as installed when its home directory exists or `codex` is on the PATH.
bool codex_installed(const codex::paths::CodexPaths& paths);

// Fails with the display text when the data directory or a key file cannot be read.
Result<KeySuffixes> key_suffixes();

// Never fails: what cannot be found out reads as not installed, no e-mail, not parked.
AppStatus build_status(const state::AppState& state, KeySuffixes keys);

// Reads state.json without creating it, and the key store; takes no lock.
Result<AppStatus> get_status();

}  // namespace velnor::commands
