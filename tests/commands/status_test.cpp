#include "commands/status.hpp"

#include <gtest/gtest.h>

#include "binpath.hpp"
#include "codex/atomic.hpp"
#include "support/temp.hpp"

namespace velnor::commands {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class StatusTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path data_dir = dir / "data";
    std::filesystem::path home = dir / "home";
    ScopedEnv data{"VELNOR_DATA_DIR", data_dir.string()};
    ScopedEnv test_home{"VELNOR_TEST_HOME", home.string()};
    ScopedEnv path{"PATH", (dir / "bin").string()};

    AppStatus status() {
        auto s = get_status();
        EXPECT_TRUE(s.has_value()) << s.error();
        return s.value_or(AppStatus{});
    }
};

TEST_F(StatusTest, EveryKeyIsPresentInOrderAndNothingIsCreated) {
    auto s = get_status();
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(to_json(*s).dump(),
              "{\"has_key\":false,\"key_suffix\":null,\"keys\":{\"claude\":null,\"codex\":null},"
              "\"account_email\":null,"
              "\"codex\":{\"installed\":" + std::string(binpath::find("codex") ? "true" : "false") +
                  ",\"active\":false,\"base_url\":null,\"active_since\":null},"
                  "\"claude\":{\"installed\":" + std::string(binpath::find("claude") ? "true" : "false") +
                  ",\"active\":false,\"base_url\":null,\"active_since\":null},"
                  "\"codex_chatgpt_parked\":false,\"drift_recovered_tools\":[]}");
    EXPECT_FALSE(std::filesystem::exists(data_dir));
}

TEST_F(StatusTest, KeySuffixesCountCharacters) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;  // key file name, contents
        std::optional<std::string> claude, codex, key_suffix;
    };
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt, std::nullopt},
        {{{"secret-claude", "sk-claude-1234\n"}}, "1234", std::nullopt, "1234"},
        {{{"secret-codex", "  sk-шифр-ключ  "}, {"secret-claude", "sk-claude-9876"}}, "9876", "ключ", "ключ"},
        {{{"secret", "legacy-abcd"}}, "abcd", "abcd", "abcd"},
        {{{"secret", "legacy-abcd"}, {"secret-codex", "xyz"}}, "abcd", "xyz", "xyz"},
        {{{"secret-codex", " \n"}, {"secret-claude", "😀😁😂😃😄"}}, "😁😂😃😄", std::nullopt, "😁😂😃😄"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(data_dir);
        std::string trace;
        for (const auto& [name, contents] : c.files) {
            write_file(data_dir / name, contents);
            trace += name + " ";
        }
        SCOPED_TRACE(trace);
        AppStatus s = status();
        EXPECT_EQ(s.keys.claude, c.claude);
        EXPECT_EQ(s.keys.codex, c.codex);
        EXPECT_EQ(s.key_suffix, c.key_suffix);
        EXPECT_EQ(s.has_key, c.key_suffix.has_value());
    }
}

TEST_F(StatusTest, RecordsCopiedAsTheyStand) {
    write_file(data_dir / "state.json", testing::fixture("state/full.json"));
    write_file(data_dir / "preferences.json", "{\"display_name\":\"Al\",\"account_email\":\"al@example.com\"}");
    std::filesystem::create_directories(home);  // the Codex home
    AppStatus s = status();
    EXPECT_TRUE(s.codex.installed);
    EXPECT_TRUE(s.codex.active);
    EXPECT_EQ(s.codex.base_url, "https://api.kestrune.example");
    EXPECT_EQ(to_json(s.codex)["active_since"], "2025-01-02T03:04:05.120Z");
    EXPECT_FALSE(s.claude.active);
    EXPECT_EQ(s.account_email, "al@example.com");
    EXPECT_EQ(s.drift_recovered_tools, std::vector<std::string>{"claude"});
    EXPECT_FALSE(s.codex_chatgpt_parked) << "\"{}\" is no sign-in";

    // Unreadable preferences only cost the e-mail.
    write_file(data_dir / "preferences.json", "{\"account_email\":");
    EXPECT_EQ(status().account_email, std::nullopt);
}

TEST_F(StatusTest, InstalledByDirectoryOrProgram) {
    std::filesystem::create_directories(dir / "bin");
    write_file(dir / "bin" / "codex", "#!/bin/sh\n");
    std::filesystem::permissions(dir / "bin" / "codex", std::filesystem::perms::owner_all);
    EXPECT_TRUE(status().codex.installed) << "the program alone counts";
    std::filesystem::create_directories(home / ".claude");
    EXPECT_TRUE(status().claude.installed);
}

TEST_F(StatusTest, ChatGptSignInParkedOnlyWhileCodexIsOn) {
    const std::string chatgpt = R"({"auth_mode":"chatgpt","tokens":{"access_token":"t"}})";
    struct Case {
        bool active;
        std::optional<std::optional<std::string>> original;  // none: no snapshot
        bool parked;
    };
    const Case cases[] = {
        {true, std::optional<std::string>(chatgpt), true},
        {false, std::optional<std::string>(chatgpt), false},
        {true, std::optional<std::string>(R"({"OPENAI_API_KEY":"sk-user"})"), false},
        {true, std::optional<std::string>("{not json"), false},
        {true, std::optional<std::string>(), false},
        {true, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.active << " " << (c.original ? c.original->value_or("none") : "-"));
        state::AppState st;
        st.codex.active = c.active;
        if (c.original) st.codex.original = state::CodexOriginals{*c.original, std::nullopt, std::nullopt};
        EXPECT_EQ(build_status(st, {}).codex_chatgpt_parked, c.parked);
    }
}

TEST_F(StatusTest, FailsOnUnreadableStateOrKeys) {
    write_file(data_dir / "state.json", "{\"schema_version\":2,");
    auto s = get_status();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().starts_with("invalid JSON in " + (data_dir / "state.json").string() + ": ")) << s.error();
    EXPECT_EQ(read_file(data_dir / "state.json"), "{\"schema_version\":2,");

    std::filesystem::remove(data_dir / "state.json");
    std::filesystem::create_directories(data_dir / "secret-codex");
    s = get_status();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().starts_with("io error on " + (data_dir / "secret-codex").string() + ": ")) << s.error();
}

}  // namespace
}  // namespace velnor::commands
