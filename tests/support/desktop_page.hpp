#pragma once
// Test support: a desktop shell of this process serving the test pages of tests/fixtures/desktop,
// with a data directory and a home of its own.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "lib/desktop.hpp"
#include "support/desktop_session.hpp"
#include "support/temp.hpp"

namespace velnor::lib::desktop {

using namespace velnor::testing::desktop;
using velnor::testing::ScopedEnv;
using velnor::testing::TempDir;

// The test pages, read once: the scheme serves their bytes in place for the life of the process.
inline std::optional<assets::Asset> test_assets(std::string_view path) {
    static const std::map<std::string, std::pair<std::string, std::string_view>, std::less<>> pages = [] {
        std::map<std::string, std::pair<std::string, std::string_view>, std::less<>> out;
        const std::filesystem::path dir = std::filesystem::path(VELNOR_FIXTURES) / "desktop";
        out["/index.html"] = {velnor::testing::read_file(dir / "index.html"), "text/html"};
        out["/page.js"] = {velnor::testing::read_file(dir / "page.js"), "text/javascript"};
        out["/page.css"] = {velnor::testing::read_file(dir / "page.css"), "text/css"};
        return out;
    }();
    auto page = pages.find(path.empty() || path == "/" ? std::string_view("/index.html") : path);
    if (page == pages.end()) return std::nullopt;
    return assets::Asset{page->second.first, page->second.second};
}

inline constexpr const char* kPost =
    "return await window.webkit.messageHandlers.velnor.postMessage(JSON.parse(arg))";

// Answers compare by content: the page's objects need not keep the order of their members.
using Json = nlohmann::json;
inline Json ok(Json result) {
    return {{"ok", true}, {"result", std::move(result)}};
}
inline Json fail(std::string error) {
    return {{"ok", false}, {"error", std::move(error)}};
}
inline Json js(WebKitWebView* view, std::string_view body, std::string_view arg = "") {
    auto value = run_js(view, body, arg);
    EXPECT_TRUE(value.has_value()) << body << ": " << value.error();
    return value ? Json(*value) : Json();
}

class DesktopPage : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv data{"VELNOR_DATA_DIR", (dir / "data").string()};
    ScopedEnv home{"VELNOR_TEST_HOME", (dir / "home").string()};
    platform::updater::Settings updater;  // the shell's updates: none unless a check sets them
    int quits = 0;
    std::size_t owed_at_quit = 0;  // answers not yet on their way when the shell asked to quit
    std::shared_ptr<Host> host = make();

    std::shared_ptr<Host> make() {
        Options options;
        options.assets = test_assets;
        options.web_data_dir = dir / "web";
        options.icon_dir = dir / "icons";
        options.updater = updater;
        options.quit = [this] {
            ++quits;
            owed_at_quit = host->pending.size();
        };
        return make_host(std::move(options));
    }

    void TearDown() override {
        host.reset();
        pump_for(50ms);
    }

    // A window of `label` with its page loaded.
    Popover& page(std::string_view label = kPopoverLabel) {
        Popover& p = open_window(*host, label);
        EXPECT_TRUE(pump_until([&] {
            if (webkit_web_view_is_loading(p.view)) return false;
            auto ready = run_js(p.view, "return Array.isArray(window.events)");
            return ready && *ready == true;
        })) << "the test page did not load";
        return p;
    }

    static Json call(Popover& p, const ordered_json& message) { return js(p.view, kPost, message.dump()); }
};

}  // namespace velnor::lib::desktop
