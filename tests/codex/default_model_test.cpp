#include "codex/default_model.hpp"

#include <gtest/gtest.h>

#include "support/temp.hpp"

namespace velnor::codex::default_model {
namespace {

namespace fs = std::filesystem;
using Ranking = std::vector<std::string>;
using testing::TempDir;
using testing::write_file;

const std::string kFiveModels =
    R"({"models": [
        {"slug": "M1", "priority": 5, "visibility": "list", "extra": true},
        {"slug": "M2", "priority": -1, "visibility": "list"},
        {"slug": "M3", "priority": 5, "visibility": "list"},
        {"slug": "M4", "priority": 0, "visibility": "hide"},
        {"slug": "M5", "priority": 0}
    ], "etag": "x"})";

TEST(DefaultModelRanking, ListedModelsByPriorityStableAmongEquals) {
    struct Case {
        const char* name;
        std::string doc;
        std::optional<Ranking> ranking;
    };
    const Case cases[] = {
        {"five entries", kFiveModels, Ranking{"M2", "M1", "M3"}},
        {"array entries", R"({"models": [["A", 2, "list"], ["B", 1, "list"], ["C"]]})", Ranking{"B", "A"}},
        {"duplicate slugs stay", R"({"models": [{"slug": "A", "visibility": "list"}, {"slug": "A", "visibility": "list"}]})",
         Ranking{"A", "A"}},
        {"nothing listed", R"({"models": [{"slug": "A", "visibility": "List"}]})", std::nullopt},
        {"no models", R"({})", std::nullopt},
        {"fractional priority", R"({"models": [{"slug": "A", "priority": 1.5, "visibility": "list"}]})", std::nullopt},
        {"priority beyond 64 bits",
         R"({"models": [{"slug": "A", "priority": 18446744073709551616, "visibility": "list"}]})", std::nullopt},
        {"entry without slug", R"({"models": [{"visibility": "list"}, {"slug": "B", "visibility": "list"}]})",
         std::nullopt},
        {"models not a list", R"({"models": {"slug": "A"}})", std::nullopt},
        {"key given twice", R"({"models": [{"slug": "A", "slug": "B", "visibility": "list"}]})", std::nullopt},
        {"too many array values", R"({"models": [["A", 1, "list", 4]]})", std::nullopt},
        {"not JSON", "models: A", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_ranking(c.doc), c.ranking);
    }
}

TEST(DefaultModelChoice, SetsTheBestAvailableOnlyWhenTheCurrentOneIsNotOffered) {
    struct Case {
        std::optional<std::string> current;
        Ranking ranking, available;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"A", {"C", "B"}, {"B", "C"}, "C"},
        {"B", {"C", "B"}, {"B", "C"}, std::nullopt},
        {std::nullopt, {"C", "B"}, {}, std::nullopt},
        {"A", {"C", "B"}, {"X"}, std::nullopt},
        {std::nullopt, {"C", "B"}, {"B"}, "B"},
        {"A", {}, {"B"}, std::nullopt},
        {"a", {"A"}, {"A"}, "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current.value_or("(none)"));
        EXPECT_EQ(choose(c.current, c.ranking, c.available), c.chosen);
    }
}

// A stand-in for the `codex` program; it insists on the probe's arguments and null streams,
// and leaves a mark when it runs.
fs::path fake_codex(const TempDir& dir, const std::string& name, const std::string& body) {
    const fs::path path = dir / name / "codex";
    write_file(path, "#!/bin/sh\n"
                     "[ \"$*\" = \"debug models --bundled\" ] || exit 3\n"
                     "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 4\n"
                     "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] || exit 4\n"
                     "touch \"$(dirname \"$0\")/ran\"\n" +
                         body + "\n");
    fs::permissions(path, fs::perms(0755));
    return path;
}

bool ran(const fs::path& program) { return fs::exists(program.parent_path() / "ran"); }

std::string catalogue(const std::string& slug) {
    return "cat <<'EOF'\n{\"models\": [{\"slug\": \"" + slug + "\", \"visibility\": \"list\"}]}\nEOF";
}

