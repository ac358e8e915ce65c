// Test support, preloaded into the program itself, acting on its first window's page.
// - VELNOR_PROBE_RESTART_MARK: the page asks for a restart through the bridge, as it does once an
//   update is installed. Only the first image asks: it makes the file named, and the image started
//   again finds it there.
// - VELNOR_PROBE_STORAGE: the page appends to the file named what its local storage holds under
//   the probe's key ("none" when nothing); with VELNOR_PROBE_THEME, the first image then stores
//   that value there and appends "set " and the value, just before any restart it asks for.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

namespace {

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

bool first_image() {
    const char* mark = env("VELNOR_PROBE_RESTART_MARK");
    if (!mark) return true;
    const int fd = ::open(mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const std::string line = std::string(text) + "\n";
    g_free(text);
    const int fd = ::open(env("VELNOR_PROBE_STORAGE"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// The script run when the page has loaded; `theme` is a plain word of the test's.
std::string script(bool first) {
    std::string body;
    if (env("VELNOR_PROBE_STORAGE")) {
        body += "const report = (line) => window.webkit.messageHandlers.probe.postMessage(line);"
                "report(localStorage.getItem('velnor-probe') ?? 'none');";
        if (const char* theme = env("VELNOR_PROBE_THEME"); theme && first) {
            body += std::string("localStorage.setItem('velnor-probe', '") + theme + "'); report('set " + theme + "');";
        }
    }
    if (env("VELNOR_PROBE_RESTART_MARK") && first) {
        body += "window.webkit.messageHandlers.velnor.postMessage({cmd: 'plugin:process|restart', args: {}});";
    }
    return body.empty() ? body : "addEventListener('load', () => {" + body + "})";
}

}  // namespace

// Every window's page gets its label script here; the popover's, the first, also the probe's.
extern "C" void webkit_user_content_manager_add_script(WebKitUserContentManager* manager,
                                                       WebKitUserScript* script_) {
    using Real = void (*)(WebKitUserContentManager*, WebKitUserScript*);
    static const Real real =
        reinterpret_cast<Real>(dlsym(RTLD_NEXT, "webkit_user_content_manager_add_script"));
    real(manager, script_);
    static bool seen = false;
    if (seen) return;
    seen = true;
    const std::string source = script(first_image());
    if (source.empty()) return;
    if (env("VELNOR_PROBE_STORAGE")) {
        g_signal_connect(manager, "script-message-received::probe", G_CALLBACK(on_report), nullptr);
        webkit_user_content_manager_register_script_message_handler(manager, "probe");
    }
    WebKitUserScript* probe =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    real(manager, probe);
    webkit_user_script_unref(probe);
}
