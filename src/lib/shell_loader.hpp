#pragma once
// The desktop shell is a module of ours beside the program, loaded only when the tray application
// starts: `velnor headless` and `velnor --version` never map GTK or WebKit.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"

namespace velnor::lib::shell_loader {

// The module's file name, and the C entry it exports (`int velnor_desktop_main(void)`).
inline constexpr std::string_view kModuleName = "velnor-desktop.so";
inline constexpr const char* kEntry = "velnor_desktop_main";

// Where the module of the program at `program` may lie, in the order they are tried: beside it
// (a build tree), then `../lib/velnor/` (an installed program). Both hang off the program's own
// location, never off a search path or the working directory.
std::vector<std::filesystem::path> candidates(const std::filesystem::path& program);

// The first candidate that exists, loaded with every symbol bound; its entry.
std::expected<DesktopMain, std::string> load(const std::filesystem::path& program);

// The desktop application of the running program (/proc/self/exe): the module's entry, or a
// message on standard error and status 1 when the module is missing or does not load.
int run_desktop();

}  // namespace velnor::lib::shell_loader
