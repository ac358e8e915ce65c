#include "lib/desktop.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <system_error>

#include "error.hpp"
#include "lang.hpp"
#include "lib/app.hpp"
#include "lib/desktop_bridge.hpp"
#include "lib/desktop_tray.hpp"
#include "lib/instance_lock.hpp"
#include "lib/instance_socket.hpp"
#include "lib/placement.hpp"
#include "platform/runtime.hpp"
#include "platform/updater.hpp"
#include "state.hpp"
#include "util/log.hpp"
#include "util/os.hpp"
#include "util/process.hpp"

namespace velnor::lib::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryPage = "velnor://localhost/";
constexpr int kWidth = 360, kHeight = 760;
constexpr double kTrayIconSize = 24;  // logical pixels
// The page's own limits on its height: the monitor's less 80, within 220..1100.
constexpr int kShortestView = 220, kTallestView = 1100, kMonitorMargin = 80;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// A page whose process dies again this soon after its reload is not reloaded in a loop.
constexpr std::int64_t kReloadSettle = 10 * G_USEC_PER_SEC;
// A show waits this long (ms) after the page has loaded for a page that never says it has drawn
// its first view.
constexpr guint kFirstViewWait = 5000;
// Where the window's corners can be transparent, the page rounds its paper and edge by this.
constexpr const char* kRoundedCorners = ":root { --popover-radius: 14px; }";
constexpr const char* kClear = "rgba(0,0,0,0)";

bool on_app_scheme(std::string_view uri) {
    return uri.size() > assets::kScheme.size() && uri.starts_with(assets::kScheme) &&
           uri[assets::kScheme.size()] == ':';
}

// --- the app scheme -------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto host = static_cast<std::weak_ptr<Host>*>(data)->lock();
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<assets::Asset> asset = host ? host->options.assets(path ? path : "") : std::nullopt;
    const std::string_view bytes = asset ? asset->bytes : std::string_view();
    // The bytes live as long as the process: the stream reads them in place.
    Owned<GInputStream> body =
        adopt(g_memory_input_stream_new_from_data(bytes.data(), gssize(bytes.size()), nullptr));
    Owned<WebKitURISchemeResponse> response =
        adopt(webkit_uri_scheme_response_new(body.get(), gint64(bytes.size())));
    if (asset) {
        webkit_uri_scheme_response_set_content_type(response.get(), std::string(asset->mime).c_str());
    } else {
        webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(assets::kContentSecurityPolicy).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
}

