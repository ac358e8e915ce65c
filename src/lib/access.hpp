#pragma once
// Who may call what: the bridge's rules for pages and the shell's built-in commands.
#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velnor::lib::access {

inline constexpr std::string_view kWindows[] = {"main-macos", "main-windows"};

// A page may use the bridge at all only when its main frame is on the app scheme and its window is
// one of kWindows (exact).
bool is_local(std::string_view main_frame_uri, std::string_view window_label);

// For a built-in ("plugin:…") command: allowed, or "Command {name} not allowed by ACL".
std::expected<void, std::string> check_builtin(std::string_view name);

// The URL opener's scope: allowed, or "Not allowed to open url {url}".
std::expected<void, std::string> check_open_url(std::string_view url);

// plugin:window|set_size's argument {width, height} (logical) or an argument error text.
struct Size {
    double width, height;
};
std::expected<Size, std::string> parse_set_size(const util::json::ordered_json& args);

}  // namespace velnor::lib::access
