#pragma once
// Test support: a real desktop on the test display — Xfce's window manager and a panel along the
// top whose status tray hosts status-notifier items — with settings in a directory of its own,
// driven as a person would with xdotool.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/temp.hpp"
#include "util/process.hpp"

namespace velnor::testing::desktop {

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

class XfceDesktop {
  public:
    static constexpr int kPanelHeight = 27;  // the panel's 26 px and its border: the work area's top

    // Starts the settings daemon, the window manager and the panel, in this environment with these
    // variables added; ready() says whether the panel's tray took the status-notifier watcher's
    // name in time.
    explicit XfceDesktop(const std::map<std::string, std::string>& extra_env = {});
    ~XfceDesktop();
    XfceDesktop(const XfceDesktop&) = delete;
    XfceDesktop& operator=(const XfceDesktop&) = delete;

    bool ready() const { return ready_; }
    // The items the panel's watcher holds, as "sender/path".
    std::vector<std::string> items();
    // The middle of the tray's last icon as the panel draws it, once there is one.
    std::optional<Point> icon();

  private:
    TempDir dir_;
    std::vector<util::process::Child> children_;  // in the order they were started
    bool ready_ = false;
};

// Runs xdotool with these arguments to its end; false when it failed.
bool xdotool(const std::vector<std::string>& args);

// Whether the X keyboard focus is in the window (on it or on a window inside it).
bool has_focus(const XWindow& window);

// Rows of the rectangle in which every pixel is black: parts of a window nothing has drawn.
int black_rows(GdkPixbuf* pixels);

}  // namespace velnor::testing::desktop