Owned<WebKitWebContext> make_web_context(Host& host) {
    const fs::path& dir = host.options.web_data_dir;
    Owned<WebKitWebsiteDataManager> data =
        adopt(webkit_website_data_manager_new("base-data-directory", (dir / "data").c_str(),
                                              "base-cache-directory", (dir / "cache").c_str(), nullptr));
    Owned<WebKitWebContext> web = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
    // One local page: no page cache, little memory.
    webkit_web_context_set_cache_model(web.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(assets::kScheme);
    webkit_web_context_register_uri_scheme(
        web.get(), scheme.c_str(), on_scheme_request, new std::weak_ptr<Host>(host.self),
        [](gpointer data) { delete static_cast<std::weak_ptr<Host>*>(data); });
    // A secure origin keeps the page's storage; CORS lets its module scripts load.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    g_signal_connect(web.get(), "download-started", G_CALLBACK(on_download), nullptr);
    // The page speaks the tray's language, also where the C library lacks that locale.
    std::string language =
        lang::preferred_language([](const char* name) { return util::os::env_text(name); });
    language = language.substr(0, language.find_first_of(".@"));
    const gchar* languages[] = {language.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(web.get(), languages);
    return web;
}

// --- the window -----------------------------------------------------------------------------

bool is_popover(const Popover& self) {
    return self.label == kPopoverLabel;
}

gboolean on_delete(GtkWidget*, GdkEvent*, Popover* self) {
    if (!is_popover(*self)) return FALSE;
    hide_popover(*self);
    return TRUE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, Popover* self) {
    // The page's file chooser takes the focus while the user picks a file; the popover stays for it.
    if (is_popover(*self) && !self->file_chooser) hide_popover(*self);
    return FALSE;
}

// Runs after the web view had the key: an Escape the page kept for itself (an open field's
// cancel) never gets here.
gboolean on_key(GtkWidget*, GdkEventKey* event, Popover* self) {
    if (!is_popover(*self) || event->keyval != GDK_KEY_Escape) return FALSE;
    hide_popover(*self);
    return TRUE;
}

void on_chooser_gone(gpointer data, GObject*) {
    static_cast<Popover*>(data)->file_chooser = nullptr;
}

gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, Popover* self) {
    if (self->file_chooser) g_object_weak_unref(self->file_chooser, on_chooser_gone, self);
    self->file_chooser = G_OBJECT(request);
    g_object_weak_ref(self->file_chooser, on_chooser_gone, self);
    return FALSE;  // WebKit's own dialog, which holds the request until it closes
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          Popover*) {
    bool allowed = false;
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            allowed = uri && on_app_scheme(uri);
            break;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            break;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            // A response the view cannot show would become a download.
            allowed = webkit_response_policy_decision_is_mime_type_supported(
                WEBKIT_RESPONSE_POLICY_DECISION(decision));
            break;
    }
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, Popover*) {
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_first_view_late(gpointer data);

void wait_for_first_view(Popover& self) {
    if (self.waiting && !self.waiting_timer && !webkit_web_view_is_loading(self.view))
        self.waiting_timer = g_timeout_add(kFirstViewWait, on_first_view_late, &self);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, Popover* self) {
    // A new document registers its own listeners.
    if (event == WEBKIT_LOAD_COMMITTED) self->listening.clear();
    if (event == WEBKIT_LOAD_FINISHED) wait_for_first_view(*self);
}

void reload(Popover& self) {
    self.reloaded_at = g_get_monotonic_time();
    self.reload_given_up = false;
    self.drawn = false;
    webkit_web_view_load_uri(self.view, kEntryPage);
}

// A crashed or killed page would stay blank for good; it comes back once, not in a loop.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, Popover* self) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const std::string how =
        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
    const std::string prefix = "web view " + self->label + ": the web process " + how;
    if (self->reloaded_at && g_get_monotonic_time() - *self->reloaded_at < kReloadSettle) {
        self->reload_given_up = true;
        util::log::line(prefix +
                        " again right after a reload; the page is reloaded when the window is shown again");
        return;
    }
    util::log::line(prefix + "; reloading the page");
    reload(*self);
}

// The window's own background: what the X server fills it with the moment it maps or grows,
// before GTK or the page has drawn anything there. The page's paper, or nothing where the
// corners are transparent and the page draws its paper itself.
void paint_ground(Popover& self) {
    const std::string colour = self.rounded ? kClear : paper(self.host->appearance);
    const std::string css = "* { background-color: " + colour + "; }";
    gtk_css_provider_load_from_data(self.ground.get(), css.c_str(), -1, nullptr);
    GdkRGBA rgba{};
    gdk_rgba_parse(&rgba, colour.c_str());
    webkit_web_view_set_background_color(self.view, &rgba);
    if (GdkWindow* native = gtk_widget_get_window(self.window)) {
        // GTK's style sheet no longer reaches the X window's own background (black without it).
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_rgba(native, &rgba);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
}

void on_realize(GtkWidget*, Popover* self) {
    paint_ground(*self);
}

// Rounded while the screen composites a window of transparent corners; square otherwise (a
// compositor that stops would leave those corners black).
void follow_compositing(Popover& self) {
    GdkScreen* screen = gtk_widget_get_screen(self.window);
    const bool rounded =
        gdk_screen_is_composited(screen) && gtk_widget_get_visual(self.window) == gdk_screen_get_rgba_visual(screen);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(self.view);
    webkit_user_content_manager_remove_all_style_sheets(content);
    if (rounded) {
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
            kRoundedCorners, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content, sheet);
        webkit_user_style_sheet_unref(sheet);
    }
    self.rounded = rounded;
    paint_ground(self);
}

void on_composited_changed(GdkScreen*, Popover* self) {
    follow_compositing(*self);
}

void present(Popover& self, std::optional<placement::Point> at, std::uint32_t time);

void stop_waiting(Popover& self) {
    self.waiting.reset();
    if (self.waiting_timer) g_source_remove(self.waiting_timer);
    self.waiting_timer = 0;
}

