#pragma once
// The program's entry and the two moments every shell shares: start-up and exit.
#include "lib/shell.hpp"

namespace velnor::lib {

// `velnor --version`, `velnor headless`, or (with no arguments) the desktop application.
int run(int argc, char** argv);

// Start-up work, run once before the first command is dispatched; it takes no lock.
void start_up(const Shell& shell);

// The exit path, run once on the command thread before the process ends.
void exit_path();

}  // namespace velnor::lib
