/*
 * Runs a real GTK and WebKit host against a test page and checks what the shell answers, shows,
 * stores and reloads. A test typically takes a window from page(), sends messages with call() or
 * scripts with js() and run_js(), and compares the result with ok() or fail(). Effects that come
 * later than an answer, such as focus, mapping, reloads and events, arrive through the main loop,
 * so the tests wait with pump_until or pump_for instead of sleeping. Tests that need another
 * desktop scheme, other options or a restart replace the fixture's host, and a Popover taken from
 * the former host must not be used after that.
 */
#include "lib/desktop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "lib/access.hpp"
#include "platform/asio.hpp"
#include "platform/runtime.hpp"
#include "support/desktop_page.hpp"
#include "support/desktop_xfce.hpp"
#include "support/http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/minisign.hpp"
#include "util/process.hpp"

namespace velnor::lib::desktop {
namespace {

// The cases run in order on one page and share its state: get_display_name expects the very text
// that the set_display_name case before it stored. Keep that pair together and in this order.
TEST_F(DesktopPage, CallsRoundTripAsTheHeadlessHostAnswers) {
    Popover& p = page();
    // Text that would break out of a script if the shell ever pasted it into one.
    const std::string hostile = "</script><script>window.broken = 1</script>\u2028\u2029\"'\\";
    struct Case {
        ordered_json message;
        Json answer;
    };
    // The refusals come from different steps: a name that is no command is "not found", a plugin
    // call that is not permitted is "not allowed by ACL", and a permitted command with a missing
    // or mistyped key names that key. The args may be an empty object, null or left out, as the
    // app_version and get_display_name cases show.
    const Case cases[] = {
        {{{"cmd", "app_version"}, {"args", ordered_json::object()}}, ok("2.0.3")},
        {{{"cmd", "app_version"}, {"args", nullptr}}, ok("2.0.3")},
        {{{"cmd", "set_display_name"}, {"args", {{"name", hostile}}}}, ok(nullptr)},
        {{{"cmd", "get_display_name"}}, ok(hostile)},
        {{{"cmd", "get_Status"}, {"args", ordered_json::object()}}, fail("Command get_Status not found")},
        {{{"cmd", "switch_codex_on"}, {"args", ordered_json::object()}},
         fail("invalid args `baseUrl` for command `switch_codex_on`: command switch_codex_on missing "
              "required key "
              "baseUrl")},
        {{{"cmd", "set_window_appearance"}, {"args", {{"theme", "light"}}}}, ok(nullptr)},
        {{{"cmd", "plugin:window|hide"}}, fail("Command plugin:window|hide not allowed by ACL")},
        {{{"cmd", "plugin:process|exit"}}, fail("Command plugin:process|exit not allowed by ACL")},
        {{{"cmd", "plugin:opener|open_url"}, {"args", {{"url", "file:///etc/passwd"}}}},
         fail("Not allowed to open url file:///etc/passwd")},
        {{{"cmd", "plugin:opener|open_url"}, {"args", ordered_json::object()}},
         fail("invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url "
              "missing "
              "required key url")},
        {{{"cmd", "plugin:event|listen"}, {"args", {{"event", 3}}}},
         fail("invalid args `event` for command `plugin:event|listen`: invalid type: integer, expected a "
              "string")},
        {{{"cmd", "plugin:window|current_monitor"}},
         ok({{"size", {{"width", 1440}, {"height", 900}}}, {"scaleFactor", 1}})},
        {{{"cmd", "plugin:updater|download_and_install"}, {"args", {{"handle", 7}}}},
         fail("no update was offered with the handle 7")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        EXPECT_EQ(call(p, c.message), c.answer);
    }
    // The script inside the hostile text sets window.broken if it ever runs. A script that fails
    // yields no value, which value_or turns into null, and null is not true, so a failed check
    // cannot pass as a good one.
    EXPECT_EQ(run_js(p.view, "return window.broken === undefined").value_or(nullptr), true);
    EXPECT_EQ(host->pending.size(), 0u) << "every call was answered and forgotten";
}

// Escape hides the popover unless the page keeps it (an open field cancels itself first).
TEST_F(DesktopPage, EscapeHidesThePopoverUnlessThePageKeepsIt) {
    Popover& p = page();
    // The field counts each Escape it sees and calls preventDefault while window.keep is set. That
    // is how a page keeps the popover: the shell acts on the key after the page has had its say.
    js(p.view,
       "const field = document.createElement('input'); document.body.append(field); field.focus();"
       "window.escapes = 0;"
       "field.addEventListener('keydown', (e) => {"
       "  if (e.key !== 'Escape') return; window.escapes++; if (window.keep) e.preventDefault(); });");
    struct Case {
        bool kept;
    };
    for (const Case& c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.kept ? "kept by the page" : "not kept");
        // The argument reaches the script as a string, so it is compared with 'true'; taken as a
        // condition, the string 'false' would count as true.
        js(p.view, "window.keep = arg === 'true'", c.kept ? "true" : "false");
        show_popover(*host);
        // xdotool types into whichever window holds the keyboard, so the key may be sent only once
        // the popover has it.
        ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(p.window)); }))
            << "shown without the keyboard";
        // The counter runs on through both cases, so a change from this value is awaited and not a
        // fixed number.
        const Json before = js(p.view, "return window.escapes");
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        EXPECT_TRUE(pump_until([&] { return js(p.view, "return window.escapes") != before; }))
            << "the page never saw the key";
        // The page sees the key before the shell could hide anything. For the kept case a span
        // without a hide is the only evidence there is.
        pump_for(300ms);
        EXPECT_EQ(gtk_widget_get_visible(p.window), c.kept);
    }
}

