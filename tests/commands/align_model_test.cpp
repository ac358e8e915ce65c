#include "commands/align_model.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "commands/switch_off.hpp"
#include "support/loopback_http.hpp"
#include "support/machine.hpp"
#include "util/json.hpp"

namespace velnor::commands {
namespace {

using testing::LoopbackServer;
using testing::Machine;
using testing::Reply;
using testing::ScopedEnv;
using util::json::ordered_json;
namespace fs = std::filesystem;

std::string models_body(const std::vector<std::string>& ids) {
    ordered_json data = ordered_json::array();
    for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
    return ordered_json{{"object", "list"}, {"data", data}}.dump();
}

std::string catalogue(const std::vector<std::string>& slugs) {
    ordered_json models = ordered_json::array();
    for (std::size_t i = 0; i < slugs.size(); ++i)
        models.push_back({{"slug", slugs[i]}, {"priority", i}, {"visibility", "list"}});
    return ordered_json{{"models", models}}.dump();
}

// A machine with Codex recorded on, a Codex key and the catalogue that ranks the models.
struct Aligned {
    Machine m;
    ScopedEnv data{"VELNOR_DATA_DIR", m.data().string()};
    ScopedEnv home{"VELNOR_TEST_HOME", m.home().string()};

    explicit Aligned(const std::vector<std::string>& ranking, bool active = true) {
        m.key(secrets::Vendor::Codex, "sk-codex-abcd");
        testing::write_file(m.home() / "models_cache.json", catalogue(ranking));
        state::AppState app;
        app.codex.active = active;
        m.state(app);
    }
};

TEST(AlignCodexModel, SetsTheFirstRankedModelOnOfferWhenTheCurrentOneIsNot) {
    struct Case {
        std::string name;
        std::optional<std::string> config;  // none: no config.toml
        std::vector<std::string> ranking;
        std::vector<std::string> offered;
        std::optional<std::string> expected;  // none: not written (nor created)
        bool active = true;
    };
    const Case cases[] = {
        {"no model: the first ranked one on offer is added", "# mine\napproval_policy = \"never\"\n", {"a", "b", "c"},
         {"c", "b"}, "# mine\napproval_policy = \"never\"\nmodel = \"b\"\n"},
        {"current model not offered: replaced, its comment kept", "model = \"z\" # my pick\n[profiles.x]\nmodel = \"z\"\n",
         {"a", "b"}, {"a"}, "model = \"a\" # my pick\n[profiles.x]\nmodel = \"z\"\n"},
        {"only an unranked model on offer", "model = \"z\"\n", {"a", "b"}, {"x"}, std::nullopt},
        {"the current model is offered", "model = \"gpt-x\" # keep\n", {"a"}, {"a", "gpt-x"}, std::nullopt},
        {"nothing on offer, a model set", "model = \"z\"\n", {"a"}, {}, std::nullopt},
        {"nothing on offer, no model", "approval_policy = \"never\"\n", {"a"}, {}, std::nullopt},
        {"a gateway name is written escaped", "", {"we\"ird\\\nname = 1"}, {"we\"ird\\\nname = 1"},
         "model = \"we\\\"ird\\\\\\nname = 1\"\n"},
        {"config.toml missing: not created", std::nullopt, {"a"}, {"a"}, std::nullopt},
        {"Codex recorded off", "model = \"z\"\n", {"a"}, {"a"}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Aligned a(c.ranking, c.active);
        if (c.config) {
            testing::write_file(a.m.config(), *c.config);
            Machine::age(a.m.config());
        }
        const Machine::Seen before = Machine::seen(a.m.config());
        const Machine::Seen state_before = Machine::seen(a.m.state_file());
        LoopbackServer gateway([&](const testing::ReceivedRequest&) { return Reply::json(200, models_body(c.offered)); });

        align_codex_model(gateway.url());

        ASSERT_EQ(gateway.requests().size(), 1u);
        EXPECT_EQ(gateway.requests()[0].target, "/v1/models");
        EXPECT_EQ(gateway.requests()[0].header("Authorization"), "Bearer sk-codex-abcd");
        if (c.expected) {
            EXPECT_EQ(testing::read_file(a.m.config()), *c.expected);
            EXPECT_EQ(testing::mode_of(a.m.config()), 0600u);
        } else {
            EXPECT_EQ(Machine::seen(a.m.config()), before);
        }
        EXPECT_EQ(Machine::seen(a.m.state_file()), state_before) << "state.json is never written";
    }
}

TEST(AlignCodexModel, NothingWithoutABaseUrlOrAKey) {
    Aligned a({"a"});
    testing::write_file(a.m.config(), "model = \"z\"\n");
    LoopbackServer gateway([](const testing::ReceivedRequest&) { return Reply::json(200, models_body({"a"})); });
    align_codex_model(std::nullopt);
    fs::remove(secrets::key_file(a.m.data(), secrets::Vendor::Codex));
    align_codex_model(gateway.url());
    EXPECT_TRUE(gateway.requests().empty());
    EXPECT_EQ(testing::read_file(a.m.config()), "model = \"z\"\n");
}

TEST(AlignCodexModel, ModelListFailureIsLoggedWithItsCode) {
    Aligned a({"a"});
    testing::write_file(a.m.config(), "model = \"z\"\n");
    LoopbackServer gateway([](const testing::ReceivedRequest&) { return Reply::json(401, "{}"); });
    ::testing::internal::CaptureStderr();
    align_codex_model(gateway.url());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "align_codex_model: /v1/models failed: invalid_api_key\n");
    EXPECT_EQ(testing::read_file(a.m.config()), "model = \"z\"\n");
}

// A config.toml that is not TOML has no current model, so one is chosen, but it cannot be set.
TEST(AlignCodexModel, AModelThatCannotBeSetIsLoggedAndTheFileLeftAlone) {
    Aligned a({"a"});
    testing::write_file(a.m.config(), "[broken\n");
    LoopbackServer gateway([](const testing::ReceivedRequest&) { return Reply::json(200, models_body({"a"})); });
    ::testing::internal::CaptureStderr();
    align_codex_model(gateway.url());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("align_codex_model: invalid TOML in " + a.m.config().string() + ": ")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(testing::read_file(a.m.config()), "[broken\n");
}

// A write that runs out of room (here a file-size limit, which even root obeys) is logged and
// leaves the old file whole.
TEST(AlignCodexModel, AFailedWriteIsLoggedAndTheFileLeftAlone) {
    Aligned a({"a"});
    const std::string config = "# " + std::string(8192, 'x') + "\nmodel = \"z\"\n";
    testing::write_file(a.m.config(), config);
    LoopbackServer gateway([](const testing::ReceivedRequest&) { return Reply::json(200, models_body({"a"})); });

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 4096;  // below the new config.toml, above the log line
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    align_codex_model(gateway.url());
    ::setrlimit(RLIMIT_FSIZE, &before);
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(log.starts_with("align_codex_model: writing config.toml failed: io error on ")) << log;
    EXPECT_NE(log.find("File too large"), std::string::npos) << log;
    EXPECT_EQ(testing::read_file(a.m.config()), config);
}

// The list is slow; meanwhile the user switches Codex off. The task re-reads the record under
// the lock and leaves the restored file alone.
TEST(AlignCodexModel, SwitchedOffWhileTheListIsInFlightWritesNothing) {
    Aligned a({"a"});
    const std::string user = "model = \"z\"\n";
    state::AppState app;
    app.codex.active = true;
    app.codex.original = state::CodexOriginals{std::nullopt, user, std::nullopt};
    a.m.state(app);
    testing::write_file(a.m.config(), "model = \"z\"\nopenai_base_url = \"http://127.0.0.1:18737/v1\"\n");
    testing::Gate asked, answer;
    LoopbackServer gateway([&](const testing::ReceivedRequest&) {
        asked.open();
        answer.wait();
        return Reply::json(200, models_body({"a"}));
    });
    std::jthread task([&] { align_codex_model(gateway.url()); });  // joined however the test ends
    ASSERT_TRUE(asked.wait());
    auto off = switch_codex_off();
    ASSERT_TRUE(off.has_value()) << off.error();
    const Machine::Seen restored = Machine::seen(a.m.config());
    EXPECT_EQ(restored.bytes, user);
    answer.open();
    task.join();
    EXPECT_EQ(Machine::seen(a.m.config()), restored);
}

}  // namespace
}  // namespace velnor::commands
