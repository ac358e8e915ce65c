/*
 * Turns a request path into one of the files compiled into the program. resolve takes from
 * candidate_keys the names the path may stand for, tries each against the embedded table, and
 * pairs the first hit's bytes with a type chosen from the key that matched. The icon getters skip
 * this search and hand out the first entry of their own tables.
 */
#include "lib/assets.hpp"

#include <cstddef>
#include <string>

// The table generated from the embedded files at build time.
namespace velnor::lib::assets::embedded {
extern const bool kPlaceholder;
extern const std::size_t kUiCount, kTrayCount, kTrayPngCount, kWindowIconCount;
// kUiKeys[i] names the content in kUiBytes[i]; kUiCount bounds both.
extern const std::string_view kUiKeys[], kUiBytes[];
extern const std::string_view kTrayKeys[], kTrayBytes[];
extern const std::string_view kTrayPngKeys[], kTrayPngBytes[];
extern const std::string_view kWindowIconKeys[], kWindowIconBytes[];
}  // namespace velnor::lib::assets::embedded

namespace velnor::lib::assets {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        int hi = -1, lo = -1;
        if (in[i] == '%' && i + 2 < in.size() && (hi = hex_value(in[i + 1])) >= 0 &&
            (lo = hex_value(in[i + 2])) >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            // Skips the two digits just used. Output is not decoded again: "%2541" gives "%41".
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

std::optional<std::string_view> lookup(std::string_view key) {
    for (std::size_t i = 0; i < embedded::kUiCount; ++i)
        if (embedded::kUiKeys[i] == key) return embedded::kUiBytes[i];
    return std::nullopt;
}

}  // namespace

std::vector<std::string> candidate_keys(std::string_view path) {
    // Cut before decoding, so an encoded "%3F" stays part of the name. "/docs/?x=1" gives "docs",
    // "docs.html", "docs/index.html" and "index.html".
    path = path.substr(0, path.find_first_of("?#"));
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string key = percent_decode(path);
    if (key.empty())
        key = "index.html";
    else if (key.starts_with('/'))
        key.erase(0, 1);
    return {key, key + ".html", key + "/index.html", "index.html"};
}

std::string_view mime_for(std::string_view key) {
    struct Type {
        std::string_view suffix, mime;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".svg", "image/svg+xml"}};
    for (const Type& t : kTypes)
        if (key.ends_with(t.suffix)) return t.mime;
    return "application/octet-stream";
}

std::optional<Asset> resolve(std::string_view path) {
    // Since "index.html" is the last candidate, an unknown path gets the entry page; nullopt comes
    // back only when that page is not embedded. The type is a view of a literal, so it outlives
    // key.
    for (const std::string& key : candidate_keys(path))
        if (auto bytes = lookup(key)) return Asset{*bytes, mime_for(key)};
    return std::nullopt;
}

bool is_placeholder() {
    return embedded::kPlaceholder;
}

std::string_view tray_icon_svg() {
    return embedded::kTrayBytes[0];
}

std::string_view tray_icon_symbolic_png() {
    return embedded::kTrayPngBytes[0];
}

std::string_view window_icon_rgba() {
    // Entry 0 is read directly, so the table must not be empty.
    return embedded::kWindowIconBytes[0];
}

}  // namespace velnor::lib::assets