// The quit follows the answer on the main loop, so it is awaited. That call() returned shows that
// the answer arrived, not that it went out before the quit; owed_at_quit, noted at the quit
// itself, settles the order.
TEST_F(DesktopPage, ARestartIsAskedForAfterItsAnswer) {
    Popover& p = page();
    EXPECT_EQ(call(p, {{"cmd", "plugin:process|restart"}}), ok(nullptr));
    EXPECT_TRUE(pump_until([&] { return quits == 1; }));
    EXPECT_TRUE(host->restart_requested);
    EXPECT_EQ(owed_at_quit, 0u);
}

// A dead web process brings its page back once; dying again at once leaves it until it is shown.
TEST_F(DesktopPage, AKilledWebProcessReloadsThePageButNotInALoop) {
    Popover& p = page();
    int loads = 0;
    // The signal fires for several stages of one load; counting only the start gives one per load.
    // It is connected after page() has brought the window up, so that first load is not in the
    // count and the first reload makes it 1.
    g_signal_connect(p.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, int* n) {
                         if (event == WEBKIT_LOAD_STARTED) ++*n;
                     }),
                     &loads);
    auto kill_page = [] {
        // Linux keeps only 15 characters of a process name, so the 16 of WebKitWebProcess lose
        // their last one here.
        auto pids = util::process::children_named(::getpid(), "WebKitWebProces");
        EXPECT_FALSE(pids.empty()) << "no web process to kill";
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
    };
    const ordered_json version = {{"cmd", "app_version"}};
    // While the web process is gone the script fails and gives no value, so the poll simply tries
    // again until a page answers. The 30 seconds leave room for a new process to start on a busy
    // machine.
    auto answers = [&] {
        return pump_until(
            [&] {
                auto answer = run_js(p.view, kPost, version.dump());
                return answer && Json(*answer) == ok("2.0.3");
            },
            30s);
    };

    constexpr std::string_view kAgain =
        "web view main-macos: the web process crashed again right after a reload; the page is reloaded when "
        "the window is shown again\n";
    ::testing::internal::CaptureStderr();
    // The capture has to be running before this first kill, since the line about the first crash
    // is looked for at the end as well.
    kill_page();
    EXPECT_TRUE(answers()) << "the page did not come back";
    // The page can answer before its load is signalled on a loaded machine.
    EXPECT_TRUE(pump_until([&] { return loads == 1; }, 30s)) << loads;
    // By now the page has answered and its load is counted, so there is a new process to kill and
    // the count stands at exactly 1. A further reload would show as 2.
    kill_page();
    // Said once the shell has seen the second end, which a loaded machine can take a while to tell;
    // then a while more in which no reload may come.
    EXPECT_TRUE(
        pump_until([&] { return testing::captured_stderr_so_far().find(kAgain) != std::string::npos; }));
    pump_for(2s);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loads, 1) << "reloaded again at once";
    constexpr std::string_view kFirst = "web view main-macos: the web process crashed; reloading the page\n";
    for (std::string_view line : {kFirst, kAgain}) {
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }

    surface_popover(*host);
    EXPECT_TRUE(answers()) << "showing the popover did not bring the page back";
    EXPECT_TRUE(pump_until([&] { return loads == 2; }, 30s)) << loads;
    // The handler writes to the local `loads`, while the view lives on in the fixture's host after
    // this function returns, so it has to be cut off here.
    g_signal_handlers_disconnect_by_data(p.view, &loads);
}

