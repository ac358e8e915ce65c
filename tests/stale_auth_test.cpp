/*
 * Checks the search for an API key of ours left in auth.json while codex is off, and its removal.
 * The evaluate cases work on plain values, while gather and fix read the key, the state and
 * auth.json from two temporary directories that Homes puts in the environment. A successful fix
 * reports a backup path if it changed something and none if there was nothing to do, so the cases
 * compare that path with the files on disk.
 */
#include "stale_auth.hpp"

#include <gtest/gtest.h>

#include "support/temp.hpp"

namespace velnor::stale_auth {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kKey = "sk-kestrune-0123456789abcd";

// Member order matters: the environment members take their values from the directories, which must
// therefore be declared, and so constructed, first. A test creates one before it calls gather or
// fix, and each instance starts with empty directories.
struct Homes {
    TempDir data;
    TempDir codex;
    testing::ScopedEnv data_env{"VELNOR_DATA_DIR", data.path().native()};
    testing::ScopedEnv codex_env{"VELNOR_TEST_HOME", codex.path().native()};

    fs::path auth() const { return codex / "auth.json"; }
    // Without this file the state is the default one, in which codex is off, so only cases that
    // need codex on call it.
    void codex_on() const {
        write_file(data / "state.json", R"({"schema_version":2,"codex":{"active":true},"claude":{"active":false}})");
    }
    std::vector<fs::path> backups() const {
        // A missing folder gives an empty list, which lets a test show that no backup was made.
        // Directory order is unspecified, so compare whole lists only when one entry is expected.
        std::vector<fs::path> out;
        if (fs::exists(data / "auth-backups"))
            for (const auto& e : fs::directory_iterator(data / "auth-backups")) out.push_back(e.path());
        return out;
    }
};

TEST(StaleAuthEvaluate, FindsOnlyTheExactKeyWhileCodexIsOff) {
    const std::string exact = R"({"OPENAI_API_KEY":"sk-kestrune-0123456789abcd","tokens":null})";
    struct Case {
        std::optional<std::string> bytes;
        bool codex_on;
        std::string_view key;
        bool found;
    };
    // The match is exact in both member name and value. In the raw literals \n is a JSON escape,
    // so that value decodes to the key plus a newline and does not match. An empty key finds
    // nothing, and the last case holds the right key but is refused because a stray 0xFF makes the
    // text invalid UTF-8.
    const Case cases[] = {
        {exact, false, kKey, true},
        {exact, true, kKey, false},
        {exact, false, "", false},
        {std::nullopt, false, kKey, false},
        {"not json", false, kKey, false},
        {R"(["sk-kestrune-0123456789abcd"])", false, kKey, false},
        {R"({"OPENAI_API_KEY":"sk-kestrune-0123456789abcd\n"})", false, kKey, false},
        {R"({"OPENAI_API_KEY":" sk-kestrune-0123456789abcd"})", false, kKey, false},
        {R"({"OPENAI_API_KEY":"SK-KESTRUNE-0123456789ABCD"})", false, kKey, false},
        {R"({"OPENAI_API_KEY":null})", false, kKey, false},
        {R"({"openai_api_key":"sk-kestrune-0123456789abcd"})", false, kKey, false},
        {"{\"OPENAI_API_KEY\":\"sk-kestrune-0123456789abcd\",\"x\":\"\xFF\"}", false, kKey, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.value_or("(missing)"));
        auto finding = evaluate(c.bytes, c.codex_on, c.key, "/c/auth.json");
        EXPECT_EQ(finding.has_value(), c.found);
        if (finding) {
            // The finding carries just the last four characters of the key, here abcd, and the
            // path exactly as it was passed in.
            EXPECT_EQ(*finding, (StaleAuthFinding{"/c/auth.json", "abcd"}));
        }
    }
    EXPECT_EQ(to_json(StaleAuthFinding{"/c/auth.json", "abcd"}).dump(), R"({"authPath":"/c/auth.json","keySuffix":"abcd"})");
    EXPECT_EQ(to_json(StaleAuthFixResult{}).dump(), R"({"backupPath":null})");
}

TEST(StaleAuthGather, TheLegacyKeyCountsAsTheCodexKey) {
    Homes h;
    // With no key, state or auth file, gather succeeds with an empty optional; that is not an
    // error.
    auto none = gather();
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_FALSE(*none);

    // The newline is trimmed on reading, so the key gathered below equals kKey and can match the
    // value in auth.json exactly.
    write_file(h.data / "secret", std::string(kKey) + "\n");
    write_file(h.auth(), R"({"OPENAI_API_KEY":"sk-kestrune-0123456789abcd"})");
    auto g = gather();
    ASSERT_TRUE(g && *g);
    EXPECT_EQ((*g)->key, kKey);
    EXPECT_EQ((*g)->auth_path, h.auth());
    EXPECT_EQ((*g)->backup_dir, h.data / "auth-backups");
    EXPECT_FALSE((*g)->codex_on);
    EXPECT_TRUE(evaluate((*g)->auth_bytes, (*g)->codex_on, (*g)->key, (*g)->auth_path));
    // Gathering names the backup folder but does not create it; that is left to fix.
    EXPECT_FALSE(fs::exists(h.data / "auth-backups"));
}

TEST(StaleAuthGather, PassesFailuresOn) {
    Homes h;
    write_file(h.data / "secret-codex", kKey);
    // A state file that cannot be parsed must stop both calls. Taking it for the default would
    // mean codex off, and fix could then edit an auth.json that is in use.
    write_file(h.data / "state.json", "{");
    auto g = gather();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind, error::Kind::Json);
    EXPECT_FALSE(fix());
}

