/*
 * Drives the image skill's install, ownership check, uninstall and legacy removal against
 * throwaway home directories, then compares the files, modes and log text left behind. Skill works
 * out where the two files belong, install_logged runs the command and returns what it wrote to
 * stderr, and refusal_line builds the line expected when something foreign is in the way.
 * Ownership rests on kMarker: a file that carries it may be replaced or deleted, while other
 * content must survive byte for byte. The table tests make a new home for each case, so no case
 * sees another's files.
 */
#include "imagetool.hpp"

#include <gtest/gtest.h>

#include "commands/image_skill.hpp"
#include "support/temp.hpp"

namespace velnor::imagetool {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Carries no marker, so the ownership check must treat a file with this text as the user's.
const std::string kForeign = "# my own notes\n";

// Only computes paths and creates nothing on disk. dir has to stay declared before skill and
// program, because their initializers read it and members are initialized in declaration order.
struct Skill {
    fs::path dir, skill, program;
    explicit Skill(const fs::path& root, std::string_view name = kSkillName)
        : dir(root / "skills" / name), skill(dir / kSkillFile), program(dir / kProgramFile) {}
};

// What `commands::install_image_skill` logged.
std::string install_logged(const fs::path& home) {
    ::testing::internal::CaptureStderr();
    // The outcome reaches the tests only as stderr text, so an empty string stands for a
    // successful, silent install.
    commands::install_image_skill(home);
    return ::testing::internal::GetCapturedStderr();
}

// Callers compare the whole captured text with this, so a second log line or a different path
// fails the test too.
std::string refusal_line(const fs::path& path) {
    return "image skill not installed (non-fatal): io error on " + path.string() + ": " + std::string(kRefusal) + "\n";
}

TEST(ImageSkillInstall, FreshHomeGetsBothFilesWithTheirModes) {
    TempDir home;
    Skill s(home.path());
    EXPECT_EQ(install_logged(home.path()), "");
    EXPECT_EQ(testing::mode_of(s.program), 0755u);
    EXPECT_EQ(testing::mode_of(s.skill), 0600u);
    EXPECT_EQ(testing::mode_of(s.dir), 0700u);

    std::string program = read_file(s.program);
    EXPECT_TRUE(program.starts_with("#!/usr/bin/env python3\n# "));
    EXPECT_NE(program.substr(0, program.find('\n', 24)).find(kMarker), std::string::npos) << "marker on line 2";
    EXPECT_NE(program.find("TOOL = \"codex\"\n"), std::string::npos);
    EXPECT_EQ(program.find("{{"), std::string::npos);

    std::string skill = read_file(s.skill);
    EXPECT_TRUE(skill.starts_with("---\nname: velnor-image-api\ndescription: "));
    EXPECT_NE(skill.find("---\n<!-- " + std::string(kMarker)), std::string::npos);
    EXPECT_EQ(skill.find("{{"), std::string::npos);
    const std::string call = "python3 " + s.program.string() + " \"";
    std::size_t first = skill.find(call);
    ASSERT_NE(first, std::string::npos);
    // Searching from one past the first hit proves a second, separate occurrence.
    EXPECT_NE(skill.find(call, first + 1), std::string::npos) << "both command examples";

    // Installing over the system's own files replaces them.
    write_file(s.program, "#!/bin/sh\n# " + std::string(kMarker) + "\n");
    EXPECT_EQ(install_logged(home.path()), "");
    EXPECT_EQ(read_file(s.program), program_text());
}

TEST(ImageSkillInstall, PathIsShellQuotedInTheCommandExamples) {
    struct Case { std::string dir, shown; };
    // A path of plain characters is shown bare, and one with a space, quote or dollar sign is
    // single-quoted. A quote inside closes the string, adds an escaped quote and reopens it, so
    // it's becomes 'it'\''s'.
    const Case cases[] = {
        {"plain-dir_1.2", "/plain-dir_1.2/skills/velnor-image-api/velnor_image.py"},
        {"with space", "'/with space/skills/velnor-image-api/velnor_image.py'"},
        {"it's", "'/it'\\''s/skills/velnor-image-api/velnor_image.py'"},
        {"$(touch x)", "'/$(touch x)/skills/velnor-image-api/velnor_image.py'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        TempDir home;
        const fs::path root = home / c.dir;
        std::string skill = skill_text(root / "skills" / kSkillName / kProgramFile);
        // The temp directory's own path is plain, so it joins the quoted text unchanged.
        std::string shown = c.shown;
        // A quoted expectation takes the temp path after its opening quote, a bare one at the very
        // start. With /tmp/t, '/with space/...' becomes '/tmp/t/with space/...'.
        shown.insert(shown.front() == '\'' ? 1 : 0, home.path().string());
        EXPECT_NE(skill.find("python3 " + shown + " \""), std::string::npos) << skill;
    }
}

TEST(ImageSkillInstall, RefusesForeignOrUnreadableFilesAndWritesNothing) {
    struct Case {
        const char* name;
        bool skill_foreign, skill_is_dir, program_foreign;
        // Selects the path that the refusal line must name.
        bool refuses_skill;  // else refuses the program
    };
    // In the last case the description is ours and could be replaced, yet it must keep its old
    // text, so both files have to be checked before either is written.
    const Case cases[] = {
        {"foreign description", true, false, false, true},
        {"description is a directory", false, true, false, true},
        {"foreign program beside ours", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        Skill s(home.path());
        // Differs from the real skill text, so an overwrite of our own description would show up
        // in the comparison below.
        const std::string ours = "<!-- " + std::string(kMarker) + " -->\n";
        if (c.skill_is_dir) {
            fs::create_directories(s.skill);
        } else {
            write_file(s.skill, c.skill_foreign ? kForeign : ours);
        }
        if (c.program_foreign) write_file(s.program, kForeign);

        EXPECT_EQ(install_logged(home.path()), refusal_line(c.refuses_skill ? s.skill : s.program));
        EXPECT_EQ(c.skill_is_dir ? "" : read_file(s.skill), c.skill_is_dir ? "" : c.skill_foreign ? kForeign : ours);
        EXPECT_EQ(fs::exists(s.program), c.program_foreign);
        // read_file gives an empty string for a missing file, which is what the cases without a
        // foreign program expect.
        EXPECT_EQ(read_file(s.program), c.program_foreign ? kForeign : "");
    }
}

// The marker is matched as raw bytes anywhere in the text. A preceding byte that is not valid
// UTF-8 does no harm, but a line break inside the phrase or a capital first letter makes the file
// foreign.
TEST(ImageSkillOwnership, MarkerMustStandWholeAndExact) {
    const std::string marker(kMarker);
    EXPECT_TRUE(is_ours("x " + marker + " y"));
    EXPECT_TRUE(is_ours("\xff" + marker));
    EXPECT_FALSE(is_ours("managed by Velnor\n(kestrune-switch)"));
    EXPECT_FALSE(is_ours("Managed by Velnor (kestrune-switch)"));
    EXPECT_FALSE(is_ours(""));
}

TEST(ImageSkillRemoval, RemovesOnlyOwnFilesAndOnlyAnEmptyDirectory) {
    struct Case {
        const char* name;
        bool foreign_skill, skill_is_dir, extra_file;
        bool dir_left;
    };
    // The directory goes only in the first case; in the others something that is not ours still
    // lies in it.
    const Case cases[] = {
        {"own files only", false, false, false, false},
        {"foreign description", true, false, false, true},
        {"description is a directory", false, true, false, true},
        {"user's extra file", false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        Skill s(home.path());
        ASSERT_TRUE(install(home.path()));
        if (c.foreign_skill) write_file(s.skill, kForeign);
        if (c.skill_is_dir) {
            // The installed file has to go first, because a directory cannot be created where a
            // regular file stands. The inner directory makes the new one non-empty.
            fs::remove(s.skill);
            fs::create_directories(s.skill / "inside");
        }
        if (c.extra_file) write_file(s.dir / "notes.txt", kForeign);

        auto removed = uninstall_named(home.path(), kSkillName);
        // Leaving foreign entries behind still counts as success, not as an error.
        ASSERT_TRUE(removed) << removed.error().display();
        EXPECT_FALSE(fs::exists(s.program));
        EXPECT_EQ(fs::exists(s.dir), c.dir_left);
        EXPECT_EQ(fs::exists(s.skill), c.foreign_skill || c.skill_is_dir);
        EXPECT_EQ(c.skill_is_dir ? "" : read_file(s.skill), c.foreign_skill ? kForeign : "");
        EXPECT_EQ(fs::is_directory(s.skill / "inside"), c.skill_is_dir);
        EXPECT_EQ(read_file(s.dir / "notes.txt"), c.extra_file ? kForeign : "");
    }
}

TEST(ImageSkillRemoval, MissingDirectoryIsSuccess) {
    TempDir home;
    EXPECT_TRUE(uninstall_named(home.path(), kSkillName));
    EXPECT_TRUE(uninstall_named(home / "nowhere", kSkillName));
}

TEST(ImageSkillRemoval, FailedDeletionOfOwnFileIsAnErrorNamingIt) {
    TempDir home;
    Skill s(home.path());
    ASSERT_TRUE(install(home.path()));
    // A file cannot be unlinked from a directory that refuses writes, unless we are root.
    fs::permissions(s.dir, fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(s.dir.c_str(), W_OK) == 0) GTEST_SKIP() << "running as root";
    auto removed = uninstall_named(home.path(), kSkillName);
    // Write access comes back before the assertions, since a failed ASSERT returns at once and the
    // temp directory could then not be cleaned up.
    fs::permissions(s.dir, fs::perms::owner_all);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, error::Kind::Io);
    // The description is deleted first, so it is the file the error names and the program is still
    // there afterwards.
    EXPECT_EQ(removed.error().path, s.skill);
    EXPECT_TRUE(fs::exists(s.program)) << "stops at the first failure";
}

TEST(ImageSkillLegacy, RemovedUnderEveryRoot) {
    TempDir codex, claude;
    const std::string marked = "# " + std::string(kMarker) + "\n";
    for (const fs::path& root : {codex.path(), claude.path()}) {
        Skill s(root, kLegacySkillName);
        write_file(s.skill, marked);
        write_file(s.program, marked);
    }
    Skill current(codex.path());
    ASSERT_TRUE(install(codex.path()));
    ::testing::internal::CaptureStderr();
    // The third root does not exist and must be passed over without a log line.
    remove_legacy_skills({codex.path(), claude.path(), codex / "missing"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(codex / "skills" / kLegacySkillName));
    EXPECT_FALSE(fs::exists(claude / "skills" / kLegacySkillName));
    EXPECT_TRUE(fs::exists(current.program)) << "the current skill is not legacy";
}

}  // namespace
}  // namespace velnor::imagetool
