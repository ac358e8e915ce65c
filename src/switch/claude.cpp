#include "switch/claude.hpp"

#include "claude/settings_json.hpp"

namespace velnor::switching::claude {

namespace settings_json = velnor::claude::settings_json;

std::expected<state::ClaudeOriginals, error::Error> switch_on(const velnor::claude::paths::ClaudePaths& paths,
                                                              const OnInputs& inputs) {
    auto path = paths.settings_json();
    auto snap = settings_json::snapshot(path);
    if (!snap) return std::unexpected(snap.error());
    // Our own base URL already in the file is a takeover left behind (a crash, a lost record):
    // its values are not the user's, and recording them would keep the gateway after switch-off.
    if (snap->anthropic_base_url == inputs.base_url) {
        snap->anthropic_base_url.reset();
        snap->anthropic_auth_token.reset();
    }
    if (auto applied = settings_json::apply_on(path, inputs.base_url, inputs.token); !applied)
        return std::unexpected(applied.error());
    return settings_json::to_originals(*snap);
}

std::expected<void, error::Error> switch_off(const velnor::claude::paths::ClaudePaths& paths,
                                             const std::optional<state::ClaudeOriginals>& original) {
    settings_json::ClaudeSnapshot snap;
    if (original) {
        snap = settings_json::from_originals(*original);
    } else {
        snap.env_existed = true;
        snap.file_existed = true;
    }
    return settings_json::restore(paths.settings_json(), snap);
}

}  // namespace velnor::switching::claude
