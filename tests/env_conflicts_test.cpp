#include "env_conflicts.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp.hpp"
#include "support/account_home.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using env_conflicts::Assignment;
using env_conflicts::EnvConflict;
using testing::read_file;
using testing::write_file;

// A data directory and a start-up directory of the test's own.
struct RcHome {
    testing::TempDir data;
    testing::TempDir rc;
    testing::ScopedEnv data_env{"VELNOR_DATA_DIR", data.path().native()};
    testing::ScopedEnv rc_env{"VELNOR_RC_HOME", rc.path().native()};
};

std::string at(const fs::path& file, int line) { return file.native() + ":" + std::to_string(line); }

TEST(ParseAssignment, FollowsTheShellLineRules) {
    struct Case {
        std::string_view line;
        std::optional<Assignment> out;
    };
    const Case cases[] = {
        {"export OPENAI_BASE_URL='x'", Assignment{"OPENAI_BASE_URL", "x"}},
        {"  OPENAI_BASE_URL = 'x' # note", Assignment{"OPENAI_BASE_URL", "x' # note"}},
        {"alias openai=foo", Assignment{"alias openai", "foo"}},
        {"if [ $OPENAI_KEY = x ]", Assignment{"if [ $OPENAI_KEY", "x ]"}},
        {"export OPENAI_BASE_URL=x", Assignment{"OPENAI_BASE_URL", "x"}},
        {"openai_base_url=x", Assignment{"openai_base_url", "x"}},
        {"MY_ANTHROPIC_THING=1", Assignment{"MY_ANTHROPIC_THING", "1"}},
        {"X=\"'abc'\"", Assignment{"X", "abc"}},
        {"X='\"abc\"'", Assignment{"X", "\"abc\""}},
        {"X=\"\"\"a b\"\" ", Assignment{"X", "a b"}},
        {"X= ' spaced ' ", Assignment{"X", " spaced "}},
        {"A=", Assignment{"A", ""}},
        {"=value", Assignment{"", "value"}},
        {"A=b=c", Assignment{"A", "b=c"}},
        {"export  A=b", Assignment{"A", "b"}},
        {"export\tA=b", Assignment{"export\tA", "b"}},
        {"\xC2\xA0" "export A=b\xC2\xA0\r", Assignment{"A", "b"}},
        {"A=\"x\"\r", Assignment{"A", "x"}},
        {"  # export OPENAI_BASE_URL=x", std::nullopt},
        {"#A=b", std::nullopt},
        {"export OPENAI_BASE_URL", std::nullopt},
        {"export", std::nullopt},
        {"", std::nullopt},
        {" \t\r", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(env_conflicts::parse_assignment(c.line), c.out);
    }
}

TEST(EnvConflictJson, ReadsObjectsAndFourStringArrays) {
    using util::json::ordered_json;
    auto full = ordered_json::parse(R"({"sourcePath":"/h/.zshrc:3","varName":"A","extra":1,"varValue":"x","sourceType":"file"})");
    EXPECT_EQ(EnvConflict::from_json(full), (EnvConflict{"A", "x", "file", "/h/.zshrc:3"}));
    EXPECT_EQ(EnvConflict::from_json(ordered_json::parse(R"(["A","x","file","/h/.zshrc:3"])")),
              (EnvConflict{"A", "x", "file", "/h/.zshrc:3"}));

    struct Case {
        std::string_view json, error;
    };
    const Case cases[] = {
        {R"({"varName":"A","varValue":"x","sourceType":"file"})", "missing field `sourcePath`"},
        {R"({"varValue":"x"})", "missing field `varName`"},
        {R"({"varName":5,"varValue":"x","sourceType":"file","sourcePath":"p"})", "invalid type: integer, expected a string"},
        {R"(["A","x","file"])", "invalid length 3, expected struct EnvConflict with 4 elements"},
        {R"([])", "invalid length 0, expected struct EnvConflict with 4 elements"},
        {R"(["A","x","file","p","q"])", "invalid length 5, expected fewer elements in array"},
        {R"(["A","x",null,"p"])", "invalid type: null, expected a string"},
        {R"("A")", "invalid type: string, expected struct EnvConflict"},
        {R"(7)", "invalid type: integer, expected struct EnvConflict"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = EnvConflict::from_json(ordered_json::parse(c.json));
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    }
}

TEST(EnvConflictJson, WritesCamelCaseInFieldOrder) {
    env_conflicts::BackupInfo info{"/d/env-backups/env-backup-1.json", "20260101_000000",
                                   {{"A", "x", "file", "/h/.zshrc:3"}}};
    EXPECT_EQ(to_json(info).dump(),
              R"({"backupPath":"/d/env-backups/env-backup-1.json","timestamp":"20260101_000000","conflicts":[)"
              R"({"varName":"A","varValue":"x","sourceType":"file","sourcePath":"/h/.zshrc:3"}]})");
}

TEST(DetectEnvConflicts, UnknownTargetsLookAtNothing) {
    testing::ScopedEnv rc("VELNOR_RC_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", std::nullopt);
    testing::NoAccountHome no_account;
    for (std::string_view target : {"gemini", "", "codexx"}) {
        SCOPED_TRACE(target);
        auto found = env_conflicts::detect(target);
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->empty());
    }
    auto missing = env_conflicts::detect("Claude");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "could not locate home directory");
}

