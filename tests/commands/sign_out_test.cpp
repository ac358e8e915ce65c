// Sign-out and the switch-off commands through `velnor headless`.
#include <gtest/gtest.h>

#include <future>

#include "codex/auth_json.hpp"
#include "commands/sign_out.hpp"
#include "desktop_login.hpp"
#include "support/headless_host.hpp"
#include "support/loopback_http.hpp"
#include "support/machine.hpp"

namespace velnor::commands {
namespace {

using testing::HeadlessHost;
using testing::LoopbackServer;
using testing::Machine;
using testing::Reply;
using testing::ScopedEnv;
using util::json::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kUserConfig = "model = \"gpt-user\"\n";
constexpr std::string_view kChatgptLogin =
    "{\"auth_mode\":\"chatgpt\",\"OPENAI_API_KEY\":null,\"tokens\":{\"id_token\":\"t\",\"refresh_token\":\"r\"}}\n";
constexpr std::string_view kUserSettings = "{\n  \"theme\": \"dark\"\n}\n";

ordered_json off_status() {
    ordered_json off = {{"installed", true}, {"active", false}, {"base_url", nullptr}, {"active_since", nullptr}};
    return {{"has_key", false},
            {"key_suffix", nullptr},
            {"keys", {{"claude", nullptr}, {"codex", nullptr}}},
            {"account_email", nullptr},
            {"codex", off},
            {"claude", off},
            {"codex_chatgpt_parked", false},
            {"drift_recovered_tools", ordered_json::array()}};
}

// Only the legacy key, both tools on (Codex over a ChatGPT sign-in), a drift notice and an
// account e-mail: sign-out gives everything back and forgets the rest.
TEST(SignOut, SwitchesEverythingOffAndForgetsTheUser) {
    Machine m;
    m.legacy_key("sk-legacy-wxyz");
    state::AppState app;
    app.codex.active = true;
    app.codex.base_url = "https://gw.example";
    app.codex.active_since = util::time::now();
    app.codex.original = state::CodexOriginals{std::string(kChatgptLogin), std::string(kUserConfig), std::nullopt};
    app.claude.active = true;
    app.claude.base_url = "https://gw.example";
    app.claude.active_since = util::time::now();
    const ordered_json none = ordered_json::object();
    app.claude.original = state::ClaudeOriginals{std::nullopt, std::nullopt, none, none, false, true};
    app.drift_recovered_tools = {"claude"};
    testing::write_file(m.config(), "openai_base_url = \"http://127.0.0.1:18737/v1\"\n" + std::string(kUserConfig));
    testing::write_file(m.auth(), codex::auth_json::kPlaceholderRecord);
    testing::write_file(m.settings(), R"({"theme": "dark", "env": {"ANTHROPIC_BASE_URL": "https://gw.example",
                                          "ANTHROPIC_AUTH_TOKEN": "sk-legacy-wxyz"}})");
    testing::write_file(m.data() / "preferences.json", R"({"display_name": "Ann", "account_email": "ann@example.com"})");
    HeadlessHost host(m.dir());
    host.ok("app_version");
    m.state(app);
    ordered_json before = host.ok("get_status");
    ASSERT_EQ(before["codex_chatgpt_parked"], true);
    ASSERT_EQ(before["keys"], (ordered_json{{"claude", "wxyz"}, {"codex", "wxyz"}}));

    EXPECT_EQ(host.ok("sign_out"), off_status());
    EXPECT_EQ(testing::read_file(m.config()), kUserConfig);
    EXPECT_EQ(testing::read_file(m.auth()), kChatgptLogin);
    EXPECT_EQ(testing::read_file(m.settings()), kUserSettings);
    EXPECT_FALSE(fs::exists(secrets::legacy_key_file(m.data())));
    EXPECT_EQ(m.state(), state::AppState{});
    EXPECT_EQ(testing::read_file(m.data() / "preferences.json"), "{\n  \"display_name\": \"Ann\"\n}\n");
    EXPECT_EQ(host.ok("get_status"), off_status());
}

// A sign-in approved in the browser while sign-out runs: the poll that brings the keys finds
// its sign-in gone and files nothing.
TEST(SignOut, PollApprovedAfterSignOutStoresNothing) {
    Machine m;
    ScopedEnv data("VELNOR_DATA_DIR", m.data().string());
    ScopedEnv home("VELNOR_TEST_HOME", m.home().string());
    testing::Gate polled, answer;
    LoopbackServer portal([&](const testing::ReceivedRequest& r) {
        if (r.target == "/api/desktop-auth/start")
            return Reply::json(200, R"({"login_id":"L1","poll_secret":"S1","user_code":"C","expires_in":600,"interval":5})");
        polled.open();
        answer.wait();
        return Reply::json(200, R"({"status":"approved","email":"a@b","keys":{"claude":"sk-ant-x","codex":"sk-codex-x"}})");
    });
    ScopedEnv portal_env("VELNOR_PORTAL_BASE", portal.url());
    ScopedEnv bypass("VELNOR_PORTAL_BYPASS", std::nullopt);
    ASSERT_TRUE(desktop_login::login_start("en").has_value());
    auto poll = std::async(std::launch::async, [] { return desktop_login::login_poll(); });
    ASSERT_TRUE(polled.wait());

    auto out = sign_out();
    ASSERT_TRUE(out.has_value()) << out.error();
    answer.open();
    auto r = poll.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, desktop_login::Status::Expired);
    for (auto vendor : {secrets::Vendor::Claude, secrets::Vendor::Codex})
        EXPECT_FALSE(fs::exists(secrets::key_file(m.data(), vendor)));
    EXPECT_FALSE(fs::exists(m.data() / "preferences.json"));
}

