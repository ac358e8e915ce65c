/*
 * Carries calls from a page into the program and brings answers and events back to it. on_message
 * files each call's reply object under a fresh id in the host's pending map, checks the message
 * and the page's address, then routes it to builtin or to the program's command handler. Whoever
 * handles the call holds a Replier, which knows just that id and posts the finished text to the
 * main thread, where the pending entry is used up. Events go the other way: a PostingSink posts
 * them from whatever thread emits them, and deliver_event runs a script in the windows that
 * listen.
 */
#include "lib/desktop_bridge.hpp"

#include <cmath>
#include <utility>

#include "lib/access.hpp"
#include "lib/command_table.hpp"
#include "lib/dispatch.hpp"
#include "lib/request.hpp"
#include "platform/asio.hpp"
#include "platform/runtime.hpp"

namespace velnor::lib::desktop {
namespace {

// The page's JSON reaches it only as arguments of this constant script.
constexpr const char* kDeliver = "window.__velnorEvent(name, JSON.parse(payload))";

// Answers one waiting call from any thread: only JSON text crosses to the main thread.
struct Replier {
    // Weak, so an answer still under way does not keep a closed shell alive; it is dropped when
    // the host is gone.
    std::weak_ptr<Host> host;
    std::uint64_t id;

    // The answer is turned into text on the calling thread, and the pending map and WebKit objects
    // are touched only inside the posted part. The first answer erases the entry, so a second one
    // for the same id finds nothing and has no effect.
    void operator()(Answer answer) const {
        ordered_json out = ordered_json::object();
        request::put_answer(out, std::move(answer));
        post([host = host, id = id, text = request::to_text(out)] {
            auto h = host.lock();
            if (!h) return;
            auto waiting = h->pending.find(id);
            if (waiting == h->pending.end()) return;
            Owned<JSCValue> value =
                adopt(jsc_value_new_from_json(waiting->second.context.get(), text.c_str()));
            // Must come before the erase, which releases both the reply object and the context the
            // value was built in.
            webkit_script_message_reply_return_value(waiting->second.reply.get(), value.get());
            h->pending.erase(waiting);
        });
    }
};

std::unexpected<std::string> refused(std::string_view name) {
    return std::unexpected("Command " + std::string(name) + " not allowed by ACL");
}

// The message as JSON; a value JSON cannot carry (undefined, a function, a cycle) is malformed.
std::expected<request::Request, std::string> read_message(JSCValue* message) {
    // Null comes back in two ways: a cycle raises an exception in the page's context, while
    // undefined or a function gives null without one.
    Text text{jsc_value_to_json(message, 0)};
    if (!text) {
        JSCContext* context = jsc_value_get_context(message);
        if (JSCException* e = jsc_context_get_exception(context)) {
            // Copied into a string before the exception is cleared, because the text belongs to
            // the exception.
            std::string why = jsc_exception_get_message(e);
            jsc_context_clear_exception(context);
            return std::unexpected("malformed request: " + why);
        }
        return std::unexpected("malformed request: not a JSON object");
    }
    auto doc = request::parse(text.get());
    if (!doc) return std::unexpected("malformed request: " + doc.error());
    return request::read(*doc);
}

std::expected<std::string, std::string> text_arg(std::string_view command, const ordered_json& args,
                                                 std::string_view key) {
    const ordered_json* v = util::json::find(args, key);
    if (!v) return std::unexpected(table::missing_key(command, key));
    if (!v->is_string())
        return std::unexpected(table::arg_error(command, key, table::wrong_type(*v, "a string")));
    return v->get<std::string>();
}

// GDK gives the frame in scaled units, so it is multiplied back to device pixels: 1920 by 1080 at
// scale 2 is reported as 3840 by 2160. A window not yet realised has no GdkWindow and falls back
// to the primary monitor; with no monitor at all the page gets null.
ordered_json current_monitor(const Popover& popover) {
    GdkDisplay* display = gtk_widget_get_display(popover.window);
    GdkWindow* window = gtk_widget_get_window(popover.window);
    GdkMonitor* monitor = window ? gdk_display_get_monitor_at_window(display, window) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return nullptr;
    GdkRectangle frame;
    gdk_monitor_get_geometry(monitor, &frame);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return {{"size", {{"width", frame.width * scale}, {"height", frame.height * scale}}},
            {"scaleFactor", scale}};
}

// The check runs on the task pool with its own copy of the settings, then returns to the main
// thread, because the offers map belongs there. The page receives an error, null when there is
// nothing newer to offer, or a version with a handle.
void check_update(Host& host, Replier reply) {
    asio::post(platform::runtime::tasks(), [settings = host.options.updater, reply] {
        auto offer = platform::updater::check(settings);
        post([offer = std::move(offer), reply] {
            auto h = reply.host.lock();
            if (!h) return;
            if (!offer) return reply(std::unexpected(offer.error()));
            if (!*offer) return reply(ordered_json(nullptr));
            // The page sees just this number, 1 for the first offer and 2 for the next, while the
            // offer itself stays in the host.
            const std::int64_t handle = h->next_offer++;
            std::string version = (*offer)->version;
            h->offers.emplace(handle, std::move(**offer));
            reply(ordered_json{{"version", std::move(version)}, {"handle", handle}});
        });
    });
}

void install_update(Host& host, const ordered_json& args, Replier reply) {
    constexpr std::string_view kName = "plugin:updater|download_and_install";
    const ordered_json* handle = util::json::find(args, "handle");
    if (!handle) return reply(std::unexpected(table::missing_key(kName, "handle")));
    if (!handle->is_number_integer()) {
        return reply(
            std::unexpected(table::arg_error(kName, "handle", table::wrong_type(*handle, "an integer"))));
    }
    // Only an update this shell's own check offered is ever installed.
    auto offer = host.offers.find(handle->get<std::int64_t>());
    if (offer == host.offers.end()) {
        return reply(std::unexpected("no update was offered with the handle " + handle->dump()));
    }
    // The download holds its thread until done, so it runs on the blocking pool. It takes copies
    // of the settings and the offer, since the map may change on the main thread meanwhile; the
    // offer stays there, so a failed install can be tried again with the same handle.
    asio::post(platform::runtime::blocking(),
               [settings = host.options.updater, offer = offer->second, reply] {
                   auto installed = platform::updater::download_and_install(settings, offer);
                   reply(installed ? Answer(nullptr) : Answer(std::unexpected(installed.error())));
               });
}

// The shell's own components. The access rules have already allowed `name`.
void builtin(Host& host, Popover& popover, const request::Request& req, const Replier& reply) {
    const std::string& name = req.cmd;
    if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
        auto event = text_arg(name, req.args, "event");
        if (!event) return reply(std::unexpected(event.error()));
        // The bar matters: a name ending in "|unlisten" also ends in "listen", but not in
        // "|listen".
        if (name.ends_with("|listen")) {
            // A set, so listening twice to one event leaves one entry, and a single unlisten ends
            // it.
            popover.listening.insert(*event);
        } else {
            popover.listening.erase(*event);
        }
        return reply(ordered_json(nullptr));
    }
    if (name == "plugin:window|current_monitor") return reply(current_monitor(popover));
    if (name == "plugin:window|drawn") {
        first_view_drawn(popover);
        return reply(ordered_json(nullptr));
    }
    if (name == "plugin:window|set_size") {
        auto size = access::parse_set_size(req.args);
        if (!size) return reply(std::unexpected(size.error()));
        const int width = int(std::lround(size->width)), height = int(std::lround(size->height));
        // The window is not resizable by the user; its size request is its size. The web view
        // keeps its height (the tallest the page may ask for) and follows only a new width.
        int view_width = 0, view_height = 0;
        gtk_widget_get_size_request(GTK_WIDGET(popover.view), &view_width, &view_height);
        // With a view of 360 by 800, a request for 360 by 420 leaves the view alone, while 400 by
        // 420 makes it 400 by 800.
        if (view_width != width) gtk_widget_set_size_request(GTK_WIDGET(popover.view), width, view_height);
        // Set before the resize, because GTK does not make a window smaller than its size request.
        gtk_widget_set_size_request(popover.window, width, height);
        gtk_window_resize(GTK_WINDOW(popover.window), width, height);
        return reply(ordered_json(nullptr));
    }
    if (name == "plugin:opener|open_url") {
        auto url = text_arg(name, req.args, "url");
        if (!url) return reply(std::unexpected(url.error()));
        if (auto allowed = access::check_open_url(*url); !allowed)
            return reply(std::unexpected(allowed.error()));
        // The desktop's handler for the address, started directly: no shell sees the text.
        GError* raw = nullptr;
        g_app_info_launch_default_for_uri(url->c_str(), nullptr, &raw);
        ErrorBox error{raw};
        if (error) return reply(std::unexpected(std::string(error->message)));
        return reply(ordered_json(nullptr));
    }
    if (name == "plugin:updater|check") return check_update(host, reply);
    if (name == "plugin:updater|download_and_install") return install_update(host, req.args, reply);
    if (name == "plugin:process|restart") {
        reply(ordered_json(nullptr));
        return host.shell.request_restart();
    }
    // Reached by a name the access rules allow but no branch above handles; without it the page
    // would wait forever.
    reply(refused(name));
}

class PostingSink final : public events::Sink {
  public:
    explicit PostingSink(std::weak_ptr<Host> host) : host_(std::move(host)) {}
    void emit(std::string_view event, const ordered_json& payload) noexcept override {
        try {
            // Name and payload are copied, since the caller's may be gone by the time the posted
            // part runs.
            post([host = host_, name = std::string(event), payload = payload] {
                if (auto h = host.lock()) deliver_event(*h, name, payload);
            });
        } catch (...) {
            // An event that cannot be queued is dropped, as a failed delivery is.
        }
    }

