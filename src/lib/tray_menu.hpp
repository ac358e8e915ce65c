#pragma once
// The tray's menu and title, in the language chosen once at start. The desktop shell builds its
// native menu from this list; every entry is enabled and has no shortcut.
#include <span>
#include <string_view>

namespace velnor::lib::tray_menu {

// A host that only ever shows the menu gets no left click: the first entry stands in for it.
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kToggleCodex = "toggle_codex";
inline constexpr std::string_view kToggleClaude = "toggle_claude";
inline constexpr std::string_view kQuit = "quit";

struct Entry {
    std::string_view id;     // empty for the separator
    std::string_view label;  // empty for the separator
};

// The entries in menu order.
std::span<const Entry> entries(bool chinese);

// The tray's title and icon description.
std::string_view title(bool chinese);

}  // namespace velnor::lib::tray_menu