// The page sees an offer by its handle; only an offer the shell made is ever installed.
TEST_F(DesktopPage, UpdatesAreCheckedAndInstalledThroughTheShell) {
    const auto key = testing::TestSigningKey::generate();
    const std::string build = "the next build\n";
    // Filled in once the server is up and knows its address. The handler holds it by reference and
    // reads it when a request comes, which is not before the host below checks for updates.
    std::string base;
    testing::LoopbackServer server(
        [&](const testing::ReceivedRequest& r) -> testing::Reply {
            // The build is served at /app, and every other target gets the manifest, whose url
            // points back to /app and whose signature is made over the same bytes.
            if (r.target == "/app") return {200, {}, build};
            ordered_json manifest = {
                {"version", "2.0.4"},
                {"notes", "Fixes."},
                {"pub_date", "2026-01-02T03:04:05Z"},
                {"platforms", {{"linux-x86_64", {{"url", base + "/app"}, {"signature", key.sign(build)}}}}}};
            return {200, {{"Content-Type", "application/json"}}, manifest.dump()};
        },
        testing::Scheme::Https);
    base = server.url();
    // The file to be replaced starts with known text, so that a refused install and a finished one
    // can be told apart by reading it.
    testing::write_file(dir / "velnor", "the running build\n");
    // The running version, 2.0.3, is below the manifest's 2.0.4, so the check makes an offer. The
    // settings are put in place before make(), so that the new host is built with them.
    updater = {server.url("/latest.json"), key.public_key(), "2.0.3", dir / "velnor", "bin",
               testing::test_ca_file()};
    host = make();
    Popover& p = page();

    // The first offer gets handle 1. The next two calls try a handle that was never given out, 2,
    // and the right number as a string, "1"; both must be turned down before the real one is used.
    EXPECT_EQ(call(p, {{"cmd", "plugin:updater|check"}}), ok({{"version", "2.0.4"}, {"handle", 1}}));
    EXPECT_EQ(call(p, {{"cmd", "plugin:updater|download_and_install"}, {"args", {{"handle", 2}}}}),
              fail("no update was offered with the handle 2"));
    EXPECT_EQ(
        call(p, {{"cmd", "plugin:updater|download_and_install"}, {"args", {{"handle", "1"}}}}),
        fail("invalid args `handle` for command `plugin:updater|download_and_install`: invalid type: string, "
             "expected an integer"));
    // Both refusals must have left the file as it was; this has to be read before the install that
    // is meant to change it.
    EXPECT_EQ(testing::read_file(dir / "velnor"), "the running build\n");
    EXPECT_EQ(call(p, {{"cmd", "plugin:updater|download_and_install"}, {"args", {{"handle", 1}}}}),
              ok(nullptr));
    EXPECT_EQ(testing::read_file(dir / "velnor"), build);
}

