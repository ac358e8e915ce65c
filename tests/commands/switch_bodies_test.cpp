// The switch command bodies called directly, in this process: what only a seam or several
// threads at once can show. Codex switch-ons start the local proxy on its fixed port.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "claude/settings_json.hpp"
#include "codex/auth_json.hpp"
#include "codex/config_toml.hpp"
#include "commands/align_model.hpp"
#include "commands/claude_sync.hpp"
#include "commands/switch_common.hpp"
#include "commands/switch_lock.hpp"
#include "commands/switch_off.hpp"
#include "commands/switch_on.hpp"
#include "support/loopback_http.hpp"
#include "support/machine.hpp"

namespace velnor::commands {
namespace {

using testing::LoopbackServer;
using testing::Machine;
using testing::Reply;
using testing::ScopedEnv;
using util::json::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kUserConfig = "model = \"gpt-user\"\n\n[profiles.work]\nmodel = \"o3\"\n";
constexpr std::string_view kChatgptLogin =
    "{\"auth_mode\":\"chatgpt\",\"OPENAI_API_KEY\":null,\"tokens\":{\"id_token\":\"t\",\"refresh_token\":\"r\"}}\n";
constexpr std::string_view kUserSettings = "{\n  \"env\": {\n    \"ANTHROPIC_MODEL\": \"opus\"\n  },\n  \"theme\": \"dark\"\n}\n";

// This process as the app: its data directory and home, both keys, and the seams reset after.
struct App {
    Machine m;
    ScopedEnv data{"VELNOR_DATA_DIR", m.data().string()};
    ScopedEnv home{"VELNOR_TEST_HOME", m.home().string()};
    std::mutex spawned_mutex;
    std::vector<std::optional<std::string>> spawned;

