/*
 * Rewrites Claude Code's settings with a new key, provided the saved state says the takeover is
 * active. Every early exit either logs its reason or, when Claude is simply off, stays silent.
 */
#include "commands/claude_sync.hpp"

#include <cstdio>
#include <mutex>

#include "claude/paths.hpp"
#include "claude/settings_json.hpp"
#include "commands/switch_lock.hpp"

namespace velnor::commands {
namespace {

void log_line(const std::string& text) {
    std::string line = "sync_claude_key_if_active: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void sync_claude_key_if_active(const state::AppPaths& paths, std::string_view key) {
    // Held from loading the state to rewriting the settings, so that no other holder of the lock
    // can switch Claude off in between and have the key written back afterwards.
    std::lock_guard guard(SWITCH_LOCK);
    auto app = state::AppState::load(paths.state_file());
    if (!app) return log_line("state load failed: " + app.error().display());
    if (!app->claude.active) return;
    if (!app->claude.base_url) return log_line("claude active but base_url missing in state.json; skipping");
    auto claude_paths = claude::paths::ClaudePaths::resolve();
    if (!claude_paths) return log_line("ClaudePaths::resolve failed: " + claude_paths.error().display());
    // A full apply: the recorded base URL goes back too, and the recorded snapshot stays as it is.
    auto applied = claude::settings_json::apply_on(claude_paths->settings_json(), *app->claude.base_url, key);
    if (!applied)
        log_line("settings.json rewrite failed: " + applied.error().display() +
                 "; user will need to OFF→ON claude");
}

}  // namespace velnor::commands
