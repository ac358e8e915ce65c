/*
 * Points Claude Code's settings.json at the gateway and later puts the user's values back.
 * switch_on takes a snapshot, plans the edit, hands the originals to before_write and only then
 * writes; switch_off needs those same originals to undo it.
 */
#include "switch/claude.hpp"

#include "claude/settings_json.hpp"
#include "codex/atomic.hpp"
#include "switch/folders.hpp"

namespace velnor::switching::claude {

namespace settings_json = velnor::claude::settings_json;

std::expected<state::ClaudeOriginals, error::Error> switch_on(const velnor::claude::paths::ClaudePaths& paths,
                                                              const OnInputs& inputs,
                                                              const BeforeWrite& before_write) {
    auto path = paths.settings_json();
    auto snap = settings_json::snapshot(path);
    if (!snap) return std::unexpected(snap.error());
    // Our own base URL already in the file is a takeover left behind (a crash, a lost record):
    // its values are not the user's, and recording them would keep the gateway after switch-off.
    if (snap->anthropic_base_url == inputs.base_url) {
        // The token and the whole-file bytes go with the URL, as they come from the same
        // taken-over file.
        snap->anthropic_base_url.reset();
        snap->anthropic_auth_token.reset();
        snap->file_bytes.reset();
    }
    // Planned before anything is recorded, so a planning failure leaves neither a record nor a
    // changed file.
    auto planned = settings_json::plan_on(path, inputs.base_url, inputs.token);
    if (!planned) return std::unexpected(planned.error());
    state::ClaudeOriginals originals = settings_json::to_originals(*snap);
    // Must precede the write: folders that exist by then would no longer be listed as missing.
    originals.created_dirs = folders::missing(paths.dir, {folders::kSelf});
    // The record comes first, so a crash during the write still leaves the originals to restore
    // from. An empty callback is allowed.
    if (before_write) {
        if (auto recorded = before_write(originals); !recorded) return std::unexpected(recorded.error());
    }
    if (auto written = settings_json::write_on(path, *planned); !written)
        return std::unexpected(written.error());
    return originals;
}

std::expected<void, error::Error> switch_off(const velnor::claude::paths::ClaudePaths& paths,
                                             const std::optional<state::ClaudeOriginals>& original) {
    settings_json::ClaudeSnapshot snap;
    if (original) {
        snap = settings_json::from_originals(*original);
    } else {
        // Without a record, both flags keep the snapshot from claiming that the file or its env
        // was absent before the takeover.
        snap.env_existed = true;
        snap.file_existed = true;
    }
    if (auto restored = settings_json::restore(paths.settings_json(), snap); !restored) return restored;
    if (auto synced = velnor::codex::atomic::sync_dir(paths.dir); !synced) return synced;
    if (original) folders::remove_if_empty(paths.dir, original->created_dirs);
    return {};
}

}  // namespace velnor::switching::claude
