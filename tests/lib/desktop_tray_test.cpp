#include "lib/desktop_tray.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/desktop_page.hpp"

namespace velnor::lib::desktop {
namespace {

class DesktopTray : public DesktopPage {};

std::vector<std::string> labels(const std::vector<FakeDesktop::MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& entry : menu) out.push_back(entry.label);
    return out;
}

int id_of(const std::vector<FakeDesktop::MenuEntry>& menu, std::string_view label) {
    for (const auto& entry : menu) {
        if (entry.label == label) return entry.id;
    }
    ADD_FAILURE() << "no menu entry " << label;
    return -1;
}

TEST_F(DesktopTray, TitleAndMenuInEitherLanguage) {
    struct Case {
        bool chinese;
        std::string title;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {false, "Velnor", {"Open Velnor", "Toggle Codex", "Toggle Claude Code", "", "Quit"}},
        {true, "小岑沐", {"打开 Velnor", "切换 Codex", "切换 Claude Code", "", "退出"}},
    };
    FakeDesktop desktop(true, std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::size_t before = desktop.items();
        ::testing::internal::CaptureStderr();
        auto tray = make_tray(*host, c.chinese);
        ASSERT_TRUE(tray.has_value()) << tray.error();
        auto item = desktop.wait_item(before);
        ASSERT_TRUE(item.has_value()) << "the indicator never registered";
        pump_for(200ms);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a host is registered";
        EXPECT_EQ(desktop.item_text(*item, "Title"), c.title);
        EXPECT_EQ(desktop.item_text(*item, "IconAccessibleDesc"), c.title);
        EXPECT_EQ(desktop.item_text(*item, "Id"), "main-tray");
        auto icon = desktop.item_text(*item, "IconName");
        auto theme_path = desktop.item_text(*item, "IconThemePath");
        ASSERT_TRUE(icon && theme_path);
        EXPECT_EQ(*icon, "velnor-tray-symbolic");
        EXPECT_EQ(testing::read_file(std::filesystem::path(*theme_path) / (*icon + ".svg")),
                  assets::tray_icon_svg());
        EXPECT_EQ(labels(desktop.menu(*item)), c.labels);
        tray->reset();
        pump_for(200ms);
    }
}

// The menu's server comes onto the bus when a thread of GLib's has fetched it the bus: on a busy
// machine, after the item was announced. A host that reads the menu when told it changed gets it.
TEST_F(DesktopTray, TheMenuReachesAHostThatAskedBeforeItWasOnTheBus) {
    FakeDesktop desktop(true, std::nullopt);
    // Static: the threads may outlive a test that stops early.
    static std::atomic<int> done;
    done = 0;
    constexpr int kBusy = 16;
    for (int i = 0; i < kBusy; ++i) {
        Owned<GTask> task = adopt(g_task_new(nullptr, nullptr, nullptr, nullptr));
        g_task_run_in_thread(task.get(), [](GTask*, gpointer, gpointer, GCancellable*) {
            g_usleep(G_USEC_PER_SEC);
            ++done;
        });
    }
    auto tray = make_tray(*host, false);
    ASSERT_TRUE(tray.has_value()) << tray.error();
    auto item = desktop.wait_item();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(labels(desktop.menu(*item)), (std::vector<std::string>{"Open Velnor", "Toggle Codex",
                                                                     "Toggle Claude Code", "", "Quit"}));
    EXPECT_TRUE(pump_until([&] { return done == kBusy; }));
}

TEST_F(DesktopTray, ItemsOpenThePopoverAskThePageAndQuit) {
    FakeDesktop desktop(true, std::nullopt);
    Popover& p = page();
    EXPECT_EQ(call(p, {{"cmd", "plugin:event|listen"}, {"args", {{"event", "tray_toggle_codex"}}}}),
              ok(nullptr));
    EXPECT_EQ(call(p, {{"cmd", "plugin:event|listen"}, {"args", {{"event", "tray_toggle_claude"}}}}),
              ok(nullptr));
    auto tray = make_tray(*host, false);
    ASSERT_TRUE(tray.has_value()) << tray.error();
    host->tray = std::move(*tray);
    auto item = desktop.wait_item();
    ASSERT_TRUE(item.has_value());
    const auto menu = desktop.menu(*item);
    GtkWindow* window = GTK_WINDOW(p.window);
    auto at = [&] {
        int x = -1, y = -1;
        gtk_window_get_position(window, &x, &y);
        return std::pair(x, y);
    };

    // A toggle shows the popover where it is, then the page hears of it.
    gtk_window_move(window, 100, 120);
    desktop.click(*item, id_of(menu, "Toggle Codex"));
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(p.window); }));
    EXPECT_EQ(at(), std::pair(100, 120));
    const Json codex = Json::array({Json::array({"tray_toggle_codex", nullptr})});
    EXPECT_TRUE(pump_until([&] { return js(p.view, "return window.events") == codex; }))
        << js(p.view, "return window.events");
    desktop.click(*item, id_of(menu, "Toggle Claude Code"));
    EXPECT_TRUE(pump_until([&] { return js(p.view, "return window.events").size() == 2; }));
    EXPECT_EQ(js(p.view, "return window.events")[1], Json::array({"tray_toggle_claude", nullptr}));

    // The first entry stands in for the left click: shown, it hides; hidden, it surfaces.
    desktop.click(*item, id_of(menu, "Open Velnor"));
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(p.window); }));
    desktop.click(*item, id_of(menu, "Open Velnor"));
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(p.window); }));
    EXPECT_TRUE(pump_until([&] { return at() == std::pair(1072, 30); })) << at().first << "," << at().second;

    EXPECT_EQ(quits, 0);
    desktop.click(*item, id_of(menu, "Quit"));
    EXPECT_TRUE(pump_until([&] { return quits == 1; }));
}

