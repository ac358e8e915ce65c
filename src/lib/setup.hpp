#pragma once
// The start-up work every shell runs before its window exists and before any command is
// served: the boot reconciliation, resume and migration, the legacy image skills, the start-up task.

namespace velnor::lib {

// Brings state.json in line with what the tools' files say now, restarts the proxy for a Codex
// takeover still in place and re-takes its auth.json. Takes no lock: nothing else runs yet.
void boot_reconcile();

// Everything of the set-up hook before the window: `boot_reconcile`, resume on launch, the
// proxy-port migration, the legacy image skills, and the start-up task (not waited for).
void start_up_before_window();

}  // namespace velnor::lib
