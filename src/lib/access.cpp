/*
 * Holds the allow rules for calls coming from a page, as separate checks that keep no state. One
 * looks at where the call comes from, one at the name of the built-in command, and two at the
 * arguments of single commands. Refusals come back as finished error text. The lists name what is
 * permitted, so a new command or URL scheme is refused until it is added.
 */
#include "lib/access.hpp"

#include <algorithm>
#include <cmath>

#include "lib/assets.hpp"
#include "lib/command_table.hpp"

namespace velnor::lib::access {
namespace {

// The built-in commands the page uses; every other one is refused.
constexpr std::string_view kAllowed[] = {
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:window|current_monitor",
    "plugin:window|set_size",
    "plugin:window|drawn",
    "plugin:opener|open_url",
    "plugin:updater|check",
    "plugin:updater|download_and_install",
    "plugin:process|restart",
};

// Each a pattern over the whole address whose only wildcard is a final "*".
constexpr std::string_view kOpenUrlScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

constexpr std::string_view kSetSize = "plugin:window|set_size";
constexpr double kMaxSide = 10000;

// Only letters of the address are lowered, so `scheme` must be given in lower case. The size test
// comes first to keep the index of the colon in range.
bool is_scheme(std::string_view uri, std::string_view scheme) {
    if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') return false;
    return std::ranges::equal(uri.substr(0, scheme.size()), scheme,
                              [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

std::expected<double, std::string> read_side(const util::json::ordered_json& args, std::string_view key) {
    // Arguments that are not an object are reported as a missing key.
    const util::json::ordered_json* v = args.is_object() ? util::json::find(args, key) : nullptr;
    if (!v) return std::unexpected(table::missing_key(kSetSize, key));
    if (!v->is_number())
        return std::unexpected(table::arg_error(kSetSize, key, table::wrong_type(*v, "a number")));
    double side = v->get<double>();
    // NaN needs the isfinite test, since both comparisons are false for it. 10000 itself passes, 0
    // does not.
    if (!std::isfinite(side) || side <= 0 || side > kMaxSide)
        return std::unexpected(
            table::arg_error(kSetSize, key, "expected a finite number above 0 and at most 10000"));
    return side;
}

}  // namespace

bool is_local(std::string_view main_frame_uri, std::string_view window_label) {
    return is_scheme(main_frame_uri, assets::kScheme) &&
           std::ranges::find(kWindows, window_label) != std::end(kWindows);
}

std::expected<void, std::string> check_builtin(std::string_view name) {
    if (std::ranges::find(kAllowed, name) != std::end(kAllowed)) return {};
    return std::unexpected("Command " + std::string(name) + " not allowed by ACL");
}

std::expected<void, std::string> check_open_url(std::string_view url) {
    for (std::string_view pattern : kOpenUrlScope)
        if (url.starts_with(pattern.substr(0, pattern.size() - 1))) return {};
    return std::unexpected("Not allowed to open url " + std::string(url));
}

// Width is read first, so when both sides are bad only the width is reported.
std::expected<Size, std::string> parse_set_size(const util::json::ordered_json& args) {
    auto width = read_side(args, "width");
    if (!width) return std::unexpected(width.error());
    auto height = read_side(args, "height");
    if (!height) return std::unexpected(height.error());
    return Size{*width, *height};
}

}  // namespace velnor::lib::access
