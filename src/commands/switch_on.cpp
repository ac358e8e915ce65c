/*
 * Points a tool at the gateway and records how to undo that. Under the switch lock, each switch-on
 * checks the key and the installation, compares the record with the tool's file and lets
 * `choose_action` decide between keeping the takeover and rebuilding it. A rebuild gives the
 * tool's own `switch_on` a callback, which turns the fresh snapshot into the record and writes
 * state.json ahead of the tool's file. Codex is pointed at a local proxy that must be running
 * first, while Claude's settings take the gateway's address and key directly.
 */
#include "commands/switch_on.hpp"

#include <mutex>
#include <optional>

#include "claude/paths.hpp"
#include "claude/settings_json.hpp"
#include "codex/auth_json.hpp"
#include "codex/config_toml.hpp"
#include "codex/paths.hpp"
#include "commands/align_model.hpp"
#include "commands/image_skill.hpp"
#include "commands/switch_common.hpp"
#include "commands/switch_lock.hpp"
#include "proxy/server.hpp"
#include "secrets.hpp"
#include "switch/claude.hpp"
#include "switch/codex.hpp"
#include "switch/folders.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velnor::commands {
namespace {

namespace fs = std::filesystem;
namespace config_toml = codex::config_toml;

void log_drift(std::string_view prefix, bool backup, bool live, ReconcileAction action) {
    std::string line(prefix);
    line.append("drift case ").append(drift_case(backup, live)).append("; rebuilding via ").append(action_name(action));
    util::log::line(line);
}

// The takeover in an older shape (the old block, or another port) is rewritten, keeping the backup.
bool older_codex_shape(const fs::path& config) {
    return config_toml::is_legacy_format(config) || config_toml::managed_base_url(config) != managed_proxy_url();
}

// A rebuild over a restored file keeps the model the user had in the snapshot it replaces.
void carry_model_forward(const state::CodexOriginals& recorded, state::CodexOriginals& fresh, const fs::path& config) {
    // Both snapshots need a config.toml: the old one to read the model from, the new one to write
    // it into.
    if (!recorded.config_toml || !fresh.config_toml) return;
    auto model = config_toml::top_level_model(util::text::lossy_utf8(*recorded.config_toml), config);
    if (!model) {
        util::log::line("switch_codex_on: prior snapshot unparseable, leaving the model alone: " +
                        model.error().display());
        return;
    }
    // An old snapshot that names no model still goes on, with `wanted` empty, so that its absence
    // is passed on too. `wanted` is a view into `*model`, which has to outlive the call below.
    std::optional<std::string_view> wanted;
    if (*model) wanted = **model;
    auto updated = config_toml::set_top_level_model(util::text::lossy_utf8(*fresh.config_toml), wanted, config);
    if (!updated) {
        util::log::line("switch_codex_on: could not carry the prior model forward: " + updated.error().display());
        return;
    }
    fresh.config_toml = std::move(*updated);
}

// The kept snapshot stays, but a sign-in the placeholder displaced just now is the one to give back.
state::CodexOriginals merge_kept(state::CodexOriginals kept, state::CodexOriginals fresh) {
    // A kept API key gives way to a fresh ChatGPT sign-in but not to another API key; where
    // nothing was kept, whatever auth.json `fresh` has is taken. The rest of `fresh` is dropped.
    if (fresh.auth_json && (!kept.auth_json || codex::auth_json::is_chatgpt_login_bytes(*fresh.auth_json)))
        kept.auth_json = std::move(fresh.auth_json);
    return kept;
}

// The record a switch-on writes ahead of the tool's file.
template <class Original>
void mark_on(state::ToolState<Original>& record, Original original, const std::string& base_url) {
    record.original = std::move(original);
    record.active = true;
    // A rebuild restarts this time as well; the idempotent path does not come through here and
    // keeps the old one.
    record.active_since = util::time::now();
    record.base_url = base_url;
}

}  // namespace