// The cases that call postMessage themselves go around velnor() and hand the bridge a body of
// their own: a bare number, an array, an object without `cmd`. A malformed message still gets an
// ordinary failed answer, so js() returns a value for each of them.
TEST_F(DesktopPage, MalformedMessagesGetTheirTexts) {
    Popover& p = page();
    struct Case {
        const char* body;
        std::string error;
    };
    const Case cases[] = {
        {"return await velnor(7)", "malformed request: `cmd` must be a string"},
        {"return await window.webkit.messageHandlers.velnor.postMessage(5)",
         "malformed request: not a JSON object"},
        {"return await window.webkit.messageHandlers.velnor.postMessage(['app_version'])",
         "malformed request: not a JSON object"},
        {"return await window.webkit.messageHandlers.velnor.postMessage({args: {}})",
         "malformed request: `cmd` must be a string"},
        {"return await velnor('app_version', [1])", "malformed request: `args` must be an object"},
        {"return await velnor('app_version', 'x')", "malformed request: `args` must be an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(js(p.view, c.body), fail(c.error));
    }
    // A message that cannot leave the page at all fails there, and the page goes on.
    EXPECT_FALSE(run_js(p.view, "return await velnor('app_version', {f: () => 1})").has_value());
    EXPECT_EQ(call(p, {{"cmd", "app_version"}}), ok("2.0.3"));
}

TEST_F(DesktopPage, OnlyTheAppSchemeInTheTwoWindowsReachesTheBridge) {
    struct Case {
        std::string_view label;
        bool allowed;
    };
    // The two refused labels are near misses of main-macos, one with a character added and one
    // differing in case, so a match by prefix or without regard to case would fail here.
    for (const Case& c :
         {Case{"main-windows", true}, Case{"main-macos2", false}, Case{"Main-macos", false}}) {
        SCOPED_TRACE(std::string(c.label));
        Popover& p = page(c.label);
        // The refused windows are told their label too, so the refusals below come from the
        // shell's check and not from a page that was set up differently.
        EXPECT_EQ(run_js(p.view, "return window.__velnorWindowLabel").value_or(nullptr),
                  std::string(c.label));
        for (std::string_view cmd : {"app_version", "plugin:window|current_monitor"}) {
            auto answer = call(p, {{"cmd", cmd}});
            EXPECT_EQ(answer["ok"], c.allowed) << cmd << " " << answer;
            if (!c.allowed) {
                // A window without access gets the same text as a command that is not permitted,
                // even for app_version, which the other windows may call.
                EXPECT_EQ(answer, fail("Command " + std::string(cmd) + " not allowed by ACL"));
            }
        }
    }
}

TEST_F(DesktopPage, NavigationOffTheSchemeAndNewWindowsAreRefused) {
    // The server stands for the outside: a request recorded here means that something left the
    // app's scheme, even if the view never showed it.
    velnor::testing::HttpServer server([](const auto&) {
        return velnor::testing::HttpServer::Response{200, "text/html", "<p>remote</p>"};
    });
    Popover& p = page();
    const std::string url = server.url() + "/";
    // Four ways out are tried: a load started on the view itself, a change of location, a new
    // window, and a frame inside the page.
    webkit_web_view_load_uri(p.view, url.c_str());
    run_js(p.view, "location.href = arg; window.open(arg); return null", url);
    run_js(p.view,
           "const f = document.createElement('iframe'); f.src = arg; document.body.append(f); return null",
           url);
    // A refused navigation gives nothing to wait for, so time is allowed for a request to come in
    // before its absence is checked.
    pump_for(1500ms);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_STREQ(webkit_web_view_get_uri(p.view), "velnor://localhost/");
    // window.open must not have added a window to the host either.
    EXPECT_EQ(host->windows.size(), 1u);
    EXPECT_EQ(call(p, {{"cmd", "app_version"}}), ok("2.0.3")) << "the page is still the app's";
}

TEST_F(DesktopPage, PagesComeWithTheContentSecurityPolicy) {
    Popover& p = page();
    EXPECT_EQ(run_js(p.view, "return window.inlineRan === undefined").value_or(nullptr), true)
        << "an inline script ran";
    // A script cannot read the headers its own document came with, so the page fetches one of its
    // files and reads the policy from that response.
    auto header = run_js(p.view, "return (await fetch('/page.js')).headers.get('Content-Security-Policy')");
    EXPECT_EQ(header.value_or(nullptr), std::string(assets::kContentSecurityPolicy));
    // An unknown path must be a plain 404 and not fall back to some page of the app.
    EXPECT_EQ(run_js(p.view, "return (await fetch('/nothing-here.js')).status").value_or(nullptr), 404);
}

TEST_F(DesktopPage, EventsFromAnyThreadReachOnlyTheListeningPages) {
    Popover& listening = page();
    Popover& other = page("main-windows");
    EXPECT_EQ(call(listening, {{"cmd", "plugin:event|listen"}, {"args", {{"event", "claude-install-log"}}}}),
              ok(nullptr));
    const std::string line = "line </script>\u2028 ✓";
    // Copied out first, so that the task below holds the events object itself and does not reach
    // through `host` from another thread.
    auto events = host->shell.events;
    // The events are emitted by a task of the runtime, while WebKit's view may only be used from
    // the main thread. They reach the page while pump_until turns the loop.
    asio::post(platform::runtime::tasks(), [events, line] {
        events->emit("tray_toggle_codex", nullptr);  // nobody listens for this one
        events->emit("claude-install-log", line);
    });
    // Exactly one entry, a pair of name and payload: [["claude-install-log", line]]. The event
    // sent just before it must not appear, and the payload must come through with its line
    // separator and its closing tag as plain text.
    const ordered_json expected = ordered_json::array({ordered_json::array({"claude-install-log", line})});
    EXPECT_TRUE(pump_until([&] {
        return run_js(listening.view, "return window.events").value_or(nullptr) == expected;
    })) << run_js(listening.view, "return window.events").value_or(nullptr);
    // Checked after the listening page has its event, so that the other page has had the same time
    // to receive one.
    EXPECT_EQ(run_js(other.view, "return window.events").value_or(nullptr), ordered_json::array());

    EXPECT_EQ(
        call(listening, {{"cmd", "plugin:event|unlisten"}, {"args", {{"event", "claude-install-log"}}}}),
        ok(nullptr));
    // Emitted after the page has stopped listening. The list must still equal `expected`, with no
    // second entry, once there has been time for a delivery.
    host->shell.events->emit("claude-install-log", "after");
    pump_for(300ms);
    EXPECT_EQ(run_js(listening.view, "return window.events").value_or(nullptr), expected);
}

TEST_F(DesktopPage, SetSizeResizesAndClosingTheWindowFinalizesItsView) {
    Popover& p = page();
    surface_popover(*host);
    EXPECT_EQ(call(p, {{"cmd", "plugin:window|set_size"}, {"args", {{"width", 360}, {"height", 500}}}}),
              ok(nullptr));
    int width = 0, height = 0;
    // A resize is a request to the window manager, so the new size can show up later than the
    // answer does.
    EXPECT_TRUE(pump_until([&] {
        gtk_window_get_size(GTK_WINDOW(p.window), &width, &height);
        return height == 500;
    })) << width
        << "x" << height;
    EXPECT_EQ(width, 360);
    // A negative height, then a width of the wrong type. The expected text is taken from the
    // parser itself, so this checks that the bridge passes its error on unchanged, not how it is
    // worded.
    for (const ordered_json& args :
         {ordered_json{{"width", 360}, {"height", -1}}, ordered_json{{"width", "wide"}}}) {
        SCOPED_TRACE(args.dump());
        EXPECT_EQ(call(p, {{"cmd", "plugin:window|set_size"}, {"args", args}}),
                  fail(access::parse_set_size(args).error()));
    }

    // GLib sets this variable to null when the view goes away. It holds no reference, so it does
    // not keep the view alive, and it is a copy because `p` itself is gone once the windows are
    // cleared.
    gpointer view = p.view;
    g_object_add_weak_pointer(G_OBJECT(view), &view);
    host->windows.clear();
    EXPECT_TRUE(pump_until([&] { return view == nullptr; })) << "the view outlived its window";
}

// A process stopped for a span, and let go on every way out of the test: left stopped, it would
// outlive a failed test and keep CTest waiting on the output pipe it holds.
class Frozen {
  public:
    // Stops the process at once and leaves it to a one-shot timeout to continue it. The timeout
    // fires only while the main loop turns, so code that waits for the process has to keep the
    // loop going.
    Frozen(pid_t pid, std::chrono::milliseconds span) : pid_(pid) {
        ::kill(pid_, SIGSTOP);
        timer_ = g_timeout_add(guint(span.count()), +[](gpointer self) {
            static_cast<Frozen*>(self)->let_go();
            return gboolean(G_SOURCE_REMOVE);
        }, this);
    }
    // The timeout holds `this`, so the object has to stay where it is; a copy would also try to
    // remove the same timeout a second time.
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    // A timer still set means the process is still stopped. The timeout is removed first, so that
    // it cannot fire later on an object that is gone.
    ~Frozen() {
        if (!timer_) return;
        g_source_remove(timer_);
        let_go();
    }
    bool frozen() const { return timer_ != 0; }

  private:
    // Both callers are done with the timeout: the callback returns G_SOURCE_REMOVE and the
    // destructor has removed it. Clearing timer_ keeps the destructor from removing an id that no
    // longer exists.
    void let_go() {
        timer_ = 0;
        ::kill(pid_, SIGCONT);
    }
    pid_t pid_;
    // GLib's source ids start above 0, so 0 means that no timeout is waiting and the process has
    // been continued.
    guint timer_ = 0;
};

// The web engine commits the page's storage on its own time: a host that started its own engine
// while the last one was still writing would read the store as it was before.
TEST_F(DesktopPage, StorageSurvivesARestart) {
    {
        Popover& p = page();
        // The write reaches the engine on its own time, after the script has gone on; the session
        // store's first use asks the engine the same way and waits, so by its answer the engine has
        // taken the write in. Stopped before that, the engine could see this host leave first.
        EXPECT_EQ(run_js(p.view,
                         "localStorage.setItem('velnor-theme', 'dark'); sessionStorage.length;"
                         "return localStorage.length")
                      .value_or(nullptr),
                  1);
    }
    // The process id is needed to stop the engine, so it is taken while the host still runs. More
    // than one would mean that an earlier host's engine is still around, and engines[0] might be
    // the wrong one.
    const std::vector<pid_t> engines = util::process::children_named(::getpid(), "WebKitNetwork");
    ASSERT_EQ(engines.size(), 1u);
    {
        Frozen slow(engines[0], 300ms);  // an engine slow to end, as on a busy machine
        ::testing::internal::CaptureStderr();
        // It has to turn the main loop while it waits, or the timeout in `slow` could not fire.
        // Returning with the process running again shows that it waited through the 300 ms.
        end_web(*host);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(slow.frozen()) << "returned while the engine was stopped";
        EXPECT_TRUE(util::process::children_named(::getpid(), "WebKitNetwork").empty())
            << "left while it still wrote\n" << log;
    }
    // Assigning make() directly would build the new host while the old one was still alive; a
    // restart has the old one gone first.
    host.reset();
    host = make();
    Popover& again = page();
    EXPECT_EQ(run_js(again.view, "return localStorage.getItem('velnor-theme')").value_or(nullptr), "dark");
}

// The engine's end is awaited until it comes, and no longer than the bound. The stand-in engine
// ends when its input closes; nothing reaps it while it is awaited, as the engine's own reaper on a
// busy machine may not have yet.
TEST_F(DesktopPage, TheWebEngineIsAwaitedUntilItEndsOrTheBoundPasses) {
    // The kernel names the process after the link it was started by.
    const std::filesystem::path stand_in = dir / "WebKitNetworkProcess";
    std::filesystem::create_symlink("/bin/cat", stand_in);
    struct Case {
        const char* name;
        bool ends;
        std::chrono::milliseconds bound;
        bool said;  // that the store may be lost
    };
    // The bounds are far from the moments the engine ends: 60 s for one that ends at once, and 300
    // ms for one whose input stays open for 60 s. A slow machine therefore does not blur the two
    // cases.
    for (const Case& c : {Case{"an engine that ends while it is awaited", true, 60s, false},
                          Case{"an engine that never ends", false, 300ms, true}}) {
        SCOPED_TRACE(c.name);
        host = make();
        auto engine = util::process::spawn({stand_in.string(), {}, {}, util::process::Stdio::Pipe});
        ASSERT_TRUE(engine) << engine.error().display();
        // Its input closes in end_web's first turn of the loop, or, for one that never ends, long past
        // the bound, so that a wait that ignored the bound would still end, and fail.
        struct Input {
            util::process::Fd* pipe;
            // Set back to 0 by the callback, so after the wait a value other than 0 means that the
            // input was never closed.
            guint timer = 0;
        } input{&engine->stdin_pipe};
        input.timer = g_timeout_add(c.ends ? 0 : 60'000, +[](gpointer data) {
            auto* in = static_cast<Input*>(data);
            in->pipe->close();
            in->timer = 0;
            return gboolean(G_SOURCE_REMOVE);
        }, &input);
        ::testing::internal::CaptureStderr();
        end_web(*host, c.bound);
        const std::string log = ::testing::internal::GetCapturedStderr();
        const bool open = input.timer != 0;  // the engine's input, so the engine still ran
        // The timeout points at `input`, which ends with this turn of the loop, so it must not be
        // left to fire later.
        if (open) g_source_remove(input.timer);
        EXPECT_EQ(open, !c.ends) << (c.ends ? "returned before the engine had ended"
                                            : "returned only once the engine had ended");
        // The warning names the bound it was given, so the second case looks for "after 300 ms".
        // The first case must end without it.
        const std::string said = "web storage: the web engine was still writing after " +
                                 std::to_string(c.bound.count()) + " ms; what the page stored last may be lost\n";
        EXPECT_EQ(log.find(said) != std::string::npos, c.said) << log;
        engine->stdin_pipe.close();
        EXPECT_TRUE(engine->wait()->success());
    }
}

