/*
 * Finds the desktop module from the program's own path, loads it and calls its entry.
 * `run_desktop` resolves the path and `load` walks the list from `candidates`; an error text
 * travels back up and is printed once, with status 1. The module is not closed again, so the entry
 * stays callable.
 */
#include "lib/shell_loader.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <system_error>

#include "error.hpp"

namespace velnor::lib::shell_loader {

namespace fs = std::filesystem;

std::vector<fs::path> candidates(const fs::path& program) {
    const fs::path dir = program.parent_path();
    // For /opt/v/bin/velnor: /opt/v/bin/velnor-desktop.so, then
    // /opt/v/lib/velnor/velnor-desktop.so.
    return {dir / kModuleName, dir.parent_path() / "lib" / "velnor" / kModuleName};
}

std::expected<DesktopMain, std::string> load(const fs::path& program) {
    const auto paths = candidates(program);
    for (const fs::path& path : paths) {
        std::error_code ec;
        // A path that cannot be checked counts as absent. A file that exists but does not load
        // ends the search, with no try at the next.
        if (!fs::exists(path, ec)) continue;
        // Bound now: a module built for another program fails here, not halfway through a run.
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            // dlerror clears its message when read, so it is called once.
            const char* why = ::dlerror();
            return std::unexpected("cannot load the desktop shell " + error::path_quoted(path) + ": " +
                                   (why ? why : "unknown error"));
        }
        void* entry = ::dlsym(module, kEntry);
        if (!entry)
            return std::unexpected("the desktop shell " + error::path_quoted(path) + " has no entry " + kEntry);
        return reinterpret_cast<DesktopMain>(entry);
    }
    return std::unexpected("the desktop shell is not installed: neither " + error::path_quoted(paths[0]) +
                           " nor " + error::path_quoted(paths[1]) + " exists");
}

int run_desktop() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "velnor: cannot resolve the program's own path: %s\n", ec.message().c_str());
        return 1;
    }
    auto entry = load(program);
    if (!entry) {
        std::fprintf(stderr, "velnor: %s\n", entry.error().c_str());
        return 1;
    }
    return (*entry)();
}

}  // namespace velnor::lib::shell_loader