gboolean on_first_view_late(gpointer data) {
    auto& self = *static_cast<Popover*>(data);
    self.waiting_timer = 0;
    util::log::line("web view " + self.label + ": the page has not said that it drew its first view; shown as it is");
    first_view_drawn(self);
    return G_SOURCE_REMOVE;
}

std::vector<placement::Monitor> monitors(GdkDisplay* display) {
    std::vector<placement::Monitor> out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle frame;
        gdk_monitor_get_geometry(monitor, &frame);
        const double scale = gdk_monitor_get_scale_factor(monitor);
        out.push_back({{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale},
                       scale,
                       bool(gdk_monitor_is_primary(monitor))});
    }
    return out;
}

void fit_view(Popover& self, int width) {
    GdkDisplay* display = gtk_widget_get_display(self.window);
    GdkWindow* native = gtk_widget_get_window(self.window);
    GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    int height = kTallestView;
    if (monitor) {
        GdkRectangle frame;
        gdk_monitor_get_geometry(monitor, &frame);
        height = std::clamp(frame.height - kMonitorMargin, kShortestView, kTallestView);
    }
    gtk_widget_set_size_request(GTK_WIDGET(self.view), width, height);
}

// Moved first, since a window manager places a window shown again unless it is told where; then
// shown and given the keyboard, stamped with the user's action (or now) so that the window
// manager's focus-stealing guard lets it have the focus.
void present(Popover& self, std::optional<placement::Point> at, std::uint32_t time) {
    if (self.reload_given_up) {
        util::log::line("web view " + self.label + ": reloading the page as the window is shown");
        reload(self);
    }
    // Shown before the page has its view, the window would show its bare background first.
    if (!self.drawn) {
        self.waiting = Popover::Show{at, time};
        return wait_for_first_view(self);
    }
    GtkWindow* window = GTK_WINDOW(self.window);
    if (at) gtk_window_move(window, at->x, at->y);
    int width = kWidth;
    gtk_widget_get_size_request(GTK_WIDGET(self.view), &width, nullptr);
    fit_view(self, width);
    gtk_widget_show(self.window);
    GdkWindow* native = gtk_widget_get_window(self.window);
    if (native && GDK_IS_X11_WINDOW(native)) {
        if (time == GDK_CURRENT_TIME) time = gdk_x11_get_server_time(native);
        // Later windows of this process (the page's file chooser) then ask for the focus with a
        // time no older than this one: an older request would be ignored.
        gdk_x11_window_set_user_time(native, time);
    }
    gtk_window_present_with_time(window, time);
    // Once more now that it is mapped, which moves the window at once: the move asked for while
    // it was hidden waits for GTK's next layout, where it was now and then lost (seen without a
    // window manager), leaving the popover at its last place.
    if (at) gtk_window_move(window, at->x, at->y);
    gtk_widget_grab_focus(GTK_WIDGET(self.view));
}

// --- the shell ------------------------------------------------------------------------------

Shell make_shell(std::weak_ptr<Host> weak) {
    Shell shell;
    shell.events = make_event_sink(weak);
    // After every answer already on its way.
    shell.exit = [weak] {
        post(
            [weak] {
                if (auto h = weak.lock()) h->options.quit();
            },
            G_PRIORITY_LOW);
    };
    shell.request_restart = [weak, exit = shell.exit] {
        post([weak] {
            if (auto h = weak.lock()) h->restart_requested = true;
        });
        exit();
    };
    shell.surface_popover = [weak] {
        post([weak] {
            if (auto h = weak.lock()) surface_popover(*h);
        });
    };
    shell.set_window_appearance = [weak](std::string_view theme,
                                         std::string_view window) -> std::expected<void, std::string> {
        auto h = weak.lock();
        if (!h || !find_window(*h, window))
            return std::unexpected("window " + std::string(window) + " not found");
        set_theme(h->appearance, theme);
        return {};
    };
    return shell;
}

// --- the program's run ----------------------------------------------------------------------

// What the shell is built from, made once before the main loop.
struct Context {
    fs::path executable;  // resolved at start: a relaunch runs this path even after an update replaced it
    fs::path data_dir;
    platform::updater::Settings updater;
};

