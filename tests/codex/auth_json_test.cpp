/*
 * Pins down when a placeholder auth.json is written, recognised and removed, mostly through tables
 * of file contents. Each table case gets a fresh temporary directory, and both the returned flag
 * and the bytes left on disk are compared, so a wrong answer and a wrong side effect are caught
 * separately. Seeding and removal meet in one record: what seed_stub writes is what is_our_stub
 * must accept. The ChatGPT login check works on bytes alone and needs no file.
 */
#include "codex/auth_json.hpp"

#include <gtest/gtest.h>

#include "support/temp.hpp"

namespace velnor::codex::auth_json {
namespace {

using testing::TempDir;
using testing::write_file;

// The file's bytes, or none when it is missing.
std::optional<std::string> contents(const std::filesystem::path& path) {
    // Checked first so that a missing file and an empty one stay different results.
    if (!std::filesystem::exists(path)) return std::nullopt;
    return testing::read_file(path);
}

TEST(AuthJsonPlaceholder, RecordIsFixed) {
    // Lowercase letters and hyphens need no JSON escaping, so the record can be built by plain
    // concatenation: 19 bytes before the key, 29 for the key and 3 after it make 51.
    EXPECT_EQ(kPlaceholderKey.size(), 29u);
    for (char c : kPlaceholderKey) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-') << c;
    EXPECT_EQ(kPlaceholderRecord.size(), 51u);
    EXPECT_EQ(kPlaceholderRecord, "{\"OPENAI_API_KEY\":\"" + std::string(kPlaceholderKey) + "\"}\n");
}

TEST(AuthJsonSeed, WritesOnlyWhereCodexWouldLackItsOwnKey) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        bool written;
    };
    // Text that doesn't parse, or whose root is no object, is left alone, while an empty or
    // newline-only file counts as missing. A ChatGPT login is replaced even when it also holds a
    // key. With tokens and no mode, an empty string key blocks the write but a null key doesn't;
    // without tokens, a blank key is no obstacle.
    const Case cases[] = {
        {"missing", std::nullopt, true},
        {"empty", "", true},
        {"newline only", "\n", true},
        {"not json", "{\"OPENAI_API_KEY\": \"sk-", false},
        {"array root", "[1, 2]", false},
        {"string root", "\"sk-x\"", false},
        {"usable key", "{\"OPENAI_API_KEY\": \"sk-user\"}", false},
        {"blank key", "{\"OPENAI_API_KEY\": \"   \"}", true},
        {"null key", "{\"OPENAI_API_KEY\": null}", true},
        {"numeric key", "{\"OPENAI_API_KEY\": 5}", true},
        {"no key, empty tokens", "{\"tokens\": {}}", true},
        {"usable key, empty tokens", "{\"OPENAI_API_KEY\": \"sk-user\", \"tokens\": {}}", false},
        {"chatgpt mode with key", "{\"auth_mode\": \"chatgpt\", \"OPENAI_API_KEY\": \"sk-u\", \"tokens\": {\"a\": 1}}", true},
        {"apikey mode with tokens", "{\"auth_mode\": \"apikey\", \"tokens\": {\"a\": 1}}", false},
        {"short mode", "{\"auth_mode\": \"chat\", \"tokens\": {\"a\": 1}}", false},
        {"tokens, no mode, no key", "{\"tokens\": {\"id_token\": \"x\"}}", true},
        {"tokens, no mode, null key", "{\"OPENAI_API_KEY\": null, \"tokens\": \"t\"}", true},
        {"tokens, no mode, empty key", "{\"OPENAI_API_KEY\": \"\", \"tokens\": [1]}", false},
        {"placeholder itself", std::string(kPlaceholderRecord), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir / "auth.json";
        if (c.before) write_file(path, *c.before);
        auto seeded = seed_stub(path);
        ASSERT_TRUE(seeded) << seeded.error().display();
        EXPECT_EQ(*seeded, c.written);
        // A write replaces the whole file and merges nothing, so old tokens are gone. Without a
        // write the bytes must be exactly as before, and a missing file must stay missing.
        EXPECT_EQ(contents(path), c.written ? std::optional<std::string>(kPlaceholderRecord) : c.before);
        if (c.written) {
            EXPECT_EQ(testing::mode_of(path), 0600u);
        }
    }
}

TEST(AuthJsonSeed, SecondSeedWritesNothing) {
    TempDir dir;
    auto path = dir / "auth.json";
    // Comparing the result itself with a bool also fails on an error, so no separate success check
    // is needed. The second call finds a usable key, the placeholder, and leaves it.
    ASSERT_EQ(seed_stub(path), true);
    EXPECT_EQ(seed_stub(path), false);
}

TEST(AuthJsonSeed, UnreadableFileIsAnErrorNamingIt) {
    TempDir dir;
    auto path = dir / "auth.json";
    std::filesystem::create_directory(path);  // unreadable as a file, even for root
    auto seeded = seed_stub(path);
    ASSERT_FALSE(seeded);
    EXPECT_EQ(seeded.error().kind, error::Kind::Io);
    EXPECT_EQ(seeded.error().path, path);
}

TEST(AuthJsonOurStub, RecognisesOnlyThePlaceholderWithoutTokens) {
    const std::string key(kPlaceholderKey);
    struct Case {
        const char* name;
        std::optional<std::string> content;
        bool ours;
    };
    // The key must match exactly, so one leading space is enough to disown the file. Null tokens
    // count as none, but an empty tokens object doesn't.
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"record", std::string(kPlaceholderRecord), true},
        {"with auth_mode", "{\"auth_mode\": \"apikey\", \"OPENAI_API_KEY\": \"" + key + "\"}", true},
        {"with null tokens", "{\"OPENAI_API_KEY\": \"" + key + "\", \"tokens\": null}", true},
        {"with empty tokens", "{\"OPENAI_API_KEY\": \"" + key + "\", \"tokens\": {}}", false},
        {"other key", "{\"OPENAI_API_KEY\": \"sk-user\"}", false},
        {"padded key", "{\"OPENAI_API_KEY\": \" " + key + "\"}", false},
        {"truncated", "{\"OPENAI_API_KEY\": \"" + key + "\"", false},
        {"array", "[\"" + key + "\"]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir / "auth.json";
        if (c.content) write_file(path, *c.content);
        // Asked before the removal, which would delete the evidence. Both must agree, and for a
        // missing file the removal answers false.
        EXPECT_EQ(is_our_stub(path), c.ours);
        EXPECT_EQ(remove_stub_if_ours(path), c.ours);
        EXPECT_EQ(contents(path), c.ours ? std::nullopt : c.content);
    }
}

TEST(AuthJsonChatgpt, DecidesOnReplacedTextAndRejectsUnparseable) {
    // The stray byte becomes a replacement character, so the mode is no longer exactly "chatgpt"
    // and still counts. In the next case the lone lead byte must not swallow the closing quote, or
    // the JSON would break.
    EXPECT_TRUE(is_chatgpt_login_bytes("{\"auth_mode\": \"chatgpt\xff\", \"tokens\": {\"a\": 1}}"));
    EXPECT_TRUE(is_chatgpt_login_bytes("{\"note\": \"\xc3\", \"tokens\": {\"a\": 1}}"));
    EXPECT_FALSE(is_chatgpt_login_bytes("{\"tokens\": {\"a\": 1}"));
    EXPECT_FALSE(is_chatgpt_login_bytes(""));
    EXPECT_FALSE(is_chatgpt_login_bytes("{\"auth_mode\": \"chatgpt\", \"tokens\": null}"));
}

}  // namespace
}  // namespace velnor::codex::auth_json
