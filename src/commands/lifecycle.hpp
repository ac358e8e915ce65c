#pragma once
// Keeping the takeover consistent across the application's life: the tools get their own
// configuration back while the application is not running, and are switched on again at the
// next start.
namespace velnor::commands {

// At exit: switches off every tool recorded on, under the switch lock, and remembers the ones
// switched off in `resume_on_launch`. Failures are only logged.
void suspend_active_tools_for_exit();

}  // namespace velnor::commands