TEST(DefaultModelProbe, CacheComesFirstAndAnUnusableOneFallsBackToTheProgram) {
    struct Case {
        const char* name;
        std::optional<std::string> cache;
        Ranking ranking;
        bool program_ran;
    };
    const Case cases[] = {
        {"usable cache", kFiveModels, {"M2", "M1", "M3"}, false},
        {"cache ranks nothing", R"({"models": [{"slug": "M", "visibility": "none"}]})", {"P"}, true},
        {"fractional priority", R"({"models": [{"slug": "M", "priority": 1.5, "visibility": "list"}]})", {"P"}, true},
        {"no cache", std::nullopt, {"P"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home, bin;
        if (c.cache) write_file(home / "models_cache.json", *c.cache);
        fs::path program = fake_codex(bin, "a", catalogue("P"));
        EXPECT_EQ(ranking(home.path(), {program}), c.ranking);
        EXPECT_EQ(ran(program), c.program_ran);
    }
}

TEST(DefaultModelProbe, FirstProgramThatSucceedsEndsTheSearch) {
    struct Case {
        const char* name;
        std::optional<std::string> first;  // none: no such file
        Ranking ranking;
        bool second_ran;
    };
    const Case cases[] = {
        {"first prints a catalogue", catalogue("F"), {"F"}, false},
        {"first ranks nothing", "echo '{\"models\": []}'", {}, false},
        {"first prints no JSON", "echo hello", {}, false},
        {"first fails", "echo '{}'; exit 1", {"S"}, true},
        {"first killed by a signal", "kill -TERM $$", {"S"}, true},
        {"first missing", std::nullopt, {"S"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home, bin;
        fs::path first = c.first ? fake_codex(bin, "1", *c.first) : bin / "1" / "codex";
        fs::path second = fake_codex(bin, "2", catalogue("S"));
        EXPECT_EQ(ranking(home.path(), {first, second}), c.ranking);
        EXPECT_EQ(ran(second), c.second_ran);
    }
    TempDir home, bin;
    EXPECT_EQ(ranking(home.path(), {fake_codex(bin, "1", "exit 1")}), Ranking{});
}

TEST(DefaultModelProbe, HangingProgramIsKilledAtTheDeadlineAndTheNextTried) {
    TempDir home, bin;
    // `exec`, so the kill takes the process that holds the pipe.
    fs::path hangs = fake_codex(bin, "1", "exec sleep 60");
    fs::path next = fake_codex(bin, "2", catalogue("S"));
    const auto limit = std::chrono::milliseconds(1000);
    const auto start = std::chrono::steady_clock::now();
    RunResult run = run_with_timeout(hangs, limit);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.end, RunEnd::Killed);
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + kPollInterval + std::chrono::milliseconds(900));  // slack for a busy machine
    // One limit serves every program of a search, and the next one needs the program's own: on a
    // loaded machine even this small script takes seconds.
    EXPECT_EQ(ranking(home.path(), {hangs, next}, kRunLimit), Ranking{"S"});
    EXPECT_EQ(kRunLimit, std::chrono::seconds(15));
    EXPECT_EQ(kPollInterval, std::chrono::milliseconds(100));
}

TEST(DefaultModelProbe, LargeCatalogueIsReadWhileTheProgramRuns) {
    TempDir home, bin;
    // Far more than a pipe holds: without a reader draining it the program would never exit.
    fs::path program = fake_codex(
        bin, "1",
        "printf '{\"models\": ['\n"
        "i=0; while [ $i -lt 4000 ]; do printf '{\"slug\": \"m%05d\", \"priority\": %d, \"visibility\": \"hide\"},' $i $i; "
        "i=$((i+1)); done\n"
        "printf '{\"slug\": \"last\", \"priority\": -5, \"visibility\": \"list\"}]}'");
    RunResult run = run_with_timeout(program, std::chrono::milliseconds(10000));
    ASSERT_EQ(run.end, RunEnd::Finished);
    EXPECT_GT(run.output.size(), 200000u);
    EXPECT_EQ(parse_ranking(run.output), Ranking{"last"});
}

TEST(DefaultModelProbe, FindsCodexOnThePath) {
    TempDir home, bin;
    fs::path program = fake_codex(bin, "bin", catalogue("OnPath"));
    testing::ScopedEnv path("PATH", program.parent_path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(ranking(home.path()), Ranking{"OnPath"});
}

}  // namespace
}  // namespace velnor::codex::default_model
