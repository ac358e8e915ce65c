// Switching off and the drift notice through `velnor headless`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codex/config_toml.hpp"
#include "support/headless_host.hpp"
#include "support/loopback_http.hpp"
#include "support/machine.hpp"

namespace velnor::commands {
namespace {

using testing::HeadlessHost;
using testing::Machine;
using util::json::ordered_json;
namespace fs = std::filesystem;

// A gateway whose model list offers nothing, so the default-model task never rewrites config.toml.
struct Gateway {
    testing::LoopbackServer server{
        [](const testing::ReceivedRequest&) { return testing::Reply::json(200, R"({"data":[]})"); }};
};

// What an edit while switched on does to each tool's file, and what must survive switching off.
enum class Between { Nothing, UserEdit };

TEST(RoundTripPort18737, CodexConfigComesBackAsItWas) {
    Gateway gateway;
    const std::string_view fixtures[] = {"own_provider.toml", "crlf.toml", "bom.toml", "profiles.toml",
                                         "no_final_newline.toml", "comments_only.toml"};
    for (std::string_view name : fixtures) {
        for (Between between : {Between::Nothing, Between::UserEdit}) {
            SCOPED_TRACE(std::string(name) + (between == Between::Nothing ? ", untouched" : ", edited while on"));
            Machine m;
            m.key(secrets::Vendor::Codex, "sk-codex-abcd");
            const std::string user = testing::fixture(fs::path("codex/config") / name);
            testing::write_file(m.config(), user);
            HeadlessHost host(m.dir());
            host.ok("switch_codex_on", {{"baseUrl", gateway.server.url()}});
            ASSERT_TRUE(fs::is_directory(m.home() / "skills"));
            if (between == Between::UserEdit)
                testing::write_file(m.config(), testing::read_file(m.config()) + "approval_policy = \"never\"\n");
            host.ok("switch_codex_off");

            const std::string back = testing::read_file(m.config());
            if (between == Between::Nothing) {
                EXPECT_EQ(back, user);
            } else {
                // Surgical: the edit stays, the user's provider is back, the takeover is gone.
                EXPECT_NE(back.find("approval_policy = \"never\""), std::string::npos);
                EXPECT_EQ(codex::config_toml::top_level_model_provider(back),
                          codex::config_toml::top_level_model_provider(user));
                EXPECT_FALSE(codex::config_toml::holds_takeover(back));
            }
            // The image skill's folder was made by the takeover and is empty again.
            EXPECT_FALSE(fs::exists(m.home() / "skills"));
        }
    }
}

TEST(RoundTripPort18737, FoldersTheUserHadOrFilledStay) {
    Gateway gateway;
    for (bool had_skills : {true, false}) {
        SCOPED_TRACE(had_skills ? "skills existed" : "skills filled while on");
        Machine m;
        m.key(secrets::Vendor::Codex, "sk-codex-abcd");
        if (had_skills) fs::create_directories(m.home() / "skills");
        HeadlessHost host(m.dir());
        host.ok("switch_codex_on", {{"baseUrl", gateway.server.url()}});
        if (!had_skills) testing::write_file(m.home() / "skills" / "mine" / "SKILL.md", "mine\n");
        host.ok("switch_codex_off");
        EXPECT_TRUE(fs::is_directory(m.home() / "skills"));
        EXPECT_FALSE(fs::exists(m.home() / "skills" / "velnor-image"));
    }
}

TEST(RoundTrip, ClaudeSettingsComeBackAsTheyWere) {
    Gateway gateway;
    const std::string_view fixtures[] = {"model-overrides.json", "unrelated-keys.json", "user-gateway.json",
                                         "shared-mode.json", "empty-object.json"};
    for (std::string_view name : fixtures) {
        for (Between between : {Between::Nothing, Between::UserEdit}) {
            SCOPED_TRACE(std::string(name) + (between == Between::Nothing ? ", untouched" : ", edited while on"));
            Machine m;
            m.key(secrets::Vendor::Claude, "sk-ant-abcd");
            const std::string user = testing::fixture(fs::path("claude/settings") / name);
            testing::write_file(m.settings(), user);
            fs::permissions(m.settings(), fs::perms(0644));
            HeadlessHost host(m.dir());
            host.ok("switch_claude_on", {{"baseUrl", gateway.server.url()}});
            EXPECT_EQ(testing::mode_of(m.settings()), 0600u);
            if (between == Between::UserEdit) {
                auto live = nlohmann::ordered_json::parse(testing::read_file(m.settings()));
                live["statusLine"] = "compact";
                testing::write_file(m.settings(), live.dump(4));
            }
            host.ok("switch_claude_off");

            const std::string back = testing::read_file(m.settings());
            if (between == Between::Nothing) {
                EXPECT_EQ(back, user);
            } else {
                // Surgical: the same content plus the edit, in the writer's own layout.
                nlohmann::json expected = nlohmann::json::parse(user);
                expected["statusLine"] = "compact";
                EXPECT_EQ(nlohmann::json::parse(back), expected);
            }
            EXPECT_EQ(testing::mode_of(m.settings()), 0644u);
        }
    }
}

TEST(RoundTrip, ClaudeFolderMadeByTheTakeoverGoesAgain) {
    Gateway gateway;
    Machine m;
    m.key(secrets::Vendor::Claude, "sk-ant-abcd");
    testing::write_file(m.home() / ".local" / "bin" / "claude", "#!/bin/sh\n");
    HeadlessHost host(m.dir());
    host.ok("switch_claude_on", {{"baseUrl", gateway.server.url()}});
    ASSERT_TRUE(fs::exists(m.settings()));
    host.ok("switch_claude_off");
    EXPECT_FALSE(fs::exists(m.claude_dir()));
}

TEST(SwitchOff, ToolRecordedOffIsLeftAloneWhateverItsFileHolds) {
    Machine m;
    const std::string managed = "openai_base_url = \"http://127.0.0.1:18737/v1\"\n";
    const std::string taken = R"({"env":{"ANTHROPIC_BASE_URL":"https://gw.example","ANTHROPIC_AUTH_TOKEN":"k"}})";
    testing::write_file(m.config(), managed);
    testing::write_file(m.settings(), taken);
    HeadlessHost host(m.dir());
    host.ok("app_version");
    for (auto path : {m.config(), m.settings()}) Machine::age(path);
    const Machine::Seen config = Machine::seen(m.config()), settings = Machine::seen(m.settings());
    EXPECT_EQ(host.ok("switch_codex_off")["codex"]["active"], false);
    EXPECT_EQ(host.ok("switch_claude_off")["claude"]["active"], false);
    EXPECT_EQ(Machine::seen(m.config()), config);
    EXPECT_EQ(Machine::seen(m.settings()), settings);
    EXPECT_FALSE(fs::exists(m.state_file()));
}

TEST(SwitchOff, WithoutASnapshotOnlyTheManagedPartsGo) {
    Machine m;
    state::AppState app;
    app.codex.active = true;
    app.codex.base_url = "https://gw.example";
    app.claude.active = true;
    app.claude.base_url = "https://gw.example";
    const std::string own_auth = "{\"OPENAI_API_KEY\":\"sk-user-own\"}\n";
    testing::write_file(m.config(), "model = \"o3\"\nopenai_base_url = \"http://127.0.0.1:18737/v1\"\n");
    testing::write_file(m.auth(), own_auth);
    testing::write_file(m.settings(),
                        R"({"env":{"ANTHROPIC_BASE_URL":"https://gw.example","ANTHROPIC_AUTH_TOKEN":"k","ANTHROPIC_MODEL":"opus"}})");
    HeadlessHost host(m.dir());
    host.ok("app_version");
    m.state(app);
    ordered_json codex = host.ok("switch_codex_off")["codex"];
    EXPECT_EQ(codex, (ordered_json{{"installed", true}, {"active", false}, {"base_url", nullptr}, {"active_since", nullptr}}));
    host.ok("switch_claude_off");
    EXPECT_EQ(testing::read_file(m.config()), "model = \"o3\"\n");
    EXPECT_EQ(testing::read_file(m.auth()), own_auth);
    auto settings = util::json::parse(testing::read_file(m.settings()), util::json::Duplicates::Reject);
    EXPECT_EQ(*settings, (ordered_json{{"env", {{"ANTHROPIC_MODEL", "opus"}}}}));
    EXPECT_EQ(m.state(), state::AppState{});
}

TEST(DismissDriftNotice, ClearsTheWholeListAndWritesOnlyWhenThereIsOne) {
    Machine m;
    HeadlessHost host(m.dir());
    host.ok("app_version");
    state::AppState app;
    m.state(app);
    const Machine::Seen empty = Machine::seen(m.state_file());
    EXPECT_EQ(host.ok("dismiss_drift_notice")["drift_recovered_tools"], ordered_json::array());
    EXPECT_EQ(Machine::seen(m.state_file()), empty);

    app.drift_recovered_tools = {"codex", "claude"};
    m.state(app);
    EXPECT_EQ(host.ok("dismiss_drift_notice")["drift_recovered_tools"], ordered_json::array());
    EXPECT_EQ(testing::read_file(m.state_file()).find("drift_recovered_tools"), std::string::npos);
}

}  // namespace
}  // namespace velnor::commands
