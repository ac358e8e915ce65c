/*
 * Builds the status the user interface draws from: the state record tells what is switched on, the
 * file system what is installed, the key store the suffixes and the preferences the e-mail.
 * `get_status` loads the record and the suffixes and hands them to `build_status`, which commands
 * already holding a record use without loading it again. The `to_json` overloads write an absent
 * value as null rather than leaving its name out.
 */
#include "commands/status.hpp"

#include <filesystem>
#include <system_error>

#include "binpath.hpp"
#include "claude/paths.hpp"
#include "codex/auth_json.hpp"
#include "codex/paths.hpp"
#include "preferences.hpp"
#include "secrets.hpp"

namespace velnor::commands {
namespace {

using util::json::ordered_json;

ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

bool claude_installed() {
    auto paths = claude::paths::ClaudePaths::resolve();
    return paths && paths->is_installed();
}

template <class Original>
ToolStatus tool_status(const state::ToolState<Original>& record, bool installed) {
    return {installed, record.active, record.base_url, record.active_since};
}

// Needs both a record that is on and a snapshot whose auth.json bytes are a ChatGPT sign-in; a
// snapshot without auth.json, or with another kind of sign-in, answers false.
bool chatgpt_parked(const state::CodexState& codex) {
    return codex.active && codex.original && codex.original->auth_json &&
           codex::auth_json::is_chatgpt_login_bytes(*codex.original->auth_json);
}

std::optional<std::string> account_email() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return std::nullopt;
    auto prefs = preferences::Preferences::load(paths->preferences_file());
    if (!prefs) return std::nullopt;
    return prefs->account_email;
}

}  // namespace

bool codex_installed(const codex::paths::CodexPaths& paths) {
    std::error_code ec;
    // The error code overload does not throw for a home that is missing or cannot be examined;
    // that reads as no directory, and the PATH is searched next.
    return std::filesystem::is_directory(paths.home, ec) || binpath::find("codex").has_value();
}

ordered_json to_json(const KeySuffixes& keys) {
    return {{"claude", text_or_null(keys.claude)}, {"codex", text_or_null(keys.codex)}};
}

ordered_json to_json(const ToolStatus& tool) {
    ordered_json j = ordered_json::object();
    j["installed"] = tool.installed;
    j["active"] = tool.active;
    j["base_url"] = text_or_null(tool.base_url);
    j["active_since"] = tool.active_since ? ordered_json(util::time::to_rfc3339(*tool.active_since)) : nullptr;
    return j;
}

ordered_json to_json(const AppStatus& status) {
    // An ordered object keeps its names in the order of these assignments.
    ordered_json j = ordered_json::object();
    j["has_key"] = status.has_key;
    j["key_suffix"] = text_or_null(status.key_suffix);
    j["keys"] = to_json(status.keys);
    j["account_email"] = text_or_null(status.account_email);
    j["codex"] = to_json(status.codex);
    j["claude"] = to_json(status.claude);
    j["codex_chatgpt_parked"] = status.codex_chatgpt_parked;
    j["drift_recovered_tools"] = status.drift_recovered_tools;
    return j;
}

Result<KeySuffixes> key_suffixes() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return err(paths.error());
    KeySuffixes keys;
    auto claude = secrets::get_at(paths->data_dir, secrets::Vendor::Claude);
    // A key store error ends the call before Codex's key is looked at, while an absent key is no
    // error and leaves its suffix empty.
    if (!claude) return err(claude.error());
    if (*claude) keys.claude = secrets::suffix(**claude);
    auto codex = secrets::get_at(paths->data_dir, secrets::Vendor::Codex);
    if (!codex) return err(codex.error());
    if (*codex) keys.codex = secrets::suffix(**codex);
    return keys;
}

AppStatus build_status(const state::AppState& state, KeySuffixes keys) {
    AppStatus status;
    auto codex_paths = codex::paths::CodexPaths::resolve();
    // When the Codex paths cannot be resolved, `&&` stops here and the PATH is not searched
    // either.
    status.codex = tool_status(state.codex, codex_paths && codex_installed(*codex_paths));
    status.claude = tool_status(state.claude, claude_installed());
    status.codex_chatgpt_parked = chatgpt_parked(state.codex);
    // With suffixes `9f2c` for Codex and `77ab` for Claude this gives `9f2c`; with Claude's alone,
    // `77ab`; with neither it stays empty and `has_key` is false.
    status.key_suffix = keys.codex ? keys.codex : keys.claude;
    status.has_key = keys.codex || keys.claude;
    // Moved only now, because the two lines above still read `keys`.
    status.keys = std::move(keys);
    status.account_email = account_email();
    status.drift_recovered_tools = state.drift_recovered_tools;
    return status;
}

Result<AppStatus> get_status() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return err(paths.error());
    auto state = state::AppState::load(paths->state_file());
    if (!state) return err(state.error());
    auto keys = key_suffixes();
    // The error is display text already, so it is passed on without `err`.
    if (!keys) return std::unexpected(keys.error());
    return build_status(*state, std::move(*keys));
}

}  // namespace velnor::commands
