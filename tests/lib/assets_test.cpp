/*
 * Tests how a request path becomes a file of the embedded UI. candidate_keys turns the path into
 * an ordered list of keys, resolve delivers the matching file with its bytes and type, and unknown
 * paths end at the entry page. Expected contents are read from the source directories named by
 * build macros, so the embedded copy is compared with the real files. The icons are checked the
 * same way, apart from the window icon, whose pixels are sampled.
 */
#include "lib/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "build_config.hpp"
#include "support/temp.hpp"

namespace velnor::lib::assets {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

TEST(Assets, RequestPathsNameKeysInFallbackOrder) {
    struct Case {
        std::string_view path;
        std::string first;
    };
    // The query or fragment is cut before the trailing slash is dropped, so /docs#/ gives docs.
    // Percent escapes are decoded last and once: /%2F keeps its slash as the key, /100%25 becomes
    // 100%, and malformed escapes such as %zz stay as written.
    const Case cases[] = {
        {"", "index.html"},
        {"/", "index.html"},
        {"/index.html", "index.html"},
        {"/assets/app.js?v=1#top", "assets/app.js"},
        {"/docs/", "docs"},
        {"/docs#/", "docs"},
        {"/a%20b%2Fc.css", "a b/c.css"},
        {"/%E4%B8%AD.svg", "\xE4\xB8\xAD.svg"},
        {"/100%25", "100%"},
        {"/bad%zz%4", "bad%zz%4"},
        {"/%2F", "/"},
        {"//", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // For /docs/ this gives docs, docs.html, docs/index.html and index.html. Duplicates are
        // not removed, so / has index.html at both ends of its list.
        std::vector<std::string> want{c.first, c.first + ".html", c.first + "/index.html", "index.html"};
        EXPECT_EQ(candidate_keys(c.path), want);
    }
}

// Every file of the embedded directory is served byte for byte under its path, typed by its kind.
TEST(Assets, ServesEveryEmbeddedFileWithItsType) {
    const fs::path root = VELNOR_UI_ROOT;
    EXPECT_EQ(is_placeholder(), VELNOR_UI_PLACEHOLDER == 1);
    int served = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string key = "/" + entry.path().lexically_relative(root).generic_string();
        SCOPED_TRACE(key);
        auto asset = resolve(key);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->bytes, read_file(entry.path()));
        std::string ext = key.substr(key.rfind('.'));
        std::string_view want = ext == ".html"  ? "text/html"
                                : ext == ".js"  ? "text/javascript"
                                : ext == ".css" ? "text/css"
                                : ext == ".svg" ? "image/svg+xml"
                                                : "application/octet-stream";
        EXPECT_EQ(asset->mime, want);
        ++served;
    }
    // Without this an empty directory would let the test pass with nothing compared.
    EXPECT_GT(served, 0);
}

TEST(Assets, TypesAFileByItsLastExtension) {
    struct Case {
        std::string_view key, mime;
    };
    // Only the part after the last dot counts, so a.css.map is not a style sheet, and a key
    // without a dot gets the general binary type even if it reads html.
    for (const Case& c : {Case{"index.html", "text/html"}, Case{"assets/x.html.js", "text/javascript"},
                          Case{"a.css.map", "application/octet-stream"}, Case{"a.svg.html", "text/html"},
                          Case{"style.css", "text/css"}, Case{"html", "application/octet-stream"}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(mime_for(c.key), c.mime);
    }
}

TEST(Assets, UnknownPathsFallBackToTheEntryPage) {
    const std::string entry = read_file(fs::path(VELNOR_UI_ROOT) / "index.html");
    // /index is found through its .html candidate, the others through the final fallback. The
    // escaped dots decode to a key that names no embedded file, so they lead to the entry page as
    // well.
    for (std::string_view path :
         {"/", "", "/settings", "/settings/", "/no/such/file.js", "/index", "/%2e%2e/etc/passwd"}) {
        SCOPED_TRACE(path);
        auto asset = resolve(path);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->bytes, entry);
        // The type follows the file that was found, not the one requested: /no/such/file.js is
        // still answered as HTML.
        EXPECT_EQ(asset->mime, "text/html");
    }
}

TEST(Assets, PlaceholderNamesTheApplicationAndItsVersion) {
    if (!is_placeholder()) GTEST_SKIP() << "the built UI is embedded";
    // This view outlives the object returned by resolve, so bytes has to refer to lasting storage
    // and not to memory owned by that object.
    std::string_view page = resolve("/")->bytes;
    EXPECT_NE(page.find("<title>Velnor</title>"), page.npos);
    EXPECT_NE(page.find("v" + std::string(build_config::kVersion)), page.npos);
    EXPECT_EQ(resolve("/placeholder.css")->mime, "text/css");
}

TEST(Assets, IconsAreTheApplicationsOwn) {
    EXPECT_EQ(tray_icon_svg(), read_file(fs::path(VELNOR_APP_DIR) / "icons/velnor-tray-symbolic.svg"));
    EXPECT_EQ(tray_icon_symbolic_png(),
              read_file(fs::path(VELNOR_APP_DIR) / "icons/velnor-tray-symbolic.symbolic.png"));
    std::string_view rgba = window_icon_rgba();
    ASSERT_EQ(rgba.size(), std::size_t(kWindowIconSize * kWindowIconSize * 4));
    auto alpha = [&](int x, int y) {
        // Pixels are stored row by row in four bytes with alpha last, so (16, 4) is read at (4 *
        // kWindowIconSize + 16) * 4 + 3. The cast matters where char is signed, since 255 would
        // otherwise read as -1.
        return static_cast<unsigned char>(rgba[(y * kWindowIconSize + x) * 4 + 3]);
    };
    EXPECT_EQ(alpha(0, 0), 0);  // transparent outside the rounded square
    EXPECT_EQ(alpha(16, 4), 255);
}

}  // namespace
}  // namespace velnor::lib::assets