    App() {
        m.key(secrets::Vendor::Codex, "sk-codex-abcd");
        m.key(secrets::Vendor::Claude, "sk-ant-abcd");
        fs::create_directories(m.claude_dir());
        set_align_spawner_for_tests([this](std::optional<std::string> url) {
            std::lock_guard lock(spawned_mutex);
            spawned.push_back(std::move(url));
        });
    }
    ~App() {
        set_align_spawner_for_tests(nullptr);
        set_state_writer_for_tests(nullptr);
    }
};

std::expected<void, error::Error> refuse(const fs::path& path, const state::AppState&) {
    return std::unexpected(error::Error::io(path, "No space left on device (os error 28)"));
}

TEST(StateWriteFailureOnPort18737, PutsTheToolFilesBackAsTheyWere) {
    const std::string url = "https://gw.example";
    const std::string managed = "openai_base_url = \"http://127.0.0.1:18737/v1\"\n" + std::string(kUserConfig);
    struct Case {
        std::string name;
        std::function<state::AppState()> record;
        std::optional<std::string> config, auth, settings;  // none: the file does not exist
        std::function<Result<AppStatus>()> command;
    };
    const Case cases[] = {
        {"codex rebuild over a ChatGPT sign-in", [] { return state::AppState{}; }, std::string(kUserConfig),
         std::string(kChatgptLogin), std::nullopt, [&] { return switch_codex_on(url); }},
        {"codex rebuild where config.toml did not exist", [] { return state::AppState{}; }, std::nullopt, std::nullopt,
         std::nullopt, [&] { return switch_codex_on(url); }},
        {"codex refresh whose re-take displaces a ChatGPT sign-in",
         [&] {
             state::AppState app;
             app.codex.active = true;
             app.codex.base_url = url;
             app.codex.original = state::CodexOriginals{std::nullopt, std::string(kUserConfig), std::nullopt};
             return app;
         },
         managed, std::string(kChatgptLogin), std::nullopt, [&] { return switch_codex_on(url); }},
        {"claude rebuild", [] { return state::AppState{}; }, std::nullopt, std::nullopt, std::string(kUserSettings),
         [&] { return switch_claude_on(url); }},
        {"claude refresh onto a new base URL",
         [&] {
             state::AppState app;
             app.claude.active = true;
             app.claude.base_url = "https://old.example";
             app.claude.original = state::ClaudeOriginals{};
             return app;
         },
         std::nullopt, std::nullopt,
         "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://old.example\",\"ANTHROPIC_AUTH_TOKEN\":\"sk-ant-abcd\"}}",
         [&] { return switch_claude_on(url); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app;
        app.m.state(c.record());
        const auto stage = [](const fs::path& path, const std::optional<std::string>& bytes) {
            if (!bytes) return;
            testing::write_file(path, *bytes);
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        };
        stage(app.m.config(), c.config);
        stage(app.m.auth(), c.auth);
        stage(app.m.settings(), c.settings);
        const Machine::Seen state_before = Machine::seen(app.m.state_file());
        set_state_writer_for_tests(refuse);

        auto answer = c.command();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "io error on " + app.m.state_file().string() + ": No space left on device (os error 28)");
        for (const auto& [path, bytes] : {std::pair{app.m.config(), c.config}, std::pair{app.m.auth(), c.auth},
                                          std::pair{app.m.settings(), c.settings}}) {
            SCOPED_TRACE(path.filename().string());
            EXPECT_EQ(Machine::seen(path).bytes, bytes);
            if (bytes) {
                EXPECT_EQ(testing::mode_of(path), 0640u);
            }
        }
        EXPECT_EQ(Machine::seen(app.m.state_file()), state_before);
    }
}

// A directory `depth` bytes long, made of nested parts under `base`: a file in it whose name is
// short enough can be read, while the writer's temporary file beside it has a path the system
// refuses as too long, whoever runs the test.
fs::path cramped_dir(const fs::path& base, std::size_t depth) {
    fs::path dir = base;
    while (dir.native().size() < depth) {
        std::size_t part = std::min<std::size_t>(200, depth - dir.native().size() - 1);
        dir /= std::string(std::max<std::size_t>(part, 1), 'd');
    }
    fs::create_directories(dir);
    return dir;
}

TEST(RewriteFailureOnPort18737, StateJsonIsPutBackAsItWasAndTheFilesAreUntouched) {
    const std::string url = "https://gw.example";
    // PATH_MAX is 4096 with its final NUL; the temporary file's name is 20 bytes.
    constexpr std::size_t kRefused = 4096 - 1 - 20;
    struct Case {
        std::string name;
        state::AppState record;
        std::string home_suffix;  // the directory whose writes fail, below the home
        std::function<Result<AppStatus>()> command;
    };
    state::AppState claude_on;
    claude_on.claude.active = true;
    claude_on.claude.base_url = "https://old.example";
    claude_on.claude.original = state::ClaudeOriginals{};
    claude_on.drift_recovered_tools = {"codex"};
    state::AppState codex_drift;
    codex_drift.drift_recovered_tools = {"codex", "claude"};
    const Case cases[] = {
        {"codex rebuild", codex_drift, "", [&] { return switch_codex_on(url); }},
        {"claude rebuild", codex_drift, "/.claude", [&] { return switch_claude_on(url); }},
        {"claude refresh onto a new base URL", claude_on, "/.claude", [&] { return switch_claude_on(url); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app;
        const fs::path home = cramped_dir(app.m.dir() / "cramped", kRefused - c.home_suffix.size());
        ASSERT_EQ(home.native().size() + c.home_suffix.size(), kRefused);
        ScopedEnv cramped{"VELNOR_TEST_HOME", home.string()};
        const fs::path config = home / "config.toml";
        const fs::path auth = home / "auth.json";
        const fs::path settings = home / ".claude" / "settings.json";
        testing::write_file(config, kUserConfig);
        testing::write_file(auth, kChatgptLogin);
        std::string taken_over =
            "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://"
            "old.example\",\"ANTHROPIC_AUTH_TOKEN\":\"sk-ant-abcd\"}}";
        testing::write_file(settings, c.record.claude.active ? taken_over : std::string(kUserSettings));
        const std::string settings_before = testing::read_file(settings);
        app.m.state(c.record);

        auto answer = c.command();
        ASSERT_FALSE(answer.has_value());
        EXPECT_NE(answer.error().find("File name too long"), std::string::npos) << answer.error();
        EXPECT_EQ(app.m.state(), c.record);
        EXPECT_EQ(testing::read_file(config), kUserConfig);
        EXPECT_EQ(testing::read_file(auth), kChatgptLogin);
        EXPECT_EQ(testing::read_file(settings), settings_before);
    }
}

// The user flips both switches while alignment tasks and Claude key re-syncs run. Whatever the
// interleaving, each holder sees the files another one left, nothing is lost from a snapshot,
// and switching off at the end gives back the user's files byte for byte.
TEST(SwitchRaceOnPort18737, OneConsistentStateAndNoLostSnapshot) {
    App app;
    testing::write_file(app.m.config(), kUserConfig);
    testing::write_file(app.m.auth(), kChatgptLogin);
    testing::write_file(app.m.settings(), kUserSettings);
    testing::write_file(app.m.home() / "models_cache.json",
                        R"({"models":[{"slug":"gpt-a","priority":1,"visibility":"list"},{"slug":"gpt-b","priority":2,"visibility":"list"}]})");
    LoopbackServer gateway(
        [](const testing::ReceivedRequest&) { return Reply::json(200, R"({"data":[{"id":"gpt-b"}]})"); });
    const std::string url = gateway.url();
    const state::AppPaths paths{app.m.data()};

    // Every other round waits until an alignment has rewritten the model while Codex is on. The
    // aligner takes the switch lock that the re-sync loop takes back at once, so on a busy machine
    // its turn can be long in coming; the bound only ends a wait that would never end.
    auto aligned = [&] {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
             std::chrono::steady_clock::now() < deadline;) {
            auto model = codex::config_toml::top_level_model(testing::read_file(app.m.config()), app.m.config());
            if (model && *model == std::optional<std::string>("gpt-b")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    auto fail = [&](std::string text) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(std::move(text));
    };
    // Joined on every way out of the test, a failed ASSERT included.
    std::jthread aligner([&](std::stop_token stop) {
        while (!stop.stop_requested()) align_codex_model(url);
    });
    std::jthread resync([&](std::stop_token stop) {
        while (!stop.stop_requested()) sync_claude_key_if_active(paths, "sk-ant-abcd");
    });

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        if (auto on = switch_codex_on(url); !on) fail("codex on: " + on.error());
        if (auto on = switch_claude_on(url); !on) fail("claude on: " + on.error());
        if (round % 2 == 0) {
            EXPECT_TRUE(aligned());
        }
        {
            std::lock_guard lock(SWITCH_LOCK);
            auto now = state::AppState::load(app.m.state_file());
            ASSERT_TRUE(now.has_value());
            EXPECT_TRUE(now->codex.active && now->claude.active);
            EXPECT_TRUE(codex::config_toml::has_takeover(app.m.config()));
            EXPECT_TRUE(claude::settings_json::has_takeover(app.m.settings()));
            ASSERT_TRUE(now->codex.original.has_value());
            EXPECT_EQ(now->codex.original->config_toml, std::string(kUserConfig));
            EXPECT_EQ(now->codex.original->auth_json, std::string(kChatgptLogin));
            ASSERT_TRUE(now->claude.original.has_value());
            EXPECT_EQ(now->claude.original->model_overrides, (ordered_json{{"ANTHROPIC_MODEL", "opus"}}));
        }
        if (round % 2) {  // on again over an intact takeover, in between
            if (auto on = switch_codex_on(url); !on) fail("codex on again: " + on.error());
        }
        if (auto off = switch_codex_off(); !off) fail("codex off: " + off.error());
        if (auto off = switch_claude_off(); !off) fail("claude off: " + off.error());
        EXPECT_EQ(testing::read_file(app.m.config()), kUserConfig);
        EXPECT_EQ(testing::read_file(app.m.auth()), kChatgptLogin);
        EXPECT_EQ(testing::read_file(app.m.settings()), kUserSettings);
    }
    aligner.request_stop();
    resync.request_stop();
    aligner.join();
    resync.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(app.m.state(), state::AppState{});
    EXPECT_EQ(app.spawned.size(), 12u + 6u);
}

}  // namespace
}  // namespace velnor::commands