TEST(DetectEnvConflicts, ReportsMatchingAssignmentsInFileAndLineOrder) {
    RcHome h;
    write_file(h.rc / ".zshrc", "# comment\n\nexport OPENAI_BASE_URL=x\nexport ANTHROPIC_BASE_URL=y\nopenai_key='k'\n");
    write_file(h.rc / ".bashrc", "OPENAI_API_KEY=\"sk\"\n  # export OPENAI_X=1\nexport OPENAI_ONLY\n");
    write_file(h.rc / ".profile", "alias openai=foo");
    write_file(h.rc / ".zprofile", "OPENAI_BAD=\xFF\n");  // not UTF-8: skipped
    fs::create_directory(h.rc / ".bash_profile");          // unreadable: skipped

    auto found = env_conflicts::detect("CODEX");
    ASSERT_TRUE(found) << found.error().display();
    std::vector<EnvConflict> expected = {
        {"OPENAI_API_KEY", "sk", "file", at(h.rc / ".bashrc", 1)},
        {"OPENAI_BASE_URL", "x", "file", at(h.rc / ".zshrc", 3)},
        {"openai_key", "k", "file", at(h.rc / ".zshrc", 5)},
        {"alias openai", "foo", "file", at(h.rc / ".profile", 1)},
    };
    EXPECT_EQ(*found, expected);

    auto claude = env_conflicts::detect("claude");
    ASSERT_TRUE(claude);
    EXPECT_EQ(*claude, (std::vector<EnvConflict>{{"ANTHROPIC_BASE_URL", "y", "file", at(h.rc / ".zshrc", 4)}}));
}

TEST(DetectEnvConflicts, CrlfFilesGiveTheSameLinesAndValues) {
    RcHome h;
    write_file(h.rc / ".zshrc", "# c\r\n\r\nexport VELNOR_REMOTE_URL=\"https://x\"\r\nMY_VELNOR_REMOTE_URL_2=z\r\n");
    auto found = env_conflicts::detect("velnor");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::vector<EnvConflict>{{"VELNOR_REMOTE_URL", "https://x", "file", at(h.rc / ".zshrc", 3)},
                                                {"MY_VELNOR_REMOTE_URL_2", "z", "file", at(h.rc / ".zshrc", 4)}}));
}

