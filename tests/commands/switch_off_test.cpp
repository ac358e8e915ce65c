// Switching off and the drift notice through `velnor headless`.
#include <gtest/gtest.h>

#include "support/headless_host.hpp"
#include "support/machine.hpp"

namespace velnor::commands {
namespace {

using testing::HeadlessHost;
using testing::Machine;
using util::json::ordered_json;
namespace fs = std::filesystem;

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
