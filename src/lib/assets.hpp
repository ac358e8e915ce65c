#pragma once
// The embedded UI files and the app scheme's rules.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::lib::assets {

inline constexpr std::string_view kScheme = "velnor";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' blob: data:; object-src 'none'; base-uri 'none'; frame-ancestors "
    "'none'";

struct Asset {
    std::string_view bytes;
    std::string_view mime;
};

// The keys a request path of the scheme may name, in the order they are tried: query, fragment
// and one trailing "/" dropped, percent-decoded, the leading "/" dropped (empty: "index.html"),
// then that key + ".html", + "/index.html", and "index.html".
std::vector<std::string> candidate_keys(std::string_view path);

// The content type of an embedded file, by its name's last extension; unknown ones are
// application/octet-stream.
std::string_view mime_for(std::string_view key);

// The page for a request path of the scheme (query, fragment, trailing "/" dropped; percent-decoded;
// fallback chain); nullopt is 404.
std::optional<Asset> resolve(std::string_view path);

// Whether the embedded files are the built UI or the placeholder page.
bool is_placeholder();

// The tray's figure-eight as a symbolic SVG (panels recolour it).
std::string_view tray_icon_svg();
// The same figure as GTK's symbolic PNG (64 x 64), for systems whose image loaders lack SVG.
std::string_view tray_icon_symbolic_png();

// The default window icon: 32 x 32 straight RGBA, rows top to bottom (4,096 bytes).
inline constexpr int kWindowIconSize = 32;
std::string_view window_icon_rgba();

}  // namespace velnor::lib::assets