TEST_F(DesktopPage, CloseAndFocusLossHideThePopoverOnly) {
    Popover& popover = page();
    Popover& other = page("main-windows");
    gtk_widget_show(other.window);
    surface_popover(*host);
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(popover.window)); }));
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(popover.window), &x, &y);
    // The test screen is 1440 wide and the popover 360, so from x = 1072 it reaches to 1432 and
    // leaves 8 pixels to the right edge.
    EXPECT_EQ(std::pair(x, y), std::pair(1072, 30));

    gtk_window_present(GTK_WINDOW(other.window));
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(popover.window); })) << "focus loss keeps it";
    surface_popover(*host);
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(popover.window)); }));
    gtk_window_close(GTK_WINDOW(popover.window));
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(popover.window); }));
    // The address is compared, so a window that had been destroyed and opened again under the same
    // label would not pass.
    EXPECT_EQ(find_window(*host, kPopoverLabel), &popover) << "closing only hides";
    gtk_window_close(GTK_WINDOW(other.window));
    EXPECT_TRUE(gtk_widget_get_visible(other.window)) << "another window's close is not the popover's";
}

// The page's file chooser takes the focus; the popover stays for it, and only for it.
TEST_F(DesktopPage, TheFileChooserKeepsThePopover) {
    Popover& popover = page();
    surface_popover(*host);
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(popover.window)); }));
    run_js(popover.view,
           "const i = document.createElement('input'); i.type = 'file'; document.body.append(i); i.click(); "
           "return null");
    // The chooser is opened by the web view and not by the test, so it has to be looked up among
    // the program's toplevel windows. A mapped one is required, as it is about to be given the
    // focus.
    GtkWindow* chooser = nullptr;
    EXPECT_TRUE(pump_until([&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* w = all; w; w = w->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
                chooser = GTK_WINDOW(w->data);
            }
        }
        // The list is the caller's to free, but the windows in it are not, so only the list itself
        // is released.
        g_list_free(all);
        return chooser != nullptr;
    })) << "no file chooser opened";
    // The calls below need a real window, so the test stops here if none was found.
    ASSERT_TRUE(chooser);
    gtk_window_present(chooser);
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(chooser); }));
    // A hide would follow the change of focus, so the popover gets time to go before it is found
    // still there.
    pump_for(300ms);
    EXPECT_TRUE(gtk_widget_get_visible(popover.window)) << "the popover went with the focus";

    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(pump_until([&] { return popover.file_chooser == nullptr; }))
        << "the chooser is still counted";
    // With the chooser gone the exception must be gone too: the same loss of focus to an ordinary
    // window hides the popover again.
    Popover& other = page("main-windows");
    gtk_widget_show(other.window);
    surface_popover(*host);
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(popover.window)); }));
    gtk_window_present(GTK_WINDOW(other.window));
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(popover.window); }));
}

