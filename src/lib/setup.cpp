#include "lib/setup.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "claude/paths.hpp"
#include "claude/settings_json.hpp"
#include "codex/atomic.hpp"
#include "codex/config_toml.hpp"
#include "codex/paths.hpp"
#include "commands/align_model.hpp"
#include "commands/lifecycle.hpp"
#include "commands/usage.hpp"
#include "env_conflicts.hpp"
#include "imagetool.hpp"
#include "proxy/server.hpp"
#include "state.hpp"
#include "switch/codex.hpp"
#include "util/log.hpp"
#include "util/safe_write.hpp"
#include "util/time.hpp"

namespace velnor::lib {
namespace {

namespace fs = std::filesystem;
using codex::paths::CodexPaths;
using claude::paths::ClaudePaths;

// Appends `tool` once; the list changed either way, as far as writing state.json goes.
void note_drift(state::AppState& app, const std::string& tool) {
    auto& list = app.drift_recovered_tools;
    if (std::find(list.begin(), list.end(), tool) == list.end()) list.push_back(tool);
}

// A copy of what a reset is about to drop, beside the other auth backups.
bool keep_copy(const state::AppPaths& paths, const std::string& stem, const std::string& bytes) {
    auto saved = util::safe_write::write_backup(
        switching::codex::auth_backup_dir(paths), stem + "-" + util::time::stamp(util::time::now()),
        [&](const fs::path&) -> std::expected<std::string, error::Error> { return bytes; });
    if (saved) return true;
    util::log::line("boot reconcile: could not keep a copy of the snapshot, record left as it is: " +
                    saved.error().display());
    return false;
}

// The user's own auth.json is in the snapshot and not back in place (the user replaced or
// deleted the placeholder): it would be lost with the record.
bool keep_codex_snapshot(const state::AppPaths& paths, const CodexPaths& home, const state::CodexOriginals& original) {
    if (!original.auth_json) return true;
    auto now = codex::atomic::read_bytes_if_exists(home.auth_json());
    if (now && *now && **now == *original.auth_json) return true;
    return keep_copy(paths, "auth-backup", *original.auth_json);
}

bool holds_user_values(const state::ClaudeOriginals& o) {
    return o.anthropic_base_url || o.anthropic_auth_token || o.model_overrides || o.top_level_overrides;
}

// state.json with its directory flushed, before the placeholder goes over a sign-in it now holds.
bool save(const state::AppPaths& paths, const state::AppState& app) {
    auto w = codex::atomic::write_json_pretty(paths.state_file(), app);
    if (w) w = codex::atomic::sync_dir(paths.data_dir);
    if (!w) util::log::line("boot reconcile: failed to persist drift recovery: " + w.error().display());
    return w.has_value();
}

// Temporary files of writes that a killed process never renamed into place.
void remove_stale_temps(const state::AppPaths& paths) {
    codex::atomic::remove_stale_temps(paths.data_dir);
    codex::atomic::remove_stale_temps(switching::codex::auth_backup_dir(paths));
    codex::atomic::remove_stale_temps(paths.data_dir / "env-backups");
    if (auto home = CodexPaths::resolve()) codex::atomic::remove_stale_temps(home->home);
    if (auto dir = ClaudePaths::resolve()) codex::atomic::remove_stale_temps(dir->dir);
    env_conflicts::remove_stale_temps();
}

void reconcile_codex(const state::AppPaths& paths, state::AppState& app, bool& changed) {
    // Unresolved, the tool is skipped: resetting its record would drop the snapshot.
    auto home = CodexPaths::resolve();
    if (!home) return;
    const bool live = codex::config_toml::has_takeover(home->config_toml());

    if (app.codex.active && live) {
        if (!app.codex.base_url) {
            // Without a gateway the proxy would stay down until the next switch-on.
            app.codex.base_url = commands::base_url_in_force();
            changed = true;
            util::log::line("proxy: codex active but no gateway URL in state.json; using " + *app.codex.base_url +
                            " from the configuration in force");
        }
        if (auto started = proxy::ensure_running(*app.codex.base_url); !started)
            util::log::line("proxy: failed to restart on boot: " + started.error().display());
        if (app.codex.original && switching::codex::retake_auth(*home, app.codex.original->auth_json,
                                                                [&] { return save(paths, app); }))
            changed = false;  // everything so far is on disk
        commands::spawn_align_codex_model(app.codex.base_url);
    } else if (app.codex.active) {
        util::log::line("boot reconcile: codex.active=true but config.toml has no marker; auto-recovering");
        if (app.codex.original) {
            if (auto given = switching::codex::release_auth(*home, app.codex.original->auth_json); !given)
                util::log::line("boot reconcile: codex auth give-back failed: " + given.error().display());
            if (!keep_codex_snapshot(paths, *home, *app.codex.original)) return;
        }
        app.codex = {};
        note_drift(app, "codex");
        changed = true;
    } else if (live) {
        util::log::line("boot reconcile: codex.active=false but config.toml has marker; stripping silently");
        if (auto stripped = switching::codex::switch_off(*home, std::nullopt, paths); !stripped)
            util::log::line("boot reconcile: codex reverse-strip failed: " + stripped.error().display());
    }
}

// The snapshot as state.json holds it (the file's bytes as one array of numbers).
std::string snapshot_text(const state::ClaudeOriginals& original) {
    const util::json::ordered_json j = state::to_json(original);
    auto text = util::json::pretty(j);
    return (text ? *text : util::json::compact_lossy(j)) + "\n";
}

void reconcile_claude(const state::AppPaths& paths, state::AppState& app, bool& changed) {
    if (!app.claude.active) return;
    auto dir = ClaudePaths::resolve();
    if (!dir) return;  // skipped, as for Codex
    if (claude::settings_json::has_takeover(dir->settings_json())) return;

    util::log::line("boot reconcile: claude.active=true but settings.json has no ANTHROPIC env vars; auto-recovering");
    if (app.claude.original && holds_user_values(*app.claude.original) &&
        !keep_copy(paths, "claude-snapshot", snapshot_text(*app.claude.original)))
        return;
    app.claude = {};
    note_drift(app, "claude");
    changed = true;
}

}  // namespace

void boot_reconcile() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return;
    remove_stale_temps(*paths);
    auto app = state::AppState::load(paths->state_file());
    if (!app) return;

    bool changed = false;
    reconcile_codex(*paths, *app, changed);
    reconcile_claude(*paths, *app, changed);
    if (!changed) return;
    if (auto w = codex::atomic::write_json_pretty(paths->state_file(), *app); !w)
        util::log::line("boot reconcile: failed to persist drift recovery: " + w.error().display());
}

void start_up_before_window() {
    boot_reconcile();
    commands::resume_suspended_tools();
    commands::migrate_proxy_port();

    std::vector<fs::path> roots;
    if (auto home = CodexPaths::resolve()) roots.push_back(home->home);
    if (auto dir = ClaudePaths::resolve()) roots.push_back(dir->dir);
    imagetool::remove_legacy_skills(roots);

    commands::spawn_startup_task();
}

}  // namespace velnor::lib
