// Test support, preloaded into the program itself: its first page asks for a restart through the
// bridge, as the page does once an update is installed. Only the first image asks: it makes the
// file VELNOR_PROBE_RESTART_MARK names, and the image started again finds it there.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

namespace {

constexpr const char* kAsk =
    "addEventListener('load', () => window.webkit.messageHandlers.velnor.postMessage("
    "{cmd: 'plugin:process|restart', args: {}}))";

bool first_image() {
    const char* mark = std::getenv("VELNOR_PROBE_RESTART_MARK");
    if (!mark || !*mark) return false;
    const int fd = ::open(mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

// Every window's page gets its label script here; the popover's, the first, also gets the ask.
extern "C" void webkit_user_content_manager_add_script(WebKitUserContentManager* manager,
                                                       WebKitUserScript* script) {
    using Real = void (*)(WebKitUserContentManager*, WebKitUserScript*);
    static const Real real =
        reinterpret_cast<Real>(dlsym(RTLD_NEXT, "webkit_user_content_manager_add_script"));
    real(manager, script);
    static bool seen = false;
    if (seen) return;
    seen = true;
    if (!first_image()) return;
    WebKitUserScript* ask =
        webkit_user_script_new(kAsk, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    real(manager, ask);
    webkit_user_script_unref(ask);
}