struct ThemeCase {
    std::optional<std::uint32_t> desktop;  // the portal's scheme: 1 dark, 2 light; none without a portal
    std::string theme;
    bool dark;
};

// Adds nothing to the fixture; it gives the appearance tests a suite name of their own, so that
// they can be picked out by it.
class DesktopAppearance : public DesktopPage {};

TEST_F(DesktopAppearance, ThemesAndTheDesktopScheme) {
    // "light" and "dark" win over the desktop, and other text follows it. "Dark" with a capital is
    // such other text: it gives light without a portal, but dark when the desktop's scheme is 1.
    const ThemeCase cases[] = {
        {std::nullopt, "light", false}, {std::nullopt, "dark", true}, {std::nullopt, "Dark", false},
        {std::nullopt, "", false},      {1u, "light", false},         {1u, "Dark", true},
        {1u, "system", true},           {2u, "dark", true},           {2u, "system", false},
    };
    // The test page's backgrounds, as the screen shows them.
    constexpr std::uint32_t kLight = 0xf6f6f4, kDark = 0x1c1c1e;
    for (const ThemeCase& c : cases) {
        SCOPED_TRACE((c.desktop ? std::to_string(*c.desktop) : "no portal") + " " + c.theme);
        std::optional<FakeDesktop> desktop;
        // The portal is there before the host is made, so the host finds it at its start. Being
        // declared inside the loop, it also outlives the host, which is reset at the end of the
        // turn.
        if (c.desktop) desktop.emplace(false, *c.desktop);
        host = make();
        Popover& p = page();
        surface_popover(*host);
        EXPECT_EQ(call(p, {{"cmd", "set_window_appearance"}, {"args", {{"theme", c.theme}}}}), ok(nullptr));
        EXPECT_TRUE(pump_until([&] {
            return run_js(p.view, "return matchMedia('(prefers-color-scheme: dark)').matches")
                       .value_or(nullptr) == c.dark;
        }));
        std::uint32_t seen = 0;
        // The media query can change before the page is painted again, so the screen is polled on
        // its own. The pixel lies in the middle column of the 360 wide popover, and a failed
        // screenshot gives 0, which is neither background, so it is tried again.
        EXPECT_TRUE(pump_until([&] {
            auto shot = screenshot(1072, 30, 360, 760, "theme-" + std::string(c.dark ? "dark" : "light"));
            seen = shot ? pixel(shot.get(), 180, 400) : 0;
            return seen == (c.dark ? kDark : kLight);
        })) << std::hex
            << seen;
        host.reset();
        pump_for(50ms);
    }
}

