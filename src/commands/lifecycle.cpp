/*
 * Switches active tools off at exit, brings them back at launch and renews outdated Codex
 * takeovers. The link between exit and launch is the state file: suspending resets a tool's record
 * and puts its name in resume_on_launch, and resuming reads those names and clears them.
 * Suspending edits the configurations directly under the switch lock, whereas resuming and
 * migrating go through the switch-on commands.
 */
#include "commands/lifecycle.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "claude/paths.hpp"
#include "codex/atomic.hpp"
#include "codex/config_toml.hpp"
#include "codex/paths.hpp"
#include "commands/switch_lock.hpp"
#include "commands/switch_on.hpp"
#include "imagetool.hpp"
#include "remote.hpp"
#include "state.hpp"
#include "switch/claude.hpp"
#include "switch/codex.hpp"
#include "switch/folders.hpp"
#include "util/log.hpp"

namespace velnor::commands {
namespace {

// Drops the error, so that one tool whose paths cannot be resolved does not stop the other from
// being suspended.
template <class T>
std::optional<T> resolved(std::expected<T, error::Error> r) {
    return r ? std::optional<T>(std::move(*r)) : std::nullopt;
}

}  // namespace

std::string base_url_in_force() {
    auto paths = state::AppPaths::resolve();
    return remote::effective(paths ? remote::load_cache(paths->data_dir, "base_url_in_force") : std::nullopt).base_url;
}

void suspend_active_tools_for_exit() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return;
    auto codex_home = resolved(codex::paths::CodexPaths::resolve());
    auto claude_dir = resolved(claude::paths::ClaudePaths::resolve());

    // Covers loading, switching off and saving as one unit, so that another holder of the lock
    // cannot change the state in between and have its change overwritten.
    std::lock_guard guard(SWITCH_LOCK);
    auto app = state::AppState::load(paths->state_file());
    if (!app) return;

    std::vector<std::string> suspended;
    if (codex_home && app->codex.active) {
        // A tool that fails to switch off keeps its active record and stays out of the list.
        if (auto off = switching::codex::switch_off(*codex_home, app->codex.original, *paths); !off) {
            util::log::line("suspend on exit: codex off failed: " + off.error().display());
        } else {
            // Only after a successful switch-off: a Codex still taken over keeps its skill.
            if (auto r = imagetool::uninstall_named(codex_home->home, imagetool::kSkillName); !r)
                util::log::line("image skill not removed (non-fatal): " + r.error().display());
            if (app->codex.original)
                switching::folders::remove_if_empty(codex_home->home, app->codex.original->created_dirs);
            // Resetting discards `original`, so the folder clean-up that reads it has to come
            // first.
            app->codex = {};
            suspended.push_back("codex");
        }
    }
    if (claude_dir && app->claude.active) {
        if (auto off = switching::claude::switch_off(*claude_dir, app->claude.original); !off) {
            util::log::line("suspend on exit: claude off failed: " + off.error().display());
        } else {
            app->claude = {};
            suspended.push_back("claude");
        }
    }
    // With nothing switched off the file is not rewritten, and a list already stored there
    // survives.
    if (suspended.empty()) return;
    app->resume_on_launch = std::move(suspended);
    if (auto w = codex::atomic::write_json_pretty(paths->state_file(), *app); !w)
        util::log::line("suspend on exit: state save failed: " + w.error().display());
}

void resume_suspended_tools() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return;
    auto listed = state::AppState::load(paths->state_file());
    if (!listed || listed->resume_on_launch.empty()) return;
    // The configuration in force, not the URLs the records held when the tools were switched off.
    const std::string base_url = base_url_in_force();

    for (const std::string& name : listed->resume_on_launch) {
        // A placeholder error, since the result needs a value before a branch assigns one; an
        // unknown name continues before it is read.
        Result<AppStatus> on = std::unexpected(std::string());
        if (name == "codex") {
            on = switch_codex_on(base_url);
        } else if (name == "claude") {
            on = switch_claude_on(base_url);
        } else {
            util::log::line("resume on launch: unknown tool " + error::path_quoted(name) + ", skipping");
            continue;
        }
        // A failure is logged and the loop goes on, so one tool cannot keep the next from
        // resuming.
        if (!on) util::log::line("resume on launch: " + name + " failed: " + on.error());
    }

    // Reloaded, so that what the switch-on commands recorded stays.
    auto after = state::AppState::load(paths->state_file());
    if (!after) return;
    // Saving the copy loaded before the loop would bring back the records as they were before the
    // switch-ons.
    after->resume_on_launch.clear();
    if (auto w = codex::atomic::write_json_pretty(paths->state_file(), *after); !w)
        util::log::line("resume on launch: clearing the list failed: " + w.error().display());
}

void migrate_proxy_port() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return;
    auto app = state::AppState::load(paths->state_file());
    if (!app || !app->codex.active || !app->codex.base_url) return;
    auto home = codex::paths::CodexPaths::resolve();
    if (!home) return;

    auto managed = codex::config_toml::managed_base_url(home->config_toml());
    // A managed URL that differs from the current proxy URL is enough. Without one, or with a
    // matching one, only the format check can still ask for a rewrite.
    bool due = managed && *managed != managed_proxy_url();
    if (!due) due = codex::config_toml::is_legacy_format(home->config_toml());
    if (!due) return;
    // Uses the URL recorded with the takeover, not the one in force, so migrating does not move
    // Codex to another gateway.
    if (auto on = switch_codex_on(*app->codex.base_url); !on)
        util::log::line("migrate_proxy_port: rewrite failed: " + on.error());
}

}  // namespace velnor::commands