  private:
    std::weak_ptr<Host> host_;
};

}  // namespace

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    Popover* self) {
    Host& host = *self->host;
    const std::uint64_t id = host.next_call++;
    // The reply outlives this handler, so it needs a reference of its own; the PendingReply takes
    // that over and releases it when erased.
    webkit_script_message_reply_ref(reply);
    // Filed before anything can answer, as a Replier whose id is not in the map drops its answer.
    host.pending.emplace(
        id, PendingReply{decltype(PendingReply::reply)(reply), retain(jsc_value_get_context(message))});
    const Replier answer{host.self, id};

    auto req = read_message(message);
    if (!req) {
        answer(std::unexpected(req.error()));
        return TRUE;
    }
    // Read anew for each message, because the view may have moved to another address; a view with
    // none is checked as an empty string.
    const char* uri = webkit_web_view_get_uri(self->view);
    if (!access::is_local(uri ? uri : "", self->label)) {
        answer(refused(req->cmd));
        return TRUE;
    }
    if (req->cmd.starts_with("plugin:")) {
        if (auto allowed = access::check_builtin(req->cmd); !allowed) {
            answer(std::unexpected(allowed.error()));
        } else {
            builtin(host, *self, *req, answer);
        }
        return TRUE;
    }
    // Kept for the error below, as the command's own string is moved into the call.
    const std::string name = req->cmd;
    // False means no handler took the call, so it is answered here; on true the handler owes the
    // answer, at once or later, through its copy of the Replier.
    if (!invoke_handler(host.shell, Call{std::move(req->cmd), std::move(req->args), self->label, answer})) {
        answer(std::unexpected(command_not_found(name)));
    }
    // TRUE tells WebKit the message is handled, even when the answer is still to come.
    return TRUE;
}

void deliver_event(Host& host, std::string_view name, const ordered_json& payload) {
    const std::string text = request::to_text(payload);
    for (const auto& popover : host.windows) {
        if (!popover->listening.contains(name)) continue;
        // Built afresh for each window, since ending the builder uses it up and the call takes
        // over the resulting variant.
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(std::string(name).c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
        // No callback is given, so a script that fails in one page goes unnoticed and the other
        // windows still get the event.
        webkit_web_view_call_async_javascript_function(popover->view, kDeliver, -1,
                                                       g_variant_builder_end(&args), nullptr, nullptr,
                                                       nullptr, nullptr, nullptr);
    }
}

events::SinkHandle make_event_sink(std::weak_ptr<Host> host) {
    return std::make_shared<PostingSink>(std::move(host));
}

}  // namespace velnor::lib::desktop
