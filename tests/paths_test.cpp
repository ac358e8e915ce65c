/*
 * Checks how the program finds its tools' directories, their executables and the interface
 * language from environment variables. The path tests override real variables through ScopedEnv
 * and build small file trees in a temporary directory, so the order of sources can be seen from
 * which candidate wins. The language test passes in a lookup function instead and leaves the
 * process environment alone.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "binpath.hpp"
#include "claude/paths.hpp"
#include "codex/paths.hpp"
#include "lang.hpp"
#include "support/temp.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(ToolPaths, TestHomeWinsThenToolVariablesThenHome) {
    struct Case {
        std::optional<std::string> test_home, codex_home, claude_home, home;
        fs::path codex, claude;
    };
    // The last resort when HOME is unset or empty is the account's own entry in the password
    // database, so the expected value is read from there and not from HOME.
    const std::string account_home = ::getpwuid(::getuid())->pw_dir;
    // Tool variables are taken verbatim: "~/x" is not expanded, the blanks in " /k " stay, and an
    // empty CODEX_HOME still counts as set. An empty HOME, by contrast, counts as unset.
    const Case cases[] = {
        {"/t", "/c", "/k", "/h", "/t", "/t/.claude"},
        {std::nullopt, "/c", "/k", "/h", "/c", "/k"},
        {std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.codex", "/h/.claude"},
        {std::nullopt, "~/x", " /k ", "/h", "~/x", " /k "},
        {std::nullopt, "", std::nullopt, "/h", "", "/h/.claude"},
        {std::nullopt, std::nullopt, std::nullopt, "", account_home + "/.codex", account_home + "/.claude"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, account_home + "/.codex", account_home + "/.claude"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codex);
        ScopedEnv a("VELNOR_TEST_HOME", c.test_home), b("CODEX_HOME", c.codex_home), d("CLAUDE_HOME", c.claude_home),
            e("HOME", c.home);
        EXPECT_EQ(codex::paths::CodexPaths::resolve()->home, c.codex);
        EXPECT_EQ(claude::paths::ClaudePaths::resolve()->dir, c.claude);
    }
}

// The mode is set after writing because the umask limits the mode a new file gets; chmod sets the
// bits exactly.
void make_program(const fs::path& p, mode_t mode = 0755) {
    write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
}

TEST(BinPath, SearchesPathThenTheFixedDirectories) {
    TempDir tmp;
    ScopedEnv home("HOME", (tmp / "home").string());
    make_program(tmp / "home/.cargo/bin/velnor-probe-tool");
    make_program(tmp / "home/.local/bin/velnor-probe-tool");
    make_program(tmp / "p2/velnor-probe-tool");
    make_program(tmp / "p1/velnor-probe-tool", 0644);   // not executable: passed over
    fs::create_directories(tmp / "p0/velnor-probe-tool");  // a directory: passed over

    ScopedEnv path("PATH", (tmp / "p0").string() + ":" + (tmp / "p1").string() + ":" + (tmp / "p2").string());
    EXPECT_EQ(binpath::find("velnor-probe-tool"), tmp / "p2/velnor-probe-tool");
    {
        // PATH now holds just the file without execute permission, so the search moves on to the
        // fixed directories, where .local/bin comes before .cargo/bin.
        ScopedEnv path2("PATH", (tmp / "p1").string());
        EXPECT_EQ(binpath::find("velnor-probe-tool"), tmp / "home/.local/bin/velnor-probe-tool");
    }
    {
        // A leading ~ in a PATH entry stands for HOME. Finding the .cargo copy, though .local/bin
        // wins among the fixed directories, shows that PATH is searched first.
        ScopedEnv path2("PATH", "~/.cargo/bin");
        EXPECT_EQ(binpath::find("velnor-probe-tool"), tmp / "home/.cargo/bin/velnor-probe-tool");
    }
    ScopedEnv unset("PATH", std::nullopt);
    EXPECT_EQ(binpath::find("velnor-probe-tool"), tmp / "home/.local/bin/velnor-probe-tool");
    EXPECT_EQ(binpath::find("velnor-no-such-tool"), std::nullopt);
}

TEST(ClaudeInstalled, AnyOfTheThreeTestsIsEnough) {
    TempDir tmp;
    ScopedEnv path("PATH", (tmp / "bin").string());
    ScopedEnv home("HOME", (tmp / "home").string());
    // Nothing exists yet, so this must report false. Each later step removes the previous evidence
    // before adding its own, so every true result rests on one test alone.
    claude::paths::ClaudePaths paths{tmp / "tools/.claude"};
    EXPECT_FALSE(paths.is_installed());
    // This file lies beside the .claude directory, not in it, and its existence is enough: it
    // needs no execute permission.
    write_file(tmp / "tools/.local/bin/claude", "not executable");
    EXPECT_TRUE(paths.is_installed());
    fs::remove_all(tmp / "tools");
    make_program(tmp / "bin/claude");
    EXPECT_TRUE(paths.is_installed());
    fs::remove(tmp / "bin/claude");
    fs::create_directories(tmp / "tools/.claude");
    EXPECT_TRUE(paths.is_installed());
}

TEST(Lang, ChineseWhenTheFirstPreferredTagBeginsWithZh) {
    using Env = std::map<std::string, std::string>;
    struct Case { Env env; bool chinese; };
    // Sources are asked in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG, and empty ones are
    // skipped. The first non-empty one decides: "en:zh" is not Chinese, even with a Chinese LANG.
    const Case cases[] = {
        {{{"LANG", "zh_CN.UTF-8"}}, true},
        {{{"LANG", "ZH-CN"}}, true},
        {{{"LANGUAGE", "zh_TW:en"}, {"LANG", "en_US.UTF-8"}}, true},
        {{{"LANGUAGE", "en:zh"}, {"LANG", "zh_CN.UTF-8"}}, false},
        {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", "zh_HK"}, {"LANG", "en_US"}}, true},
        {{{"LC_ALL", "C"}, {"LANG", "zh_CN"}}, false},
        {{{"LANG", "POSIX"}}, false},
        {{{"LANG", "en_US.UTF-8"}}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        // An absent variable gives nullopt and an empty one gives "", so the rows can tell the two
        // apart.
        auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(lang::detect_with(lookup), c.chinese);
    }
}

}  // namespace
}  // namespace velnor