std::string_view action_name(ReconcileAction action) {
    switch (action) {
        case ReconcileAction::Idempotent: return "Idempotent";
        case ReconcileAction::RebuildKeepingBackup: return "RebuildKeepingBackup";
        case ReconcileAction::RebuildFreshSnapshot: return "RebuildFreshSnapshot";
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler can warn
    // when an enumerator is added without a name.
    return "";
}

// The tool's file decides first. Without a takeover in it, its content is the user's again and a
// new snapshot is due. With one, a complete record needs no rebuild, and an incomplete one is
// rebuilt around whatever snapshot is left; if there is none, the callers use the fresh one.
ReconcileAction choose_action(bool recorded_with_backup, bool live) {
    if (live) return recorded_with_backup ? ReconcileAction::Idempotent : ReconcileAction::RebuildKeepingBackup;
    return ReconcileAction::RebuildFreshSnapshot;
}

// Only words the log line; `choose_action` decides. "no drift" does reach the log, when an intact
// Codex takeover is rewritten merely for its older shape.
std::string_view drift_case(bool backup, bool live) {
    if (backup && live) return "no drift";
    if (backup) return "B (external revert: backup \u2713, live \u2717)";
    if (live) return "C (backup lost: backup \u2717, live \u2713)";
    return "D (full mismatch: backup \u2717, live \u2717)";
}

// The gateway's address is not part of this, so a new `base_url` goes to the proxy and the record
// without a change to config.toml.
std::string managed_proxy_url() { return "http://127.0.0.1:" + std::to_string(proxy::PORT) + "/v1"; }

Result<AppStatus> switch_codex_on(const std::string& base_url) {
    std::lock_guard guard(SWITCH_LOCK);
    auto paths = state::AppPaths::resolve();
    if (!paths) return err(paths.error());
    auto app = state::AppState::load(paths->state_file());
    if (!app) return err(app.error());
    // The checks from here on come before any change, so a refusal leaves the record and the
    // tool's files as they were.
    auto key = secrets::get_at(paths->data_dir, secrets::Vendor::Codex);
    if (!key) return err(key.error());
    if (!*key) return std::unexpected("no_codex_key");
    auto codex = codex::paths::CodexPaths::resolve();
    if (!codex) return err(codex.error());
    if (!codex_installed(*codex)) return std::unexpected("codex_not_installed");

    const fs::path config = codex->config_toml();
    state::CodexState& record = app->codex;
    const bool backup = record.original.has_value();
    const bool live = config_toml::has_takeover(config);
    // A snapshot under a record that is off does not count as a complete record: with a live
    // takeover that gives RebuildKeepingBackup, not Idempotent.
    ReconcileAction action = choose_action(record.active && backup, live);
    if (action == ReconcileAction::Idempotent && older_codex_shape(config)) {
        util::log::line("switch_codex_on: managed config is in an older shape; rewriting");
        // The file still holds a takeover, so a snapshot taken now would pass it off as the user's
        // own configuration; the recorded one has to stay.
        action = ReconcileAction::RebuildKeepingBackup;
    }

    if (action == ReconcileAction::Idempotent) {
        if (auto port = proxy::ensure_running(base_url); !port) return err(port.error());
        install_image_skill(codex->home);
        // Compared before the next line overwrites the old address.
        const bool url_changed = record.base_url != base_url;
        record.base_url = base_url;
        std::optional<error::Error> unsaved;
        // The callback saves the whole record, new address included. It can answer only a bool, so
        // the error itself is carried out through `unsaved`.
        const bool saved = switching::codex::retake_auth(*codex, record.original->auth_json, [&] {
            auto w = write_state_ahead(*paths, *app);
            if (!w) unsaved = w.error();
            return w.has_value();
        });
        if (unsaved) return err(*unsaved);
        // With the same address, or a save already made by the callback, there is nothing left to
        // write.
        if (url_changed && !saved) {
            if (auto w = write_state(*paths, *app); !w) return err(w.error());
        }
    } else {
        if (record.active) log_drift("switch_codex_on: ", backup, live, action);
        // Codex is about to be sent to this port, so the proxy comes first; if it cannot start,
        // neither the record nor a file has changed yet.
        if (auto port = proxy::ensure_running(base_url); !port) return err(port.error());
        // A full copy, taken before the snapshot is moved out of `record`, so that `undo_state`
        // can write the old record back whole.
        const state::AppState before = *app;
        std::optional<state::CodexOriginals> recorded = std::move(record.original);
        // A moved-from optional still counts as holding a value, so it is emptied explicitly.
        record.original.reset();
        // Filled only when the old snapshot goes on being the backup; otherwise `recorded` merely
        // lends its model to the fresh one.
        std::optional<state::CodexOriginals> kept;
        if (action == ReconcileAction::RebuildKeepingBackup) kept = recorded;
        // Listed before the skill and the switch can create these folders; asked later, they would
        // exist already and switch-off would not know to remove them.
        const std::vector<std::string> created =
            switching::folders::missing(codex->home, {switching::folders::kSelf, switching::folders::kSkills});
        install_image_skill(codex->home);
        bool ahead = false;
        auto on = switching::codex::switch_on(
            *codex, managed_proxy_url(),
            [&](state::CodexOriginals fresh) -> std::expected<void, error::Error> {
                if (action == ReconcileAction::RebuildFreshSnapshot && recorded)
                    carry_model_forward(*recorded, fresh, config);
                // Beside a kept snapshot, `fresh` contributes at most its auth.json; without one
                // it becomes the backup itself.
                state::CodexOriginals original = kept ? merge_kept(*kept, std::move(fresh)) : std::move(fresh);
                switching::folders::add(original.created_dirs, created);
                mark_on(record, std::move(original), base_url);
                forget_drift(*app, "codex");
                // Set before the write, because that can fail at the directory flush with the new
                // state.json already in place, and then it has to be undone too.
                ahead = true;
                return write_state_ahead(*paths, *app);
            });
        if (!on) {
            // If the callback never ran, state.json still holds the old record and needs no
            // undoing.
            if (ahead) undo_state(*paths, before, "switch_codex_on: ");
            return err(on.error());
        }
    }

    spawn_align_codex_model(record.base_url);
    return status_after(*app);
}

Result<AppStatus> switch_claude_on(const std::string& base_url) {
    std::lock_guard guard(SWITCH_LOCK);
    auto paths = state::AppPaths::resolve();
    if (!paths) return err(paths.error());
    auto key = secrets::get_at(paths->data_dir, secrets::Vendor::Claude);
    if (!key) return err(key.error());
    // Checked before the installation, so with both missing the answer is `no_claude_key`.
    if (!*key) return std::unexpected("no_claude_key");
    auto claude = claude::paths::ClaudePaths::resolve();
    if (!claude) return err(claude.error());
    if (!claude->is_installed()) return std::unexpected("claude_not_installed");
    auto app = state::AppState::load(paths->state_file());
    if (!app) return err(app.error());

    const fs::path settings = claude->settings_json();
    state::ClaudeState& record = app->claude;
    const bool backup = record.original.has_value();
    const bool live = claude::settings_json::has_takeover(settings);
    const ReconcileAction action = choose_action(record.active && backup, live);

    if (action == ReconcileAction::Idempotent) {
        // Only the gateway's address changes, never a value of the user's: the file goes first, so
        // that a record of the new address always finds it there.
        if (record.base_url != base_url) {
            // Taken before `apply_on` replaces the bytes and mode that a failed state.json write
            // would need back.
            const FileBefore before = remember_file(settings);
            if (auto applied = claude::settings_json::apply_on(settings, base_url, **key); !applied)
                return err(applied.error());
            record.base_url = base_url;
            if (auto w = write_state_or_put_back(*paths, *app, {&before, 1}, "switch_claude_on: "); !w)
                return err(w.error());
        }
    } else {
        const state::AppState before = *app;
        if (record.active) log_drift("switch_claude_on: ", backup, live, action);
        std::optional<state::ClaudeOriginals> kept;
        // After an outside revert the old snapshot is dropped instead, and the settings the user
        // has now become the new one.
        if (action == ReconcileAction::RebuildKeepingBackup) kept = std::move(record.original);
        record.original.reset();
        bool ahead = false;
        auto on = switching::claude::switch_on(
            *claude, {**key, base_url},
            [&](state::ClaudeOriginals fresh) -> std::expected<void, error::Error> {
                // A takeover left in the file is not the user's: its key, or the address recorded
                // for it, would otherwise come back at switch-off.
                if (live && (fresh.anthropic_auth_token == **key ||
                             (record.base_url && fresh.anthropic_base_url == record.base_url))) {
                    // The test above relies on `record.base_url` still being the old address,
                    // which `mark_on` overwrites only below. Clearing matters only when no
                    // snapshot was kept, as `fresh` is otherwise unused.
                    fresh.anthropic_base_url.reset();
                    fresh.anthropic_auth_token.reset();
                    fresh.settings_json.reset();
                }
                mark_on(record, kept ? std::move(*kept) : std::move(fresh), base_url);
                forget_drift(*app, "claude");
                ahead = true;
                return write_state_ahead(*paths, *app);
            });
        if (!on) {
            if (ahead) undo_state(*paths, before, "switch_claude_on: ");
            return err(on.error());
        }
    }
    // Whichever branch ran, `*app` holds the current record, so state.json is not read again; the
    // key store is.
    return status_after(*app);
}

}  // namespace velnor::commands
