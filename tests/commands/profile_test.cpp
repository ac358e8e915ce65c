#include "commands/profile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "error.hpp"
#include "support/temp.hpp"

namespace velnor::commands {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::vector<std::uint8_t> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::vector<std::uint8_t> png_of_size(std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0xAB);
    std::copy(kSignature.begin(), kSignature.end(), bytes.begin());
    return bytes;
}

class ProfileTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path data_dir = dir / "data";
    ScopedEnv data{"VELNOR_DATA_DIR", data_dir.string()};
    std::filesystem::path prefs = data_dir / "preferences.json";
    std::filesystem::path avatar = data_dir / "avatar.png";
};

TEST_F(ProfileTest, DisplayNameIsTrimmedAndTheEmailKept) {
    EXPECT_EQ(get_display_name().value(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(prefs)) << "reading creates nothing";

    ASSERT_TRUE(set_display_name("  Alice  "));
    EXPECT_EQ(read_file(prefs), "{\n  \"display_name\": \"Alice\"\n}\n");
    EXPECT_EQ(mode_of(prefs), 0600u);
    EXPECT_EQ(get_display_name().value(), "Alice");

    write_file(prefs, "{\"account_email\":\"a@example.com\",\"display_name\":\"Alice\"}");
    for (std::optional<std::string> cleared : {std::optional<std::string>("   "),
                                               std::optional<std::string>("\u3000\u00a0\t\n"), std::optional<std::string>()}) {
        ASSERT_TRUE(set_display_name(cleared));
        EXPECT_EQ(read_file(prefs), "{\n  \"account_email\": \"a@example.com\"\n}\n");
        EXPECT_EQ(get_display_name().value(), std::nullopt);
    }

    std::filesystem::remove(prefs);
    ASSERT_TRUE(set_display_name(std::nullopt));
    EXPECT_EQ(read_file(prefs), "{}\n") << "saved even when nothing changed";
}

TEST_F(ProfileTest, DamagedPreferencesAreReportedNotOverwritten) {
    write_file(prefs, "{\"display_name\": ");
    const std::string prefix = "invalid JSON in " + prefs.string() + ": ";
    auto got = get_display_name();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(prefix)) << got.error();
    auto set = set_display_name("Bob");
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().starts_with(prefix)) << set.error();
    EXPECT_EQ(read_file(prefs), "{\"display_name\": ");
}

TEST_F(ProfileTest, AvatarSizeIsCheckedBeforeTheSignature) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> error;
    };
    std::vector<std::uint8_t> too_large_non_png(kMaxAvatarBytes + 1, 0);
    std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46};
    const Case cases[] = {
        {png_of_size(kMaxAvatarBytes), std::nullopt},
        {png_of_size(kMaxAvatarBytes + 1), "avatar too large (2097153 bytes, max 2097152)"},
        {too_large_non_png, "avatar too large (2097153 bytes, max 2097152)"},
        {kSignature, std::nullopt},
        {std::vector<std::uint8_t>(kSignature.begin(), kSignature.end() - 1), "avatar is not a PNG (bad magic bytes)"},
        {jpeg, "avatar is not a PNG (bad magic bytes)"},
        {{}, "avatar is not a PNG (bad magic bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        std::filesystem::remove_all(data_dir);
        const std::string earlier = "\x89PNG\r\n\x1a\n" "earlier";
        write_file(avatar, earlier);
        auto set = set_avatar(c.bytes);
        if (c.error) {
            ASSERT_FALSE(set);
            EXPECT_EQ(set.error(), *c.error);
            EXPECT_EQ(read_file(avatar), earlier) << "a refused picture leaves the earlier one";
        } else {
            ASSERT_TRUE(set) << set.error();
            EXPECT_EQ(mode_of(avatar), 0600u);
            auto back = get_avatar();
            ASSERT_TRUE(back && *back);
            EXPECT_EQ(**back, c.bytes);
        }
    }
}

TEST_F(ProfileTest, AvatarRoundTripAndClear) {
    EXPECT_EQ(get_avatar().value(), std::nullopt);
    ASSERT_TRUE(clear_avatar()) << "nothing to clear is fine";
    ASSERT_TRUE(set_avatar(png_of_size(64)));
    EXPECT_EQ(get_avatar().value(), png_of_size(64));
    ASSERT_TRUE(clear_avatar());
    EXPECT_FALSE(std::filesystem::exists(avatar));
    EXPECT_EQ(get_avatar().value(), std::nullopt);
}

TEST_F(ProfileTest, AvatarFailuresAnswerTheSystemTextWithoutThePath) {
    std::filesystem::create_directories(avatar / "inside");  // a directory where the picture belongs
    auto got = get_avatar();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error::os_error_text(EISDIR));
    auto cleared = clear_avatar();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), error::os_error_text(EISDIR));

    std::filesystem::remove_all(data_dir);
    write_file(dir / "file", "not a directory");
    ScopedEnv blocked{"VELNOR_DATA_DIR", (dir / "file" / "data").string()};
    auto set = set_avatar(kSignature);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), error::os_error_text(ENOTDIR));
}

}  // namespace
}  // namespace velnor::commands