TEST(FixEnvConflicts, WritesTheBackupRecordFirstAndExactly) {
    RcHome h;
    std::vector<EnvConflict> given = {{"OPENAI_BASE_URL", "x", "file", at(h.rc / ".zshrc", 1)},
                                      {"OPENAI_BASE_URL", "x", "shell", "ignored"}};
    write_file(h.rc / ".zshrc", "export OPENAI_BASE_URL=x\n");
    auto info = env_conflicts::fix(given);
    ASSERT_TRUE(info) << info.error().display();
    ASSERT_EQ(info->timestamp.size(), 15u);
    fs::path record = h.data / "env-backups" / ("env-backup-" + info->timestamp + ".json");
    EXPECT_EQ(info->backup_path, record.native());
    EXPECT_EQ(info->conflicts, given);
    EXPECT_EQ(read_file(record), "{\n"
                                 "  \"backupPath\": \"" + record.native() + "\",\n"
                                 "  \"timestamp\": \"" + info->timestamp + "\",\n"
                                 "  \"conflicts\": [\n"
                                 "    {\n"
                                 "      \"varName\": \"OPENAI_BASE_URL\",\n"
                                 "      \"varValue\": \"x\",\n"
                                 "      \"sourceType\": \"file\",\n"
                                 "      \"sourcePath\": \"" + at(h.rc / ".zshrc", 1) + "\"\n"
                                 "    },\n"
                                 "    {\n"
                                 "      \"varName\": \"OPENAI_BASE_URL\",\n"
                                 "      \"varValue\": \"x\",\n"
                                 "      \"sourceType\": \"shell\",\n"
                                 "      \"sourcePath\": \"ignored\"\n"
                                 "    }\n"
                                 "  ]\n"
                                 "}");
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(record.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(h.rc / ".zshrc"), "\n");
}

TEST(FixEnvConflicts, EmptyListStillWritesABackupAndTouchesNothing) {
    RcHome h;
    write_file(h.rc / ".zshrc", "export OPENAI_BASE_URL=x\r\n");
    auto info = env_conflicts::fix({});
    ASSERT_TRUE(info);
    EXPECT_NE(read_file(info->backup_path).find("\"conflicts\": []\n}"), std::string::npos);
    EXPECT_EQ(read_file(h.rc / ".zshrc"), "export OPENAI_BASE_URL=x\r\n");
}

TEST(FixEnvConflicts, BackupsInOneSecondNeverOverwriteEachOther) {
    RcHome h;
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        auto info = env_conflicts::fix({{"OPENAI_" + std::to_string(i), "x", "file", "nowhere:1"}});
        ASSERT_TRUE(info);
        paths.push_back(info->backup_path);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(read_file(paths[i]).find("OPENAI_" + std::to_string(i)), std::string::npos);
        for (int j = 0; j < i; ++j) EXPECT_NE(paths[i], paths[j]);
    }
}

