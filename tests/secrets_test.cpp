/*
 * Checks how vendor keys are stored in, read from and cleared out of a data directory. Cases write
 * key files into a temporary directory and read them back through the store. Some calls take the
 * directory as an argument, while any and put find it through VELNOR_DATA_DIR, so those cases set
 * the variable first. Results are dereferenced directly where success is expected, with an empty
 * optional meaning that no key is stored.
 */
#include "secrets.hpp"

#include <gtest/gtest.h>

#include "support/temp.hpp"

namespace velnor::secrets {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(KeyStore, ReadsKeysTrimmedAndTreatsEmptyAsNone) {
    TempDir tmp;
    struct Case { std::string_view bytes; std::optional<std::string> key; };
    // Trimming covers Unicode spaces: the second case has a no-break space in front and an
    // ideographic space behind. A byte that is not valid UTF-8 does not fail the read but becomes
    // U+FFFD.
    const Case cases[] = {
        {"sk-abc\n", "sk-abc"},
        {"\xC2\xA0 sk-abc\xE3\x80\x80", "sk-abc"},
        {" \n\t", std::nullopt},
        {"", std::nullopt},
        {"sk-\xFF", "sk-\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        write_file(tmp / "secret-codex", c.bytes);
        EXPECT_EQ(*read_key(tmp / "secret-codex"), c.key);
    }
    EXPECT_EQ(*read_key(tmp / "missing"), std::nullopt);
    // A missing file is a success without a key, but a path that cannot be read as a file, here a
    // directory, is an error naming that path.
    auto dir = read_key(tmp.path());
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().path, tmp.path());
}

TEST(KeyStore, VendorFallsBackToTheLegacyKeyAndAnyPrefersCodex) {
    TempDir tmp;
    ScopedEnv data("VELNOR_DATA_DIR", tmp.path().string());
    EXPECT_EQ(*get_at(tmp.path(), Vendor::Codex), std::nullopt);
    EXPECT_EQ(*any(), std::nullopt);

    write_file(tmp / "secret-claude", "claude-key");
    EXPECT_EQ(*any(), "claude-key");
    write_file(tmp / "secret", "legacy-key");
    EXPECT_EQ(*get_at(tmp.path(), Vendor::Codex), "legacy-key");
    EXPECT_EQ(*get_at(tmp.path(), Vendor::Claude), "claude-key");
    EXPECT_EQ(*any(), "legacy-key");  // secret-codex, then secret, then secret-claude
    // A blank file counts as no key, so the search goes on to the legacy one.
    write_file(tmp / "secret-codex", "  \n");
    EXPECT_EQ(*any(), "legacy-key");
    write_file(tmp / "secret-codex", "codex-key");
    EXPECT_EQ(*any(), "codex-key");
}

TEST(KeyStore, PutWritesTheKeyAsGivenAt0600) {
    TempDir tmp;
    ScopedEnv data("VELNOR_DATA_DIR", (tmp / "new-dir").string());
    ASSERT_TRUE(put(Vendor::Claude, " sk-spaced "));
    EXPECT_EQ(read_file(tmp / "new-dir/secret-claude"), " sk-spaced ");
    EXPECT_EQ(testing::mode_of(tmp / "new-dir/secret-claude"), 0600u);
    // Trimming happens on reading: the file keeps both spaces that put was given.
    EXPECT_EQ(*get_at(tmp / "new-dir", Vendor::Claude), "sk-spaced");
}

// The suffix is the last four characters, not bytes: four three-byte characters come back as
// twelve bytes, and a shorter key comes back whole.
TEST(KeyStore, SuffixCountsCharacters) {
    struct Case { std::string_view key, out; };
    for (const Case& c : {Case{"sk-abcdef", "cdef"}, Case{"abc", "abc"}, Case{"", ""},
                          Case{"k\xE5\xAF\x86\xE9\x92\xA5\xE5\xAF\x86\xE9\x92\xA5", "\xE5\xAF\x86\xE9\x92\xA5\xE5\xAF\x86\xE9\x92\xA5"}})
        EXPECT_EQ(suffix(c.key), c.out);
}

TEST(KeyStore, LegacyKeyIsFiledOnlyIntoAnEmptySlotAndThenDeleted) {
    {
        TempDir tmp;
        write_file(tmp / "secret", " legacy\n");
        ASSERT_TRUE(classify_legacy_at(tmp.path(), Vendor::Claude));
        EXPECT_EQ(read_file(tmp / "secret-claude"), "legacy");
        EXPECT_FALSE(fs::exists(tmp / "secret"));
        EXPECT_EQ(*get_at(tmp.path(), Vendor::Codex), std::nullopt);
    }
    {
        TempDir tmp;
        write_file(tmp / "secret", "legacy");
        write_file(tmp / "secret-claude", "mine");
        // The slot is taken, so its key stays, yet the legacy file still goes.
        ASSERT_TRUE(classify_legacy_at(tmp.path(), Vendor::Claude));
        EXPECT_EQ(read_file(tmp / "secret-claude"), "mine");
        EXPECT_FALSE(fs::exists(tmp / "secret"));
    }
    {
        TempDir tmp;
        ASSERT_TRUE(classify_legacy_at(tmp.path(), Vendor::Codex));
        EXPECT_FALSE(fs::exists(tmp / "secret-codex"));
    }
}

}  // namespace
}  // namespace velnor::secrets