std::expected<Context, std::string> build_context(const fs::path& data_dir) {
    Context context;
    context.data_dir = data_dir;
    context.updater = platform::updater::product_settings();
    // The file an update replaces is the one a relaunch starts: the program, or its image.
    context.executable = context.updater.target;
    if (context.executable.empty())
        return std::unexpected(std::string("cannot resolve the program's own path"));
    if (!assets::resolve("index.html"))
        return std::unexpected(std::string("the embedded user interface has no entry page"));
    return context;
}

// The context is built on a thread with a large stack, as the rest of the start-up may need.
std::expected<Context, std::string> build_context_on_thread(const fs::path& data_dir) {
    struct Job {
        fs::path data_dir;
        std::optional<std::expected<Context, std::string>> result;
    } job{data_dir, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int failed = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<Job*>(data);
            try {
                j->result = build_context(j->data_dir);
            } catch (const std::exception& e) {
                j->result = std::unexpected(std::string(e.what()));
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (failed) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

// Second launches knock here; only "surface\n" from this user does anything. A few knocks are
// heard at a time, each for a short while: connections that never say their line cannot pile
// up, and while the door is full or descriptors have run out it is not watched, so nothing spins.
constexpr std::size_t kMostKnocks = 8;
constexpr guint kKnockTime = 1000;        // ms a knock has to say its line
constexpr guint kOutOfDescriptors = 250;  // ms the door rests when a connection cannot be taken

gboolean on_door(gint fd, GIOCondition, gpointer data);

struct Door {
    int fd = -1;
    fs::path data_dir;
    std::weak_ptr<Host> host;
    guint source = 0;
    guint rest = 0;  // the door rests until this fires
    struct Knock {
        Door* door;
        int fd;
        guint source = 0;
        guint timer = 0;
        std::string received;
    };
    std::list<Knock> knocks;

    ~Door() {
        for (Knock& k : knocks) {
            g_source_remove(k.source);
            g_source_remove(k.timer);
            ::close(k.fd);
        }
        if (source) g_source_remove(source);
        if (rest) g_source_remove(rest);
        instance_socket::close(fd, data_dir);
    }

    void watch() {
        if (fd >= 0 && !source && !rest && knocks.size() < kMostKnocks)
            source = g_unix_fd_add(fd, G_IO_IN, on_door, this);
    }

    void end(Knock& knock) {
        g_source_remove(knock.source);
        g_source_remove(knock.timer);
        ::close(knock.fd);
        knocks.remove_if([&knock](const Knock& k) { return &k == &knock; });
        watch();
    }
};

gboolean on_knock(gint fd, GIOCondition, gpointer data) {
    auto* knock = static_cast<Door::Knock*>(data);
    char buf[16];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (n > 0) knock->received.append(buf, std::size_t(n));
    auto verdict = n > 0 ? instance_socket::judge(knock->received) : instance_socket::Verdict::Ignore;
    if (verdict == instance_socket::Verdict::More) return G_SOURCE_CONTINUE;
    Door* door = knock->door;
    if (verdict == instance_socket::Verdict::Surface) {
        if (auto h = door->host.lock()) surface_popover(*h);
    }
    door->end(*knock);  // removes this source too
    return G_SOURCE_CONTINUE;
}

gboolean on_knock_timeout(gpointer data) {
    auto* knock = static_cast<Door::Knock*>(data);
    knock->door->end(*knock);  // removes this source too
    return G_SOURCE_CONTINUE;
}

gboolean on_rested(gpointer data) {
    auto* door = static_cast<Door*>(data);
    door->rest = 0;
    door->watch();
    return G_SOURCE_REMOVE;
}

gboolean on_door(gint fd, GIOCondition, gpointer data) {
    auto* door = static_cast<Door*>(data);
    while (door->knocks.size() < kMostKnocks) {
        auto taken = instance_socket::accept_own(fd);
        if (!taken && (taken.error() == EINTR || taken.error() == ECONNABORTED)) continue;
        if (!taken && taken.error() == EAGAIN) return G_SOURCE_CONTINUE;
        if (!taken) {
            // Out of descriptors, most likely: the waiting connection stays ready, so trying
            // again at once would only spin.
            door->source = 0;
            door->rest = g_timeout_add(kOutOfDescriptors, on_rested, door);
            return G_SOURCE_REMOVE;
        }
        if (!*taken) continue;  // another user's, closed
        Door::Knock& knock = door->knocks.emplace_back(
            Door::Knock{.door = door, .fd = **taken, .source = 0, .timer = 0, .received = {}});
        knock.source = g_unix_fd_add(knock.fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_knock, &knock);
        knock.timer = g_timeout_add(kKnockTime, on_knock_timeout, &knock);
    }
    door->source = 0;  // full: watched again when a knock ends
    return G_SOURCE_REMOVE;
}

gboolean on_signal(gpointer data) {
    if (auto h = static_cast<std::weak_ptr<Host>*>(data)->lock()) h->shell.exit();
    return G_SOURCE_CONTINUE;
}

// The ready moment: the start-up work, then the window and the tray, then the popover is shown.
std::expected<void, std::string> set_up(Host& host) {
    start_up(host.shell);
    open_window(host, kPopoverLabel);
    util::log::line("apply_vibrancy failed: \"apply_vibrancy()\" is only supported on macOS.");
    auto tray = make_tray(host, lang::detect());
    if (!tray) return std::unexpected(tray.error());
    host.tray = std::move(*tray);
    return {};
}

// The web engine's network processes, each as a descriptor that turns readable once it has ended.
std::vector<util::process::Fd> network_processes() {
    std::vector<util::process::Fd> out;
    for (pid_t pid : util::process::children_named(::getpid(), "WebKitNetwork")) {
        // Debian 12's C library declares pidfd_open without C linkage.
        util::process::Fd end(int(::syscall(SYS_pidfd_open, pid, 0)));
        if (end.valid()) out.push_back(std::move(end));
    }
    return out;
}

}  // namespace

Popover::~Popover() {
    if (waiting_timer) g_source_remove(waiting_timer);
    if (file_chooser) g_object_weak_unref(file_chooser, on_chooser_gone, this);
    if (view) {
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
        g_signal_handlers_disconnect_by_data(content, this);
        webkit_user_content_manager_unregister_script_message_handler(content, "velnor");
        g_signal_handlers_disconnect_by_data(view, this);
    }
    if (window) {
        g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(window), this);
        g_signal_handlers_disconnect_by_data(window, this);
        gtk_widget_destroy(window);
    }
}

Host::~Host() {
    tray.reset();
    windows.clear();
}

std::shared_ptr<Host> make_host(Options options) {
    auto host = std::make_shared<Host>();
    host->self = host;
    host->options = std::move(options);
    host->shell = make_shell(host);
    host->web = make_web_context(*host);
    host->appearance.changed = [weak = host->self] {
        if (auto h = weak.lock()) {
            for (const auto& w : h->windows) paint_ground(*w);
        }
    };
    start(host->appearance);
    return host;
}

Popover& open_window(Host& host, std::string_view label) {
    auto self = std::make_unique<Popover>();
    self->host = &host;
    self->label = std::string(label);

    Owned<WebKitUserContentManager> content = adopt(webkit_user_content_manager_new());
    const std::string script = "window.__velnorWindowLabel = " + ordered_json(self->label).dump() + ";";
    WebKitUserScript* label_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), label_script);
    webkit_user_script_unref(label_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "velnor", nullptr);
    g_signal_connect(content.get(), "script-message-with-reply-received::velnor", G_CALLBACK(on_message),
                     self.get());

    self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host.web.get(),
                                              "user-content-manager", content.get(), nullptr));
    // One small page: drawn without the GPU, which would cost the web process far more memory.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(self->view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(self->view, "decide-policy", G_CALLBACK(on_decide_policy), self.get());
    g_signal_connect(self->view, "permission-request", G_CALLBACK(on_permission), self.get());
    g_signal_connect(self->view, "run-file-chooser", G_CALLBACK(on_file_chooser), self.get());
    g_signal_connect(self->view, "load-changed", G_CALLBACK(on_load_changed), self.get());
    g_signal_connect(self->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), self.get());

    self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(self->window);
    gtk_window_set_title(window, "Velnor");
    gtk_window_set_default_size(window, kWidth, kHeight);
    gtk_widget_set_size_request(self->window, kWidth, kHeight);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    // The web view keeps the tallest size the page may ask for, and the window shows its top part:
    // resizing the view itself while WebKit (drawing without the GPU) has a frame on its way
    // left the area it had not drawn yet black, for good.
    GtkWidget* frame = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window), frame);
    gtk_layout_put(GTK_LAYOUT(frame), GTK_WIDGET(self->view), 0, 0);
    fit_view(*self, kWidth);
    gtk_widget_show_all(frame);
    // No frame of the window shows anything but the page's paper, from the first one on.
    self->ground = adopt(gtk_css_provider_new());
    for (GtkWidget* w : {self->window, frame})
        gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(self->ground.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    GdkScreen* screen = gtk_widget_get_screen(self->window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen))
        gtk_widget_set_visual(self->window, rgba);
    follow_compositing(*self);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), self.get());
    g_signal_connect(self->window, "realize", G_CALLBACK(on_realize), self.get());
    g_signal_connect(self->window, "delete-event", G_CALLBACK(on_delete), self.get());
    g_signal_connect(self->window, "focus-out-event", G_CALLBACK(on_focus_out), self.get());
    g_signal_connect_after(self->window, "key-press-event", G_CALLBACK(on_key), self.get());

    webkit_web_view_load_uri(self->view, kEntryPage);
    host.windows.push_back(std::move(self));
    return *host.windows.back();
}