// Pixels of another colour than `colour`.
int other_than(GdkPixbuf* pixels, std::uint32_t colour) {
    // Colours are compared exactly, with no tolerance, so 0 means one flat colour all over and a
    // single drawn pixel is enough to fail.
    int n = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(pixels); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(pixels); ++x) n += pixel(pixels, x, y) != colour;
    }
    return n;
}

// What the screen shows of the popover the moment it maps, and of the rows it gains as it grows,
// before GTK or the page has drawn anything there: the window's own background, which is the
// product page's paper in the theme in force (the desktop's while the page has said none).
TEST_F(DesktopAppearance, TheWindowShowsThePaperBeforeAnythingIsDrawn) {
    struct Case {
        std::uint32_t desktop;  // 1 dark, 2 light
        std::optional<std::string> theme;
        std::uint32_t paper;
    };
    constexpr std::uint32_t kLightPaper = 0xfaf6f0, kDarkPaper = 0x1e1a17;
    // The first two cases have no theme, so the paper must follow the desktop. In the last two the
    // theme is the opposite of the desktop's scheme, so the right paper can only have come from
    // the theme.
    const Case cases[] = {{2u, std::nullopt, kLightPaper},
                          {1u, std::nullopt, kDarkPaper},
                          {1u, "light", kLightPaper},
                          {2u, "dark", kDarkPaper}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.desktop) + " " + c.theme.value_or("(none)"));
        FakeDesktop desktop(false, c.desktop);
        host = make();
        Popover& p = page();
        const bool dark = c.paper == kDarkPaper;
        if (c.theme) {
            EXPECT_EQ(call(p, {{"cmd", "set_window_appearance"}, {"args", {{"theme", *c.theme}}}}), ok(nullptr));
        }
        // The first frame is taken as the window maps and cannot be taken again, so the appearance
        // has to be settled before the popover is shown.
        ASSERT_TRUE(pump_until([&] { return is_dark(host->appearance) == dark; }));

        // The rows below `from`, as the screen has them when the window reaches `height`.
        struct Frame {
            int height = 0, from = 0;
            Owned<GdkPixbuf> rows;
        } frame{760, 0, {}};
        // Runs inside the window's event, before the loop goes on to draw. It takes one picture,
        // at the first event that finds the wanted height with `rows` still empty, and returns
        // FALSE so that GTK goes on to handle the event itself.
        auto shoot = +[](GtkWidget* window, GdkEvent*, Frame* f) -> gboolean {
            int x = 0, y = 0, width = 0, height = 0;
            gtk_window_get_position(GTK_WINDOW(window), &x, &y);
            gtk_window_get_size(GTK_WINDOW(window), &width, &height);
            if (!f->rows && height == f->height)
                f->rows = screenshot(x, y + f->from, width, height - f->from, "first-frame");
            return FALSE;
        };
        g_signal_connect(p.window, "map-event", G_CALLBACK(shoot), &frame);
        g_signal_connect(p.window, "configure-event", G_CALLBACK(shoot), &frame);
        surface_popover(*host);
        ASSERT_TRUE(pump_until([&] { return frame.rows != nullptr; })) << "never mapped";
        EXPECT_EQ(other_than(frame.rows.get(), c.paper), 0) << "as it maps";

        // Down to 300, then up to 700: the 400 rows it gains.
        EXPECT_EQ(call(p, {{"cmd", "plugin:window|set_size"}, {"args", {{"width", 360}, {"height", 300}}}}),
                  ok(nullptr));
        ASSERT_TRUE(pump_until([&] {
            int height = 0;
            gtk_window_get_size(GTK_WINDOW(p.window), nullptr, &height);
            return height == 300;
        }));
        pump_for(300ms);  // drawn at that height
        // Emptying `rows` arms the handler again, now for a height of 700. The picture starts at
        // row 300, so it holds the 700 - 300 = 400 new rows and none that were already drawn.
        frame = {700, 300, {}};
        EXPECT_EQ(call(p, {{"cmd", "plugin:window|set_size"}, {"args", {{"width", 360}, {"height", 700}}}}),
                  ok(nullptr));
        ASSERT_TRUE(pump_until([&] { return frame.rows != nullptr; })) << "never grew";
        EXPECT_EQ(other_than(frame.rows.get(), c.paper), 0) << "as it grows";
        // `frame` ends with this turn of the loop, while the window can still send events as the
        // host goes down.
        g_signal_handlers_disconnect_by_data(p.window, &frame);
        host.reset();
        pump_for(50ms);
    }
}