TEST(StaleAuthFix, KeepsTheSignInWithTheLastMemberInTheKeysPlace) {
    Homes h;
    write_file(h.data / "secret-codex", kKey);
    const std::string original =
        "{\"auth_mode\":\"chatgpt\",\"OPENAI_API_KEY\":\"sk-kestrune-0123456789abcd\",\"extra\":[1],"
        "\"tokens\":{\"id_token\":\"i\",\"refresh_token\":\"r\"},\"last_refresh\":\"2026-01-01T00:00:00Z\"}";
    write_file(h.auth(), original);

    auto result = fix();
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_TRUE(result->backup_path);
    // Removing the key moves the last member into its place: auth_mode, KEY, extra, tokens,
    // last_refresh becomes auth_mode, last_refresh, extra, tokens. The comparison is on bytes, so
    // it also fixes the two-space layout and the final newline.
    EXPECT_EQ(read_file(h.auth()),
              "{\n"
              "  \"auth_mode\": \"chatgpt\",\n"
              "  \"last_refresh\": \"2026-01-01T00:00:00Z\",\n"
              "  \"extra\": [\n"
              "    1\n"
              "  ],\n"
              "  \"tokens\": {\n"
              "    \"id_token\": \"i\",\n"
              "    \"refresh_token\": \"r\"\n"
              "  }\n"
              "}\n");
    EXPECT_EQ(testing::mode_of(h.auth()), 0600u);
    ASSERT_EQ(h.backups(), std::vector<fs::path>{fs::path(*result->backup_path)});
    EXPECT_TRUE(fs::path(*result->backup_path).filename().native().starts_with("auth-backup-"));
    // The backup holds the original bytes, not a reformatted copy, and is private to the user
    // because it still contains the key.
    EXPECT_EQ(read_file(*result->backup_path), original);
    EXPECT_EQ(testing::mode_of(*result->backup_path), 0600u);
    EXPECT_EQ(testing::mode_of(h.data / "auth-backups"), 0700u);

    // The key is gone now, so a second run succeeds, reports no backup path and leaves the number
    // of backups at one.
    auto again = fix();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->backup_path);
    EXPECT_EQ(h.backups().size(), 1u);
}

TEST(StaleAuthFix, DeletesAFileLeftWithoutSignIn) {
    // Once the key is out, the first document is empty and the second has only a null tokens
    // member. Neither holds a sign-in, so the file is deleted instead of being rewritten.
    for (std::string original : {std::string(R"({"OPENAI_API_KEY":"sk-kestrune-0123456789abcd"})"),
                                 std::string("{\n  \"tokens\": null,\n  \"OPENAI_API_KEY\": \"sk-kestrune-0123456789abcd\"\n}\n")}) {
        SCOPED_TRACE(original);
        Homes h;
        write_file(h.data / "secret-codex", std::string(kKey) + "\n");
        write_file(h.auth(), original);
        auto result = fix();
        ASSERT_TRUE(result) << result.error().display();
        ASSERT_TRUE(result->backup_path);
        EXPECT_FALSE(fs::exists(h.auth()));
        EXPECT_EQ(read_file(*result->backup_path), original);
        auto again = fix();
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->backup_path);
    }
}

TEST(StaleAuthFix, ALaterFixKeepsTheEarlierBackup) {
    Homes h;
    write_file(h.data / "secret-codex", kKey);
    const std::string first = R"({"OPENAI_API_KEY":"sk-kestrune-0123456789abcd","n":1})";
    const std::string second = R"({"OPENAI_API_KEY":"sk-kestrune-0123456789abcd","n":2})";
    write_file(h.auth(), first);
    auto one = fix();
    write_file(h.auth(), second);
    auto two = fix();
    ASSERT_TRUE(one && one->backup_path && two && two->backup_path);
    // Both fixes may run within one second, so the names must differ even when their time part is
    // the same.
    EXPECT_NE(*one->backup_path, *two->backup_path);
    EXPECT_EQ(read_file(*one->backup_path), first);
    EXPECT_EQ(read_file(*two->backup_path), second);
    // The stem is the first name without .json. If the second name begins with it, the two share a
    // time part and the later one must carry -1 before the extension; otherwise the times differ
    // and there is no suffix to check.
    std::string stem = fs::path(*one->backup_path).stem().native();
    if (fs::path(*two->backup_path).filename().native().starts_with(stem)) {  // the same second
        EXPECT_EQ(fs::path(*two->backup_path).filename().native(), stem + "-1.json");
    }
}

TEST(StaleAuthFix, DoesNothingWithoutAFinding) {
    struct Case {
        std::string_view name, key, auth;
        bool codex_on;
    };
    const Case cases[] = {
        {"codex on", kKey, R"({"OPENAI_API_KEY":"sk-kestrune-0123456789abcd"})", true},
        {"no key", "", R"({"OPENAI_API_KEY":"sk-kestrune-0123456789abcd"})", false},
        {"other key", kKey, R"({"OPENAI_API_KEY":"sk-someone-else"})", false},
        {"no file", kKey, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Homes h;
        // Empty strings in the table mean that the file is not written at all, not that an empty
        // file exists.
        if (!c.key.empty()) write_file(h.data / "secret-codex", c.key);
        if (!c.auth.empty()) write_file(h.auth(), c.auth);
        if (c.codex_on) h.codex_on();
        auto result = fix();
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_FALSE(result->backup_path);
        EXPECT_TRUE(h.backups().empty());
        if (!c.auth.empty()) {
            // Doing nothing includes not reformatting: the bytes must be the same as those written
            // above.
            EXPECT_EQ(read_file(h.auth()), c.auth);
        }
    }
}

}  // namespace
}  // namespace velnor::stale_auth