void first_view_drawn(Popover& popover) {
    popover.drawn = true;
    auto show = popover.waiting;
    stop_waiting(popover);
    if (show) present(popover, show->at, show->time);
}

Popover* find_window(Host& host, std::string_view label) {
    for (const auto& w : host.windows) {
        if (w->label == label) return w.get();
    }
    return nullptr;
}

void surface_popover(Host& host, std::uint32_t time) {
    Popover* popover = find_window(host, kPopoverLabel);
    if (!popover) return;
    auto place = placement::surface_place(host.last_anchor, monitors(gtk_widget_get_display(popover->window)));
    present(*popover, place, time);
}

void show_popover(Host& host, std::uint32_t time) {
    Popover* popover = find_window(host, kPopoverLabel);
    if (!popover) return;
    present(*popover, popover->shown_at, time);
}

void hide_popover(Popover& popover) {
    stop_waiting(popover);
    if (!gtk_widget_get_visible(popover.window)) return;
    placement::Point at{};
    gtk_window_get_position(GTK_WINDOW(popover.window), &at.x, &at.y);
    popover.shown_at = at;
    gtk_widget_hide(popover.window);
}

void toggle_popover(Host& host, std::uint32_t time) {
    Popover* popover = find_window(host, kPopoverLabel);
    if (!popover) return;
    if (gtk_widget_get_visible(popover->window) || popover->waiting) return hide_popover(*popover);
    surface_popover(host, time);
}