// A show asked for before the page has drawn its first view waits for it; a toggle meanwhile
// takes it back.
TEST_F(DesktopPage, AShowWaitsForThePagesFirstView) {
    struct Case {
        const char* name;
        bool toggled;
    };
    for (const Case& c : {Case{"shown", false}, Case{"toggled back", true}}) {
        SCOPED_TRACE(c.name);
        host = make();
        // Opened directly, because the test needs the window while its page has not yet drawn.
        Popover& p = open_window(*host, kPopoverLabel);
        // Whether the page had drawn when the window mapped; none until it maps.
        std::pair<Popover*, std::optional<bool>> mapped{&p, std::nullopt};
        // Whether the page has drawn must be noted at the very moment of mapping; read later it
        // would be true even for a window shown too early.
        g_signal_connect(p.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, decltype(mapped)* m) -> gboolean {
                             m->second = m->first->drawn;
                             return FALSE;
                         }),
                         &mapped);
        surface_popover(*host);
        EXPECT_FALSE(gtk_widget_get_visible(p.window));
        if (c.toggled) toggle_popover(*host);
        EXPECT_TRUE(pump_until([&] { return p.drawn; })) << "the test page never said it was drawn";
        if (c.toggled) {
            // The page has drawn by now, so a show that was still held back would go ahead in this
            // span.
            pump_for(300ms);
            EXPECT_FALSE(gtk_widget_get_visible(p.window));
        } else {
            EXPECT_TRUE(pump_until([&] { return mapped.second.has_value(); })) << "never shown";
            EXPECT_EQ(mapped.second, true);
        }
        g_signal_handlers_disconnect_by_data(p.window, &mapped);
        host.reset();
        pump_for(50ms);
    }
}

// A page that never says it drew its first view: the show held back for it goes ahead after the
// wait, and from then on the popover is shown at once.
TEST_F(DesktopPage, APageThatNeverSaysItDrewIsShownAfterTheWait) {
    // The test page's script, cut off before the part that reports its first view. It is static
    // because the assets function below uses it without capturing it, and the host may call that
    // function for as long as it lives.
    static const std::string silent = [] {
        std::string js = velnor::testing::read_file(std::filesystem::path(VELNOR_FIXTURES) / "desktop" / "page.js");
        return js.substr(0, js.find("if (window.__velnorWindowLabel"));
    }();
    // If the marker were not in the file, find would return npos and substr would keep the whole
    // script; this stops the test before it runs with a page that does report.
    ASSERT_EQ(silent.find("plugin:window|drawn"), std::string::npos);
    Options options;
    options.assets = [](std::string_view path) -> std::optional<assets::Asset> {
        if (path == "/page.js") return assets::Asset{silent, "text/javascript"};
        return test_assets(path);
    };
    options.web_data_dir = dir / "web";
    options.icon_dir = dir / "icons";
    options.quit = [] {};
    host.reset();
    pump_for(50ms);
    host = make_host(std::move(options));
    Popover& p = page();

    ::testing::internal::CaptureStderr();
    // Taken before the show is asked for, so the measured time cannot come out shorter than the
    // wait itself.
    const auto asked = std::chrono::steady_clock::now();
    surface_popover(*host);
    pump_for(1s);
    EXPECT_FALSE(gtk_widget_get_visible(p.window)) << "shown without waiting for the page";
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(p.window); })) << "never shown";
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 5s);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("web view main-macos: the page has not said that it drew its first view; shown as it is\n"),
              std::string::npos)
        << log;

    hide_popover(p);
    surface_popover(*host);
    // Checked without turning the loop in between: the show has to happen within surface_popover,
    // with no second wait.
    EXPECT_TRUE(gtk_widget_get_visible(p.window)) << "waited again";
}

TEST_F(DesktopAppearance, TheDesktopSchemeIsFollowedLive) {
    FakeDesktop desktop(false, 2u);
    host = make();
    Popover& p = page();
    const char* dark = "return matchMedia('(prefers-color-scheme: dark)').matches";
    EXPECT_EQ(run_js(p.view, dark).value_or(nullptr), false);
    // No call from the page and no new host here: the change of the portal's setting alone has to
    // reach the open page.
    desktop.set_color_scheme(1);
    EXPECT_TRUE(pump_until([&] { return run_js(p.view, dark).value_or(nullptr) == true; }));
    // A theme named by the page overrides the desktop, which still asks for dark at this point.
    EXPECT_EQ(call(p, {{"cmd", "set_window_appearance"}, {"args", {{"theme", "light"}}}}), ok(nullptr));
    EXPECT_TRUE(pump_until([&] { return run_js(p.view, dark).value_or(nullptr) == false; }));
    // Called on the shell directly and not through a page, so the label is free to name a window
    // that does not exist; that must come back as an error.
    EXPECT_EQ(host->shell.set_window_appearance("dark", "ns_window"),
              std::unexpected("window ns_window not found"));
}

}  // namespace
}  // namespace velnor::lib::desktop