// A host's left click toggles the popover under the click's point; surfacing goes back there
// while that place is on a screen.
TEST_F(DesktopTray, ALeftClickTogglesThePopoverUnderTheIconAndSurfacingReturnsThere) {
    FakeDesktop desktop(true, std::nullopt);
    Popover& p = page();
    auto tray = make_tray(*host, false);
    ASSERT_TRUE(tray.has_value()) << tray.error();
    host->tray = std::move(*tray);
    auto item = desktop.wait_item();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(desktop.item_flag(*item, "ItemIsMenu"), false);
    EXPECT_EQ(desktop.item_text(*item, "Menu"), "/MenuBar");
    auto at = [&] {
        int x = -1, y = -1;
        gtk_window_get_position(GTK_WINDOW(p.window), &x, &y);
        return std::pair(x, y);
    };
    struct Case {
        int x, y;                       // the click
        std::pair<int, int> shown;      // where it shows the popover
        std::pair<int, int> surfaced;   // where surfacing shows it after that
    };
    const Case cases[] = {
        {1425, 13, {1077, 31}, {1077, 31}},
        {700, 13, {352, 31}, {352, 31}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        // Hidden as a person sees it: the focus it loses is taken in before the next click, else
        // that late focus-out would hide the popover the click has just shown.
        gtk_widget_hide(p.window);
        gdk_display_sync(gtk_widget_get_display(p.window));
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        desktop.activate(*item, c.x, c.y);
        EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(p.window) && at() == c.shown; }))
            << at().first << "," << at().second;
        desktop.activate(*item, c.x, c.y);
        EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(p.window); })) << "a second click hides it";
        surface_popover(*host);
        EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(p.window) && at() == c.surfaced; }))
            << at().first << "," << at().second;
    }
}

TEST_F(DesktopTray, WithoutAHostItSaysHowToOpenThePopover) {
    constexpr std::string_view kSaid =
        "tray: no status-notifier host; launch velnor again to open the popover\n";
    ::testing::internal::CaptureStderr();
    auto tray = make_tray(*host, false);
    ASSERT_TRUE(tray.has_value()) << tray.error();
    // Said once the bus has answered, which a loaded machine can take seconds to do; then nothing
    // more.
    EXPECT_TRUE(
        pump_until([&] { return testing::captured_stderr_so_far().find(kSaid) != std::string::npos; }));
    pump_for(1500ms);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kSaid);
}

}  // namespace
}  // namespace velnor::lib::desktop
