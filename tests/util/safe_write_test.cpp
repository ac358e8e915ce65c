/*
 * Checks on real temporary directories how write_backup picks a free file name, what it does when
 * that name is taken midway, and what remains when the content cannot be made. The content comes
 * from a callback that is given the candidate path, so a test can derive text from the name, plant
 * a rival file or fail.
 */
#include "util/safe_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

TEST(WriteBackup, TakesTheNextFreeSuffixAndKeepsEarlierBackups) {
    testing::TempDir dir;
    // Neither directory level exists yet, so the first call has to create both.
    fs::path backups = dir / "nested" / "auth-backups";
    std::vector<fs::path> written;
    for (int i = 0; i < 3; ++i) {
        auto path = util::safe_write::write_backup(
            backups, "auth-backup-20260102_030405",
            [&](const fs::path& p) -> std::expected<std::string, error::Error> { return p.filename().native(); });
        ASSERT_TRUE(path) << path.error().display();
        written.push_back(*path);
    }
    EXPECT_EQ(written[0], backups / "auth-backup-20260102_030405.json");
    EXPECT_EQ(written[1], backups / "auth-backup-20260102_030405-1.json");
    EXPECT_EQ(written[2], backups / "auth-backup-20260102_030405-2.json");
    for (const fs::path& p : written) {
        // The callback returned the name it was given, so this shows that the content was made for
        // the final, suffixed name.
        EXPECT_EQ(testing::read_file(p), p.filename().native());
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Exactly three entries means that no temporary file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(backups), fs::directory_iterator()), 3);
}

TEST(WriteBackup, ABackupThatAppearsMeanwhileIsNeverReplaced) {
    testing::TempDir dir;
    // Counts the callback's calls: the first plants the rival file, and the second, made for the
    // -1 name, leaves the directory alone.
    int asked = 0;
    auto path = util::safe_write::write_backup(
        dir.path(), "auth-backup-x", [&](const fs::path& p) -> std::expected<std::string, error::Error> {
            // Another writer takes the name between the check and the rename.
            if (asked++ == 0) testing::write_file(p, "the racer's");
            return "mine";
        });
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, dir / "auth-backup-x-1.json");
    EXPECT_EQ(testing::read_file(dir / "auth-backup-x.json"), "the racer's");
    EXPECT_EQ(testing::read_file(*path), "mine");
}

TEST(WriteBackup, AContentFailureWritesNothing) {
    testing::TempDir dir;
    auto path = util::safe_write::write_backup(dir.path(), "x", [](const fs::path& p) -> std::expected<std::string, error::Error> {
        return std::unexpected(error::Error::json(p, "bad"));
    });
    ASSERT_FALSE(path);
    // The error carries the candidate path, which shows that the name was chosen before the
    // content was requested.
    EXPECT_EQ(path.error(), error::Error::json(dir / "x.json", "bad"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace velnor
