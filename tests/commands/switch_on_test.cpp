// Switching on through `velnor headless`, against a loopback gateway. Codex switch-ons start the
// local proxy on its fixed port, so those suites take turns on it.
#include <gtest/gtest.h>

#include "codex/auth_json.hpp"
#include "codex/config_toml.hpp"
#include "support/headless_host.hpp"
#include "support/loopback_http.hpp"
#include "support/machine.hpp"
#include "util/json.hpp"

namespace velnor::commands {
namespace {

using testing::HeadlessHost;
using testing::LoopbackServer;
using testing::Machine;
using testing::Reply;
using util::json::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kUserConfig =
    "# my settings\n"
    "model = \"gpt-user\"\n"
    "approval_policy = \"never\"\n"
    "\n"
    "[profiles.work]\n"
    "model = \"o3\"\n";
constexpr std::string_view kProxyUrl = "http://127.0.0.1:18737/v1";
constexpr std::string_view kChatgptLogin =
    "{\"auth_mode\":\"chatgpt\",\"OPENAI_API_KEY\":null,\"tokens\":{\"id_token\":\"t\",\"refresh_token\":\"r\"}}\n";

std::string managed(std::string_view text, std::string_view url = kProxyUrl) {
    auto on = codex::config_toml::apply_on(text, url, "config.toml");
    if (!on) throw std::runtime_error(on.error().display());
    return *on;
}

std::string with_model(std::string_view text, std::string_view model) {
    auto set = codex::config_toml::set_top_level_model(text, model, "config.toml");
    if (!set) throw std::runtime_error(set.error().display());
    return *set;
}

// A gateway whose model list offers nothing, so the alignment task never rewrites config.toml.
struct Gateway {
    LoopbackServer server{[](const testing::ReceivedRequest&) { return Reply::json(200, R"({"data":[]})"); }};
    ordered_json base_url() const { return server.url(); }
};

// A host on a machine with a key for `vendor`, past its start-up: what a test stages from now
// on is what the command finds.
struct Started {
    Machine m;
    HeadlessHost host;
    explicit Started(secrets::Vendor vendor)
        : host((m.key(vendor, vendor == secrets::Vendor::Codex ? "sk-codex-abcd" : "sk-ant-abcd"), m.dir())) {
        host.ok("app_version");
    }
};

state::CodexOriginals user_snapshot(std::string_view config) {
    return state::CodexOriginals{std::nullopt, std::string(config), std::nullopt};
}

state::AppState codex_on(std::optional<state::CodexOriginals> snapshot, const std::string& base_url) {
    state::AppState app;
    app.codex.active = true;
    app.codex.active_since = util::time::parse_rfc3339("2024-05-01T10:00:00Z");
    app.codex.base_url = base_url;
    app.codex.original = std::move(snapshot);
    return app;
}

TEST(SwitchCodexOnPort18737, ReconcilesRecordAndLiveFile) {
    const std::string old_snapshot_config = with_model(kUserConfig, "gpt-old");
    struct Case {
        std::string name;
        std::function<state::AppState(const std::string& base_url)> record;
        std::string config;  // config.toml as the command finds it
        std::optional<std::string> log;  // the drift line, when there is one
        bool state_rewritten;
        std::function<state::CodexOriginals()> snapshot;  // what is recorded afterwards
    };
    const Case cases[] = {
        {"recorded active with a snapshot, live",
         [&](const std::string& url) { return codex_on(user_snapshot(kUserConfig), url); }, managed(kUserConfig),
         std::nullopt, false, [&] { return user_snapshot(kUserConfig); }},
        {"recorded active with a snapshot, not live",
         [&](const std::string& url) { return codex_on(user_snapshot(old_snapshot_config), url); },
         std::string(kUserConfig),
         "switch_codex_on: drift case B (external revert: backup \u2713, live \u2717); rebuilding via RebuildFreshSnapshot",
         true, [&] { return user_snapshot(with_model(kUserConfig, "gpt-old")); }},
        {"recorded active without a snapshot, live",
         [&](const std::string& url) { return codex_on(std::nullopt, url); }, managed(kUserConfig),
         "switch_codex_on: drift case C (backup lost: backup \u2717, live \u2713); rebuilding via RebuildKeepingBackup",
         true, [&] { return user_snapshot(managed(kUserConfig)); }},
        {"recorded active without a snapshot, not live",
         [&](const std::string& url) { return codex_on(std::nullopt, url); }, std::string(kUserConfig),
         "switch_codex_on: drift case D (full mismatch: backup \u2717, live \u2717); rebuilding via RebuildFreshSnapshot",
         true, [&] { return user_snapshot(kUserConfig); }},
        {"live but not recorded", [](const std::string&) { return state::AppState{}; }, managed(kUserConfig),
         std::nullopt, true, [&] { return user_snapshot(managed(kUserConfig)); }},
        {"another proxy port",
         [&](const std::string& url) { return codex_on(user_snapshot(old_snapshot_config), url); },
         managed(kUserConfig, "http://127.0.0.1:9999/v1"),
         "switch_codex_on: drift case no drift; rebuilding via RebuildKeepingBackup", true,
         [&] { return user_snapshot(old_snapshot_config); }},
        {"the older managed block",
         [&](const std::string& url) { return codex_on(user_snapshot(old_snapshot_config), url); },
         testing::fixture("codex/config/legacy_block.toml"),
         "switch_codex_on: drift case no drift; rebuilding via RebuildKeepingBackup", true,
         [&] { return user_snapshot(old_snapshot_config); }},
        {"recorded off", [](const std::string&) { return state::AppState{}; }, std::string(kUserConfig), std::nullopt,
         true, [&] { return user_snapshot(kUserConfig); }},
        {"recorded off with an old snapshot kept, live",
         [&](const std::string&) {
             state::AppState app;
             app.codex.original = user_snapshot(old_snapshot_config);
             return app;
         },
         managed(kUserConfig), std::nullopt, true, [&] { return user_snapshot(old_snapshot_config); }},
    };
    Gateway gateway;
    const std::string url = gateway.base_url();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started started(secrets::Vendor::Codex);
        Machine& m = started.m;
        HeadlessHost& host = started.host;
        m.state(c.record(url));
        testing::write_file(m.config(), c.config);
        testing::write_file(m.auth(), codex::auth_json::kPlaceholderRecord);
        const Machine::Seen state_before = Machine::seen(m.state_file());
        const Machine::Seen config_before = Machine::seen(m.config());

        ordered_json status = host.ok("switch_codex_on", {{"baseUrl", url}});
        EXPECT_EQ(status["codex"]["active"], true);
        EXPECT_EQ(status["codex"]["base_url"], url);

        EXPECT_EQ(Machine::seen(m.state_file()) != state_before, c.state_rewritten);
        if (!c.state_rewritten) {
            EXPECT_EQ(Machine::seen(m.config()), config_before) << "an intact takeover is not rewritten";
        } else {
            EXPECT_NE(status["codex"]["active_since"], "2024-05-01T10:00:00Z");
        }
        EXPECT_EQ(codex::config_toml::managed_base_url(m.config()), std::string(kProxyUrl));
        EXPECT_FALSE(codex::config_toml::is_legacy_format(m.config()));
        state::AppState after = m.state();
        EXPECT_TRUE(after.codex.active);
        state::CodexOriginals expected = c.snapshot();
        // A rebuild records the image skill's folder, which it made.
        if (c.state_rewritten) expected.created_dirs = {"skills"};
        EXPECT_EQ(after.codex.original, expected);
        if (c.log) {
            EXPECT_TRUE(host.wait_for_error(*c.log)) << host.errors();
        }

        host.finish();
        const std::string errors = host.errors();
        EXPECT_EQ(errors.find("older shape") != std::string::npos,
                  c.log && c.log->find("no drift") != std::string::npos)
            << errors;
        if (!c.log) {
            EXPECT_EQ(errors.find("drift case"), std::string::npos) << errors;
        }
    }
}

TEST(SwitchCodexOnPort18737, IntactTakeoverWritesStateOnlyForANewBaseUrl) {
    Gateway gateway;
    const std::string url = gateway.base_url();
    Started started(secrets::Vendor::Codex);
    Machine& m = started.m;
    HeadlessHost& host = started.host;
    state::AppState recorded = codex_on(user_snapshot(kUserConfig), "https://old.gateway.example");
    recorded.drift_recovered_tools = {"codex", "claude"};
    m.state(recorded);
    testing::write_file(m.config(), managed(kUserConfig));
    testing::write_file(m.auth(), codex::auth_json::kPlaceholderRecord);
    const Machine::Seen config_before = Machine::seen(m.config());

    ordered_json status = host.ok("switch_codex_on", {{"baseUrl", url}});
    EXPECT_EQ(Machine::seen(m.config()), config_before);
    state::AppState expected = recorded;
    expected.codex.base_url = url;
    EXPECT_EQ(m.state(), expected) << "only base_url changes; the drift list stays on a refresh";
    EXPECT_EQ(status["drift_recovered_tools"], ordered_json::array({"codex", "claude"}));
    EXPECT_EQ(status["codex"]["active_since"], "2024-05-01T10:00:00Z");
}

TEST(SwitchCodexOnPort18737, RebuildForgetsEveryCodexDriftEntry) {
    Gateway gateway;
    Started started(secrets::Vendor::Codex);
    Machine& m = started.m;
    HeadlessHost& host = started.host;
    state::AppState recorded;
    recorded.drift_recovered_tools = {"codex", "claude", "codex"};
    m.state(recorded);
    ordered_json status = host.ok("switch_codex_on", {{"baseUrl", gateway.base_url()}});
    EXPECT_EQ(status["drift_recovered_tools"], ordered_json::array({"claude"}));
    EXPECT_EQ(m.state().drift_recovered_tools, std::vector<std::string>{"claude"});
}

// The user signed in with ChatGPT while an API-key auth.json was in the snapshot: the sign-in
// is what switching off gives back.
TEST(SwitchCodexOnPort18737, DisplacedSignInReplacesAKeptApiKey) {
    Gateway gateway;
    const std::string url = gateway.base_url();
    Started started(secrets::Vendor::Codex);
    Machine& m = started.m;
    HeadlessHost& host = started.host;
    const std::string api_key_auth = "{\"OPENAI_API_KEY\":\"sk-user-own\"}\n";
    m.state(codex_on(state::CodexOriginals{api_key_auth, std::string(kUserConfig), std::nullopt}, url));
    testing::write_file(m.config(), managed(kUserConfig, "http://127.0.0.1:9999/v1"));
    testing::write_file(m.auth(), kChatgptLogin);

    ordered_json on = host.ok("switch_codex_on", {{"baseUrl", url}});
    EXPECT_EQ(on["codex_chatgpt_parked"], true);
    EXPECT_EQ(testing::read_file(m.auth()), codex::auth_json::kPlaceholderRecord);
    EXPECT_EQ(m.state().codex.original, (state::CodexOriginals{std::string(kChatgptLogin), std::string(kUserConfig),
                                                                std::nullopt, {"skills"}}));

    ordered_json off = host.ok("switch_codex_off");
    EXPECT_EQ(off["codex_chatgpt_parked"], false);
    EXPECT_EQ(off["codex"]["active"], false);
    EXPECT_EQ(testing::read_file(m.auth()), kChatgptLogin);
    EXPECT_EQ(testing::read_file(m.config()), kUserConfig);
}

// A takeover left behind with no record (a lost state.json): its own values are not the
// user's, so switching on and off again leaves none of them.
TEST(SwitchCodexOnPort18737, TakeoverLeftWithoutARecordIsGoneAfterOnAndOff) {
    Gateway gateway;
    const std::string url = gateway.base_url();
    Started started(secrets::Vendor::Codex);
    Machine& m = started.m;
    HeadlessHost& host = started.host;
    testing::write_file(m.config(), managed(kUserConfig));
    testing::write_file(m.auth(), codex::auth_json::kPlaceholderRecord);

    host.ok("switch_codex_on", {{"baseUrl", url}});
    host.ok("switch_codex_off");
    EXPECT_EQ(testing::read_file(m.config()), kUserConfig);
    EXPECT_FALSE(fs::exists(m.auth())) << testing::read_file(m.auth());
}

TEST(SwitchClaudeOn, TakeoverLeftWithoutARecordIsGoneAfterOnAndOff) {
    Gateway gateway;
    const std::string url = gateway.base_url();
    struct Case {
        std::string name;
        std::string left_url;  // the gateway address in the file
    };
    for (const Case& c : {Case{"the same gateway", url}, Case{"an earlier gateway", "https://old.gateway.example"}}) {
        SCOPED_TRACE(c.name);
        Started started(secrets::Vendor::Claude);
        Machine& m = started.m;
        HeadlessHost& host = started.host;
        ordered_json left = {{"theme", "dark"},
                             {"env", {{"ANTHROPIC_BASE_URL", c.left_url}, {"ANTHROPIC_AUTH_TOKEN", "sk-ant-abcd"}, {"X", "1"}}}};
        testing::write_file(m.settings(), left.dump(2) + "\n");

        host.ok("switch_claude_on", {{"baseUrl", url}});
        host.ok("switch_claude_off");
        auto settings = util::json::parse(testing::read_file(m.settings()), util::json::Duplicates::Reject);
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(*settings, (ordered_json{{"theme", "dark"}, {"env", {{"X", "1"}}}}));
    }
}

TEST(SwitchClaudeOn, ReconcilesRecordAndLiveFile) {
    Gateway gateway;
    const std::string url = gateway.base_url();
    const state::ClaudeOriginals user{"https://user.example", "user-token", std::nullopt, std::nullopt, true, true};
    auto claude_on = [&](std::optional<state::ClaudeOriginals> snapshot, std::string base_url) {
        state::AppState app;
        app.claude.active = true;
        app.claude.active_since = util::time::parse_rfc3339("2024-05-01T10:00:00Z");
        app.claude.base_url = std::move(base_url);
        app.claude.original = std::move(snapshot);
        return app;
    };
    // Taken over with an earlier key: a refresh onto the same base URL still writes nothing.
    const ordered_json taken = {{"env", {{"ANTHROPIC_BASE_URL", url}, {"ANTHROPIC_AUTH_TOKEN", "sk-ant-older"}}}};
    const ordered_json own = {{"env", {{"ANTHROPIC_BASE_URL", "https://mine.example"}, {"OTHER", "1"}}}, {"model", "opus"}};
    struct Case {
        std::string name;
        state::AppState record;
        ordered_json settings;
        std::optional<std::string> log;
        bool state_rewritten;
        state::ClaudeOriginals snapshot;
    };
    const ordered_json none = ordered_json::object();
    // A fresh snapshot of the user's own file keeps its bytes and permission bits as well.
    const state::ClaudeOriginals fresh_own{"https://mine.example", std::nullopt, none, ordered_json{{"model", "opus"}},
                                           true, true, own.dump(2) + "\n", 0644};
    const Case cases[] = {
        {"recorded active with a snapshot, live, same base URL, key changed since", claude_on(user, url), taken, std::nullopt, false, user},
        {"recorded active with a snapshot, not live", claude_on(user, url), own,
         "switch_claude_on: drift case B (external revert: backup \u2713, live \u2717); rebuilding via RebuildFreshSnapshot",
         true, fresh_own},
        {"recorded active without a snapshot, live", claude_on(std::nullopt, url), taken,
         "switch_claude_on: drift case C (backup lost: backup \u2717, live \u2713); rebuilding via RebuildKeepingBackup",
         true, state::ClaudeOriginals{std::nullopt, std::nullopt, none, none, true, true, std::nullopt, 0644}},
        {"recorded off", state::AppState{}, own, std::nullopt, true, fresh_own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started started(secrets::Vendor::Claude);
        Machine& m = started.m;
        HeadlessHost& host = started.host;
        m.state(c.record);
        testing::write_file(m.settings(), c.settings.dump(2) + "\n");
        fs::permissions(m.settings(), fs::perms(0644));
        Machine::age(m.settings());
        const Machine::Seen state_before = Machine::seen(m.state_file());
        const Machine::Seen settings_before = Machine::seen(m.settings());

        ordered_json status = host.ok("switch_claude_on", {{"baseUrl", url}});
        EXPECT_EQ(status["claude"]["active"], true);
        EXPECT_EQ(Machine::seen(m.state_file()) != state_before, c.state_rewritten);
        if (!c.state_rewritten) {
            EXPECT_EQ(Machine::seen(m.settings()), settings_before) << "no file is written at all";
        }
        EXPECT_EQ(m.state().claude.original, c.snapshot);
        if (c.log) {
            EXPECT_TRUE(host.wait_for_error(*c.log)) << host.errors();
        }
        host.finish();
        if (!c.log) {
            EXPECT_EQ(host.errors().find("drift case"), std::string::npos) << host.errors();
        }
    }
}

TEST(SwitchOnChecks, DecideTheErrorInTheirOrder) {
    struct Case {
        std::string name;
        std::string command;
        bool key;
        bool installed;
        bool state_readable;
        std::string error;  // prefix
    };
    const Case cases[] = {
        {"codex: state first", "switch_codex_on", false, false, false, "invalid JSON in "},
        {"codex: then the key", "switch_codex_on", false, false, true, "no_codex_key"},
        {"codex: then the installation", "switch_codex_on", true, false, true, "codex_not_installed"},
        {"claude: key first", "switch_claude_on", false, false, false, "no_claude_key"},
        {"claude: then the installation", "switch_claude_on", true, false, false, "claude_not_installed"},
        {"claude: then state", "switch_claude_on", true, true, false, "invalid JSON in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        // The Codex home is the home itself: without it, neither tool counts as installed.
        const fs::path home = c.installed ? m.home() : m.dir() / "nowhere";
        if (c.installed) fs::create_directories(m.claude_dir());
        if (c.key) {
            m.key(secrets::Vendor::Codex, "sk-codex-abcd");
            m.key(secrets::Vendor::Claude, "sk-ant-abcd");
        }
        if (!c.state_readable) testing::write_file(m.state_file(), "{not json");
        // Nothing on the program lookup path or under the home finds a real Codex CLI or Claude Code.
        HeadlessHost host(m.dir(),
                          {{"VELNOR_TEST_HOME", home.string()}, {"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}});
        EXPECT_TRUE(host.error(c.command, {{"baseUrl", "https://gw.example"}}).starts_with(c.error));
        EXPECT_FALSE(fs::exists(home / "config.toml"));
        EXPECT_FALSE(fs::exists(home / ".claude" / "settings.json"));
    }
}

TEST(SwitchClaudeOn, AcceptsTheLegacyKey) {
    Gateway gateway;
    Machine m;
    m.legacy_key("sk-legacy-wxyz");
    fs::create_directories(m.claude_dir());
    HeadlessHost host(m.dir());
    ordered_json status = host.ok("switch_claude_on", {{"baseUrl", gateway.base_url()}});
    EXPECT_EQ(status["claude"]["active"], true);
    auto settings = util::json::parse(testing::read_file(m.settings()), util::json::Duplicates::Reject);
    EXPECT_EQ((*settings)["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-legacy-wxyz");
}

}  // namespace
}  // namespace velnor::commands