TEST(FixEnvConflicts, RemovesEveryAssignmentOfTheNameAndKeepsTheRest) {
    RcHome h;
    struct Case {
        std::string_view before, after;
    };
    const Case cases[] = {
        {"a\nb\nexport OPENAI_BASE_URL=1\nc\n# OPENAI_BASE_URL=keep\nOPENAI_BASE_URL\nd\ne\n OPENAI_BASE_URL = 2\n",
         "a\nb\nc\n# OPENAI_BASE_URL=keep\nOPENAI_BASE_URL\nd\ne\n"},
        {"OPENAI_BASE_URL=1\nexport OPENAI_BASE_URL=2\n", "\n"},
        {"OPENAI_BASE_URL=1\nexport OPENAI_BASE_URL=2", ""},
        {"a\r\nOPENAI_BASE_URL=1\r\nb\r\n", "a\nb\n"},
        {"a\r\nb", "a\nb"},
        {"openai_base_url=1\nOPENAI_BASE_URLS=2\n", "openai_base_url=1\nOPENAI_BASE_URLS=2\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        write_file(h.rc / ".zshrc", c.before);
        auto info = env_conflicts::fix({{"OPENAI_BASE_URL", "1", "file", at(h.rc / ".zshrc", 3)}});
        ASSERT_TRUE(info) << info.error().display();
        EXPECT_EQ(read_file(h.rc / ".zshrc"), c.after);
    }
}

TEST(FixEnvConflicts, TwoConflictsForOneFileGiveTheSameResult) {
    RcHome h;
    write_file(h.rc / ".bashrc", "x\nexport OPENAI_A=1\nOPENAI_B=2\nOPENAI_A=3\n");
    auto info = env_conflicts::fix({{"OPENAI_A", "1", "file", at(h.rc / ".bashrc", 2)},
                                    {"OPENAI_A", "3", "file", at(h.rc / ".bashrc", 4)},
                                    {"OPENAI_B", "2", "file", at(h.rc / ".bashrc", 3)}});
    ASSERT_TRUE(info);
    EXPECT_EQ(read_file(h.rc / ".bashrc"), "x\n");
}

TEST(FixEnvConflicts, AColonInTheDirectoryNameEditsTheRightFile) {
    testing::TempDir data, parent;
    fs::path rc = parent / "odd:dir";
    fs::create_directory(rc);
    testing::ScopedEnv data_env("VELNOR_DATA_DIR", data.path().native());
    testing::ScopedEnv rc_env("VELNOR_RC_HOME", rc.native());
    write_file(rc / ".zshrc", "keep\nexport ANTHROPIC_AUTH_TOKEN=t\n");

    auto found = env_conflicts::detect("claude");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].source_path, (rc / ".zshrc").native() + ":2");
    ASSERT_TRUE(env_conflicts::fix(*found));
    EXPECT_EQ(read_file(rc / ".zshrc"), "keep\n");
}

TEST(FixEnvConflicts, StopsAtAVanishedFileNamingIt) {
    RcHome h;
    write_file(h.rc / ".bashrc", "OPENAI_A=1\nkeep\n");
    auto info = env_conflicts::fix({{"OPENAI_A", "1", "file", at(h.rc / ".bashrc", 1)},
                                    {"OPENAI_B", "2", "file", at(h.rc / ".zshrc", 1)},
                                    {"OPENAI_C", "3", "file", at(h.rc / ".profile", 1)}});
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().display(),
              "io error on " + (h.rc / ".zshrc").native() + ": No such file or directory (os error 2)");
    EXPECT_EQ(read_file(h.rc / ".bashrc"), "keep\n");
    EXPECT_FALSE(fs::exists(h.rc / ".profile"));
    auto backups = std::distance(fs::directory_iterator(h.data / "env-backups"), fs::directory_iterator());
    EXPECT_EQ(backups, 1);
}

TEST(FixEnvConflicts, RefusesToRewriteAFileThatIsNotUtf8) {
    RcHome h;
    const std::string bytes = "OPENAI_A=1\n\xC3(\n";
    write_file(h.rc / ".zshrc", bytes);
    auto info = env_conflicts::fix({{"OPENAI_A", "1", "file", at(h.rc / ".zshrc", 1)}});
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, error::Kind::Io);
    EXPECT_EQ(info.error().path, h.rc / ".zshrc");
    EXPECT_EQ(read_file(h.rc / ".zshrc"), bytes);
}

