#pragma once
// The embedded UI files and the app scheme's rules.
#include <optional>
#include <string_view>

namespace velnor::lib::assets {

inline constexpr std::string_view kScheme = "velnor";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' blob: data:; object-src 'none'; base-uri 'none'; frame-ancestors "
    "'none'";

struct Asset {
    std::string_view bytes;
    std::string_view mime;
};

// The page for a request path of the scheme (query, fragment, trailing "/" dropped; percent-decoded;
// fallback chain); nullopt is 404.
std::optional<Asset> resolve(std::string_view path);

// Whether the embedded files are the built UI or the placeholder page.
bool is_placeholder();

}  // namespace velnor::lib::assets