void toggle_popover_at(Host& host, int x, int y) {
    Popover* popover = find_window(host, kPopoverLabel);
    if (!popover) return;
    if (gtk_widget_get_visible(popover->window) || popover->waiting) return hide_popover(*popover);
    // The host gives the click's point, not the icon's box: a box of a panel icon's size around it.
    GdkDisplay* display = gtk_widget_get_display(popover->window);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const double s = monitor ? gdk_monitor_get_scale_factor(monitor) : 1.0;
    const double half = kTrayIconSize / 2.0;
    const placement::Rect icon{(x - half) * s, (y - half) * s, kTrayIconSize * s, kTrayIconSize * s};
    host.last_anchor = placement::for_anchor(icon, monitors(display));
    present(*popover, host.last_anchor, GDK_CURRENT_TIME);
}

void end_web(Host& host, std::chrono::milliseconds bound) {
    struct Ending {
        util::process::Fd process;
        guint watch = 0;  // cleared once it has ended
    };
    std::vector<Ending> ends;
    for (util::process::Fd& process : network_processes()) ends.push_back({std::move(process)});
    host.windows.clear();
    host.web.reset();
    for (Ending& end : ends) {
        end.watch = g_unix_fd_add(end.process.get(), G_IO_IN, +[](gint, GIOCondition, gpointer data) {
            static_cast<Ending*>(data)->watch = 0;
            return gboolean(G_SOURCE_REMOVE);
        }, &end);
    }
    bool late = false;
    const guint timer = g_timeout_add(guint(bound.count()), +[](gpointer data) {
        *static_cast<bool*>(data) = true;
        return gboolean(G_SOURCE_REMOVE);
    }, &late);
    auto running = [&] { return std::ranges::any_of(ends, [](const Ending& e) { return e.watch != 0; }); };
    // The engine lets its processes go from this loop.
    while (running() && !late) g_main_context_iteration(nullptr, TRUE);
    for (const Ending& end : ends) {
        if (end.watch) g_source_remove(end.watch);
    }
    if (late) {
        util::log::line("web storage: the web engine was still writing after " + std::to_string(bound.count()) +
                        " ms; what the page stored last may be lost");
    } else {
        g_source_remove(timer);
    }
}

