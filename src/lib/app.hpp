#pragma once
// The program's entry and the two moments every shell shares: start-up and exit.
#include <string_view>

#include "lib/shell.hpp"

namespace velnor::lib {

// What a start without a display is told.
inline constexpr std::string_view kNoDisplay =
    "velnor: cannot open a display; start the tray application from a graphical desktop, or drive the commands "
    "with `velnor headless`.";

// The desktop application's entry; the program supplies it, so that this library needs no display code.
using DesktopMain = int (*)();

// `velnor --version`, `velnor headless`, or (with no arguments) the desktop application.
int run(int argc, char** argv, DesktopMain desktop);

// Whether the environment names a display to open (`DISPLAY` or `WAYLAND_DISPLAY`, not empty).
bool display_named();

// Start-up work, run once before the first command is dispatched; it takes no lock.
void start_up(const Shell& shell);

// The exit path, run once on the command thread before the process ends.
void exit_path();

}  // namespace velnor::lib