TEST(FixEnvConflicts, KeepsModeOwnerAndSymbolicLink) {
    RcHome h;
    fs::path real = h.rc / "dotfiles" / "zshrc";
    write_file(real, "a\nOPENAI_A=1\n");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    fs::create_symlink(real, h.rc / ".zshrc");
    struct stat before {};
    ASSERT_EQ(::stat(real.c_str(), &before), 0);
    uid_t uid = before.st_uid;
    gid_t gid = before.st_gid;
    if (::geteuid() == 0) {  // only root can hand the file to someone else
        uid = 4242;
        gid = 4243;
        ASSERT_EQ(::chown(real.c_str(), uid, gid), 0);
    }

    ASSERT_TRUE(env_conflicts::fix({{"OPENAI_A", "1", "file", at(h.rc / ".zshrc", 2)}}));
    EXPECT_TRUE(fs::is_symlink(h.rc / ".zshrc"));
    EXPECT_EQ(read_file(real), "a\n");
    struct stat after {};
    ASSERT_EQ(::stat(real.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, uid);
    EXPECT_EQ(after.st_gid, gid);
    for (const auto& entry : fs::directory_iterator(real.parent_path()))
        EXPECT_EQ(entry.path().filename(), "zshrc") << "temporary file left behind";
}

// A disk that fills up while the new text is written: the old file stays whole, no temporary
// file is left, and the error names the start-up file.
TEST(FixEnvConflicts, AFailedRewriteLeavesTheFileWhole) {
    RcHome h;
    const std::string text = "OPENAI_A=1\n" + std::string(8192, '#') + "\n";
    write_file(h.rc / ".zshrc", text);

    struct sigaction ignore {}, saved_action {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved_action), 0);
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4096;  // room for the backup record, not for the rewritten file
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto info = env_conflicts::fix({{"OPENAI_A", "1", "file", at(h.rc / ".zshrc", 1)}});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &saved_action, nullptr);

    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().display(), "io error on " + (h.rc / ".zshrc").native() + ": " + error::os_error_text(EFBIG));
    EXPECT_EQ(read_file(h.rc / ".zshrc"), text);
    for (const auto& entry : fs::directory_iterator(h.rc.path()))
        EXPECT_EQ(entry.path().filename(), ".zshrc") << "temporary file left behind";
    EXPECT_EQ(std::distance(fs::directory_iterator(h.data / "env-backups"), fs::directory_iterator()), 1);
}

TEST(FixEnvConflicts, ForgedRecordsChangeNoFile) {
    RcHome h;
    testing::TempDir elsewhere;
    const std::string text = "PATH=/usr/bin\nOPENAI_A=1\nHOME=/x\n";
    write_file(h.rc / ".zshrc", text);
    write_file(elsewhere / "victim", text);
    write_file(h.rc / "notes.sh", text);
    std::vector<EnvConflict> forged = {
        {"OPENAI_A", "1", "file", at(elsewhere / "victim", 2)},
        {"OPENAI_A", "1", "file", at(h.rc / "notes.sh", 2)},
        {"OPENAI_A", "1", "file", (h.rc / "." / ".zshrc").native() + ":2"},
        {"PATH", "/usr/bin", "file", at(h.rc / ".zshrc", 1)},
        {"HOME", "/x", "file", at(h.rc / ".zshrc", 3)},
        {"OPENAI_A", "1", "file", (h.rc / ".zshrc").native()},
        {"OPENAI_A", "1", "File", at(h.rc / ".zshrc", 2)},
    };
    auto info = env_conflicts::fix(forged);
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->conflicts, forged);
    EXPECT_EQ(read_file(h.rc / ".zshrc"), text);
    EXPECT_EQ(read_file(elsewhere / "victim"), text);
    EXPECT_EQ(read_file(h.rc / "notes.sh"), text);
}

TEST(FixEnvConflicts, AFileTheUserMayNotWriteStaysAsItIs) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
    RcHome h;
    write_file(h.rc / ".zshrc", "OPENAI_A=1\n");
    ASSERT_EQ(::chmod((h.rc / ".zshrc").c_str(), 0444), 0);
    auto info = env_conflicts::fix({{"OPENAI_A", "1", "file", at(h.rc / ".zshrc", 1)}});
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().path, h.rc / ".zshrc");
    EXPECT_EQ(read_file(h.rc / ".zshrc"), "OPENAI_A=1\n");
}

}  // namespace
}  // namespace velnor
