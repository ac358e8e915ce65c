#include "commands/sign_out.hpp"

#include <mutex>

#include "codex/atomic.hpp"
#include "commands/switch_lock.hpp"
#include "commands/switch_off.hpp"
#include "desktop_login.hpp"
#include "preferences.hpp"
#include "secrets.hpp"

namespace velnor::commands {

Result<AppStatus> sign_out() {
    std::lock_guard guard(SWITCH_LOCK);
    auto paths = state::AppPaths::resolve();
    if (!paths) return err(paths.error());
    auto app = state::AppState::load(paths->state_file());
    if (!app) return err(app.error());

    // Each tool is written off as soon as it is off, so a later failure does not undo it.
    if (auto off = turn_codex_off(*paths, *app); !off) return err(off.error());
    if (auto off = turn_claude_off(*paths, *app); !off) return err(off.error());
    if (auto cleared = clear_drift_notice(*paths, *app); !cleared) return err(cleared.error());

    const std::filesystem::path key_files[] = {secrets::key_file(paths->data_dir, secrets::Vendor::Claude),
                                               secrets::key_file(paths->data_dir, secrets::Vendor::Codex),
                                               secrets::legacy_key_file(paths->data_dir)};
    for (const auto& file : key_files) {
        if (auto removed = codex::atomic::remove_if_exists(file); !removed) return err(removed.error());
    }

    // Under the switch lock, so a poll that is approved now cannot store keys after this.
    desktop_login::login_cancel();

    // Unreadable preferences count as empty and are left as they are.
    auto prefs = preferences::Preferences::load(paths->preferences_file());
    if (prefs && prefs->account_email) {
        prefs->account_email.reset();
        if (auto saved = prefs->save(paths->preferences_file()); !saved) return err(saved.error());
    }
    return build_status(*app, KeySuffixes{});
}

}  // namespace velnor::commands
