#include "lib/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "commands/lifecycle.hpp"
#include "lib/dispatch.hpp"
#include "lib/headless.hpp"
#include "lib/instance_lock.hpp"
#include "lib/setup.hpp"

namespace velnor::lib {

int run(int argc, char** argv, DesktopMain desktop) {
    std::string_view arg = argc > 1 ? argv[1] : "";
    if (argc == 2 && arg == "--version") {
        std::printf("velnor %s\n", app_version().c_str());
        return 0;
    }
    if (argc == 2 && arg == "headless") {
        // Before any start-up work: a refused instance must not touch the first one's tools.
        if (auto claimed = instance_lock::claim(); !claimed) {
            std::fprintf(stderr, "%s\n", claimed.error().c_str());
            return 1;
        }
        return headless::run();
    }
    if (argc == 1) {
        // Before anything else: without a display nothing may be touched.
        if (!display_named()) {
            std::fprintf(stderr, "%.*s\n", int(kNoDisplay.size()), kNoDisplay.data());
            return 1;
        }
        return desktop();
    }
    std::fprintf(stderr, "usage: velnor [--version | headless]\n");
    return 2;
}

bool display_named() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

void start_up(const Shell&) { start_up_before_window(); }

void exit_path() {
    commands::suspend_active_tools_for_exit();
    // A relaunched instance is waiting for the data directory; nothing here touches it any more.
    instance_lock::release();
}

}  // namespace velnor::lib
