/*
 * Switches a tool off or clears the drift notice. The three commands differ only in the function
 * they give `under_lock`, which takes the switch lock, loads state.json, runs the work and answers
 * the status. The work functions take no lock themselves, because the lock is not re-entrant and
 * sign-out calls them while holding it.
 */
#include "commands/switch_off.hpp"

#include <mutex>

#include "claude/paths.hpp"
#include "codex/paths.hpp"
#include "commands/switch_common.hpp"
#include "commands/switch_lock.hpp"
#include "imagetool.hpp"
#include "switch/claude.hpp"
#include "switch/codex.hpp"
#include "switch/folders.hpp"
#include "util/log.hpp"

namespace velnor::commands {
namespace {

// The one shape of every command here: the lock, the record, the work, the status.
template <class Work>
Result<AppStatus> under_lock(Work work) {
    std::lock_guard guard(SWITCH_LOCK);
    auto paths = state::AppPaths::resolve();
    if (!paths) return err(paths.error());
    // Loaded after the lock is taken, so no other holder can change the record between this read
    // and the write.
    auto app = state::AppState::load(paths->state_file());
    if (!app) return err(app.error());
    if (auto done = work(*paths, *app); !done) return err(done.error());
    return status_after(*app);
}

}  // namespace

Result<AppStatus> switch_codex_off() { return under_lock(turn_codex_off); }

Result<AppStatus> switch_claude_off() { return under_lock(turn_claude_off); }

Result<AppStatus> dismiss_drift_notice() { return under_lock(clear_drift_notice); }

std::expected<void, error::Error> turn_codex_off(const state::AppPaths& paths, state::AppState& app) {
    // A repeated switch-off is therefore a success that writes nothing.
    if (!app.codex.active) return {};
    auto codex = codex::paths::CodexPaths::resolve();
    if (!codex) return std::unexpected(codex.error());
    // Restoring comes before the reset below: after an error the snapshot is still in the record,
    // and the switch-off can be tried again.
    if (auto off = switching::codex::switch_off(*codex, app.codex.original, paths); !off) return off;
    if (auto removed = imagetool::uninstall_named(codex->home, imagetool::kSkillName); !removed)
        util::log::line("image skill not removed (non-fatal): " + removed.error().display());
    // Runs after the skill's removal, since leftovers could keep a folder from being empty, and
    // before the reset, which discards `created_dirs`.
    if (app.codex.original) switching::folders::remove_if_empty(codex->home, app.codex.original->created_dirs);
    app.codex = {};
    return write_state(paths, app);
}

std::expected<void, error::Error> turn_claude_off(const state::AppPaths& paths, state::AppState& app) {
    if (!app.claude.active) return {};
    auto claude = claude::paths::ClaudePaths::resolve();
    if (!claude) return std::unexpected(claude.error());
    if (auto off = switching::claude::switch_off(*claude, app.claude.original); !off) return off;
    app.claude = {};
    return write_state(paths, app);
}

std::expected<void, error::Error> clear_drift_notice(const state::AppPaths& paths, state::AppState& app) {
    if (app.drift_recovered_tools.empty()) return {};
    app.drift_recovered_tools.clear();
    return write_state(paths, app);
}

}  // namespace velnor::commands