Owned<GdkPixbuf> window_icon() {
    const std::string_view pixels = assets::window_icon_rgba();
    const int size = assets::kWindowIconSize;
    return adopt(gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(pixels.data()), GDK_COLORSPACE_RGB,
                                          TRUE, 8, size, size, size * 4, nullptr, nullptr));
}

int run() {
    g_set_prgname("com.velnor.app");
    g_set_application_name("Velnor");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%.*s\n", int(kNoDisplay.size()), kNoDisplay.data());
        return 1;
    }
    auto paths = state::AppPaths::resolve();
    if (!paths) {
        std::fprintf(stderr, "velnor: %s\n", paths.error().display().c_str());
        return 1;
    }
    // A second launch hands over to the first at once; only one that is exiting is waited for.
    if (!instance_lock::claim(std::chrono::milliseconds(0))) {
        if (instance_socket::notify_surface(paths->data_dir)) return 0;
        // The running one cannot hear a knock until the path is cleared; waiting would not help.
        if (auto in_the_way = instance_socket::obstacle(paths->data_dir)) {
            std::fprintf(stderr,
                         "velnor: Velnor is already running, but this launch cannot reach it: %s, then quit "
                         "Velnor from its tray menu and start it again\n",
                         in_the_way->c_str());
            return 1;
        }
        if (auto claimed = instance_lock::claim(); !claimed) {
            std::fprintf(stderr, "%s\n", claimed.error().c_str());
            return 1;
        }
    }
    auto door = std::make_unique<Door>();
    door->data_dir = paths->data_dir;
    if (auto fd = instance_socket::listen(paths->data_dir)) {
        door->fd = *fd;
    } else {
        util::log::line("instance socket: " + fd.error() + "; a second launch cannot open the popover");
    }

    auto context = build_context_on_thread(paths->data_dir);
    if (!context) {
        std::fprintf(stderr, "velnor: the application context could not be built: %s\n",
                     context.error().c_str());
        return 101;
    }
    platform::updater::remove_leftovers(context->updater);  // a download killed with an earlier run

    gtk_window_set_default_icon(window_icon().get());

    int status = 0;
    Options options;
    options.web_data_dir = context->data_dir / "webview";
    options.icon_dir = context->data_dir / "icons";
    options.updater = context->updater;
    options.quit = [] { gtk_main_quit(); };
    auto host = make_host(std::move(options));

    door->host = host;
    door->watch();
    std::weak_ptr<Host> signal_target = host;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, &signal_target);

    post([&] {
        if (auto ready = set_up(*host); !ready) {
            std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
            status = 1;
            return host->shell.exit();
        }
        surface_popover(*host);
    });
    gtk_main();

    if (Popover* popover = find_window(*host, kPopoverLabel)) hide_popover(*popover);
    // Before the lock goes: the next instance reads the page's storage as this one leaves it.
    end_web(*host);
    const bool restart = host->restart_requested;
    const bool answers_owed = !host->pending.empty();
    door.reset();  // before the lock goes: the next instance's socket is its own
    exit_path();
    if (restart) {
        const std::string program = context->executable.string();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        std::fprintf(stderr, "velnor: cannot start %s again: %s\n", program.c_str(),
                     error::os_error_text(errno).c_str());
        return 1;
    }
    // Late answers would have nowhere to go; the tasks still running are not waited for.
    if (answers_owed) std::_Exit(status);
    host.reset();
    platform::runtime::shutdown();
    return status;
}

}  // namespace velnor::lib::desktop

// The module's entry, which the program looks up by name when the tray application starts.
extern "C" int velnor_desktop_main(void) { return velnor::lib::desktop::run(); }
