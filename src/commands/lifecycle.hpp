#pragma once
// Keeping the takeover consistent across the application's life: the tools get their own
// configuration back while the application is not running, and are switched on again at the
// next start.
#include <string>

namespace velnor::commands {

// The gateway base URL of the configuration in force, from the cached client configuration
// or the built-in default; no request is made, and a cache that cannot be read is logged and
// counts as none.
std::string base_url_in_force();

// At exit: switches off every tool recorded on, under the switch lock, and remembers the ones
// switched off in `resume_on_launch`. Failures are only logged.
void suspend_active_tools_for_exit();

// At start: switches the remembered tools on again through the switch commands, against the
// configuration in force, then empties the list whatever came back on. Holds no lock itself.
void resume_suspended_tools();

// At start: rewrites a Codex takeover of an older shape (the old managed block, or the local
// proxy on another port) through the Codex switch-on command. Holds no lock itself.
void migrate_proxy_port();

}  // namespace velnor::commands
