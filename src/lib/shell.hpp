#pragma once
// The seam between the command surface and the shell that hosts it (the desktop application
// or the headless command host).
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "events.hpp"
#include "util/json.hpp"

namespace velnor::lib {

using util::json::ordered_json;

// The popover window's label; the only window the application creates.
inline constexpr std::string_view kPopoverLabel = "main-macos";

// What the command surface needs of its shell. A shell sets every member.
struct Shell {
    // Where events to the user interface go. Callable from any thread; never blocks.
    events::SinkHandle events;
    // Ends the application: the exit path runs on the command thread once the command in
    // progress has been answered, and no command is dispatched after it.
    std::function<void()> exit;
    // Ends the application as `exit` does, then starts it again.
    std::function<void()> request_restart;
    // Shows the popover where the user last had it; nothing when there is no window.
    std::function<void()> surface_popover;
    // Gives the window labelled `window` the light ("light") or the dark ("dark") appearance; any
    // other theme follows the system. Fails with the text for the user when there is no such window.
    std::function<std::expected<void, std::string>(std::string_view theme, std::string_view window)>
        set_window_appearance;
};

// What a command answers: its result as JSON, or the error text.
using Answer = std::expected<ordered_json, std::string>;

// One call of an application command, as the shell's command bridge delivers it.
struct Call {
    std::string name;     // compared exactly
    ordered_json args;    // an object; keys the command does not declare are ignored
    std::string window;   // the label of the calling web view's window
    std::function<void(Answer)> reply;  // called exactly once, from any thread
};

}  // namespace velnor::lib