TEST(SignOut, WithNothingToForgetWritesNothing) {
    for (std::optional<std::string> prefs : {std::optional<std::string>(), std::optional<std::string>("{not json")}) {
        SCOPED_TRACE(prefs.value_or("no preferences"));
        Machine m;
        if (prefs) {
            testing::write_file(m.data() / "preferences.json", *prefs);
            Machine::age(m.data() / "preferences.json");
        }
        const Machine::Seen before = Machine::seen(m.data() / "preferences.json");
        HeadlessHost host(m.dir());
        ordered_json status = host.ok("sign_out");
        EXPECT_EQ(status["has_key"], false);
        EXPECT_FALSE(fs::exists(m.state_file()));
        EXPECT_EQ(Machine::seen(m.data() / "preferences.json"), before) << "unreadable preferences count as empty";
    }
}

TEST(SignOut, OnlyAnEmailBecomesAnEmptyRecord) {
    Machine m;
    m.key(secrets::Vendor::Claude, "sk-ant-abcd");
    m.key(secrets::Vendor::Codex, "sk-codex-abcd");
    testing::write_file(m.data() / "preferences.json", R"({"account_email": "ann@example.com"})");
    HeadlessHost host(m.dir());
    host.ok("sign_out");
    EXPECT_EQ(testing::read_file(m.data() / "preferences.json"), "{}\n");
    EXPECT_FALSE(fs::exists(secrets::key_file(m.data(), secrets::Vendor::Claude)));
    EXPECT_FALSE(fs::exists(secrets::key_file(m.data(), secrets::Vendor::Codex)));
}

// A step that fails ends sign-out there: what came before stays done, what comes after is
// left as it was, and the error is the failing step's own.
TEST(SignOut, StopsAtTheFirstFailureKeepingWhatIsDone) {
    struct Case {
        std::string name;
        bool claude_settings_broken;  // else the Codex key file is a directory, which cannot be deleted
    };
    for (const Case& c : {Case{"Claude Code cannot be switched off", true}, Case{"a key file cannot be deleted", false}}) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.key(secrets::Vendor::Claude, "sk-ant-abcd");
        m.legacy_key("sk-legacy-wxyz");
        if (c.claude_settings_broken) {
            m.key(secrets::Vendor::Codex, "sk-codex-abcd");
        } else {
            testing::write_file(secrets::key_file(m.data(), secrets::Vendor::Codex) / "inside", "x");
        }
        testing::write_file(m.data() / "preferences.json", R"({"account_email": "ann@example.com"})");
        state::AppState app;
        app.codex.active = true;
        app.codex.base_url = "https://gw.example";
        app.codex.original = state::CodexOriginals{std::nullopt, std::string(kUserConfig), std::nullopt};
        app.claude.active = true;
        app.claude.base_url = "https://gw.example";
        app.claude.original = state::ClaudeOriginals{};
        app.drift_recovered_tools = {"codex"};
        testing::write_file(m.config(), "openai_base_url = \"http://127.0.0.1:18737/v1\"\n" + std::string(kUserConfig));
        testing::write_file(m.settings(), c.claude_settings_broken ? "{not json" : R"({"env": {"ANTHROPIC_BASE_URL": "https://gw.example",
                                          "ANTHROPIC_AUTH_TOKEN": "sk-ant-abcd"}})");
        HeadlessHost host(m.dir());
        host.ok("app_version");
        m.state(app);

        const std::string error = host.error("sign_out");
        state::AppState after = m.state();
        EXPECT_FALSE(after.codex.active) << "Codex was written off before the next step";
        EXPECT_EQ(testing::read_file(m.config()), kUserConfig);
        EXPECT_EQ(testing::read_file(m.data() / "preferences.json"), R"({"account_email": "ann@example.com"})");
        EXPECT_TRUE(fs::exists(secrets::legacy_key_file(m.data())));
        if (c.claude_settings_broken) {
            EXPECT_TRUE(error.starts_with("invalid JSON in " + m.settings().string() + ": ")) << error;
            EXPECT_TRUE(after.claude.active);
            EXPECT_EQ(after.drift_recovered_tools, std::vector<std::string>{"codex"});
            EXPECT_TRUE(fs::exists(secrets::key_file(m.data(), secrets::Vendor::Claude)));
        } else {
            const fs::path codex_key = secrets::key_file(m.data(), secrets::Vendor::Codex);
            EXPECT_TRUE(error.starts_with("io error on " + codex_key.string() + ": ")) << error;
            EXPECT_EQ(after, state::AppState{});
            EXPECT_FALSE(fs::exists(secrets::key_file(m.data(), secrets::Vendor::Claude))) << "deleted first";
        }
    }
}

TEST(SignOut, UnreadableStateFailsAndKeepsTheKeys) {
    Machine m;
    m.key(secrets::Vendor::Codex, "sk-codex-abcd");
    testing::write_file(m.state_file(), "{not json");
    HeadlessHost host(m.dir());
    EXPECT_TRUE(host.error("sign_out").starts_with("invalid JSON in " + m.state_file().string() + ": "));
    EXPECT_EQ(testing::read_file(secrets::key_file(m.data(), secrets::Vendor::Codex)), "sk-codex-abcd");
}

}  // namespace
}  // namespace velnor::commands
