#pragma once
// The start-up work every shell runs before its window exists and before any command is served.

namespace velnor::lib {

// Everything of the set-up hook before the window: the legacy image skills go, and the
// start-up task starts (not waited for).
void start_up_before_window();

}  // namespace velnor::lib
