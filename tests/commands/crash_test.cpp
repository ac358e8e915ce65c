// A child `velnor headless` killed at each point where it writes, renames or removes a file of the
// user's, state.json or a backup — during a switch, a start-up, an exit, a sign-out or a repair —
// then started again: the files parse, nothing half-written is left beside them, and once the tool
// is switched off (and on and off once more) every value of the user's is back. The points are
// the ones a first run of the same steps names, so a new write is covered as soon as it exists.
// Needs a build with VELNOR_CRASH_POINTS; Codex switch-ons start the local proxy on its fixed port.
#include <gtest/gtest.h>
#include <signal.h>
#include <toml++/toml.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "codex/config_toml.hpp"
#include "remote.hpp"
#include "support/headless_host.hpp"
#include "support/loopback_http.hpp"
#include "support/machine.hpp"
#include "switch/claude.hpp"
#include "switch/codex.hpp"

namespace velnor::commands {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessHost;
using testing::read_file;
using testing::write_file;
using util::json::ordered_json;

constexpr std::string_view kConfig =
    "model = \"o4\"\n"
    "model_provider = \"openai\"\n"
    "\n"
    "[profiles.work]\n"
    "model = \"o3\"\n"
    "model_provider = \"openai\"\n";
constexpr std::string_view kSignIn =
    "{\"auth_mode\":\"chatgpt\",\"OPENAI_API_KEY\":null,\"tokens\":{\"id_token\":\"eyJ-first\"}}\n";
// Signed in again while the takeover was on: the Codex CLI wrote over the placeholder.
constexpr std::string_view kNewSignIn =
    "{\"auth_mode\":\"chatgpt\",\"OPENAI_API_KEY\":null,\"tokens\":{\"id_token\":\"eyJ-again\"}}\n";
constexpr std::string_view kSettings = R"({
  "model": "opus",
  "env": {
    "ANTHROPIC_MODEL": "opus-mine",
    "ANTHROPIC_BASE_URL": "https://mine.example",
    "DISABLE_TELEMETRY": "1"
  },
  "theme": "dark"
}
)";
constexpr std::string_view kCodexKey = "sk-codex-abcd";
constexpr std::string_view kClaudeKey = "sk-ant-abcd";
constexpr std::string_view kProxyUrl = "http://127.0.0.1:18737/v1";
// The Codex CLI's catalogue, so that the model alignment never runs a `codex` program.
constexpr std::string_view kModelsCache = R"({"models":[{"slug":"o4","visibility":"list","priority":1}]})";

// The files whose every write is a crash point of the tables.
const std::set<std::string, std::less<>> kWatched = {
    "state.json", "config.toml", "auth.json", "settings.json", "auth-backups", "env-backups", ".bashrc"};

enum Tools { kCodex = 1, kClaude = 2, kBoth = 3 };

// One run's machine: the user's files and keys, and a gateway (also the configuration in force)
// whose model list offers nothing, so no alignment rewrites config.toml.
struct World {
    testing::Machine m;
    testing::LoopbackServer gateway{
        [](const testing::ReceivedRequest&) { return testing::Reply::json(200, R"({"data":[]})"); }};
    std::string url = gateway.url();
    fs::path rc = m.dir() / "rc";  // the shell start-up files
    std::map<std::string, std::string> env{{"VELNOR_RC_HOME", rc.string()}};

    World() {
        write_file(m.config(), kConfig);
        write_file(m.auth(), kSignIn);
        write_file(m.settings(), kSettings);
        write_file(m.home() / "models_cache.json", kModelsCache);
        keys();
        remote::CachedClientConfig cached;
        cached.config.base_url = url;
        cached.fetched_at = util::time::now();
        cached.source_url = "https://api.kestrune.example/clients/velnor.json";
        if (!remote::save_cache(m.data(), cached))
            throw std::runtime_error("cannot stage the configuration in force");
    }
    void keys() const {
        m.key(secrets::Vendor::Codex, kCodexKey);
        m.key(secrets::Vendor::Claude, kClaudeKey);
    }
    // Switched on as the switch commands leave a tool, by this process.
    void on(Tools tools) const {
        state::AppState app = m.state();
        if (tools & kCodex)
            app.codex = {true, util::time::now(), url,
                         switching::codex::switch_on({m.home()}, kProxyUrl).value()};
        if (tools & kClaude)
            app.claude = {
                true, util::time::now(), url,
                switching::claude::switch_on({m.claude_dir()}, {std::string(kClaudeKey), url}).value()};
        m.state(app);
    }
    HeadlessHost host(std::optional<std::string> crash_at = std::nullopt) const {
        auto with = env;
        if (crash_at) with["VELNOR_CRASH_AT"] = *crash_at;
        return HeadlessHost(m.dir(), with);
    }
};

using Stage = std::function<void(World&)>;
// What the host does until it dies there, or has done its part.
using Act = std::function<void(HeadlessHost&, const World&)>;

Act command(std::string cmd, bool with_url = false) {
    return [cmd, with_url](HeadlessHost& host, const World& w) {
        ordered_json args = ordered_json::object();
        if (with_url) args["baseUrl"] = w.url;
        host.call(1, cmd, args);
    };
}
// Start-up is done before the first answer.
const Act kStartUp = [](HeadlessHost& host, const World&) { host.call(1, "app_version"); };
const Act kExit = [](HeadlessHost& host, const World&) {
    host.call(1, "app_version");
    host.close_input();
    host.next();  // the end of output comes after the exit's work
};

// The crash points a run of `act` names, in order, from a host that lists them.
std::vector<std::string> points_of(const Stage& stage, const Act& act) {
    World w;
    stage(w);
    HeadlessHost host = w.host("list");
    act(host, w);
    host.signal(SIGKILL);
    host.wait();
    std::vector<std::string> points;
    std::istringstream lines(host.errors());
    for (std::string line; std::getline(lines, line);) {
        constexpr std::string_view kPrefix = "crash point: ";
        if (!line.starts_with(kPrefix)) continue;
        std::string point = line.substr(kPrefix.size());
        if (kWatched.contains(std::string_view(point).substr(0, point.find(' ')))) points.push_back(point);
    }
    return points;
}

// Stages, runs `act` in a host that dies at `point`, and checks the files it left.
void crash_at(const std::string& point, World& w, const Stage& stage, const Act& act) {
    stage(w);
    HeadlessHost host = w.host(point);
    act(host, w);
    host.signal(SIGKILL);
    host.wait();
    ASSERT_NE(host.errors().find("crash point: " + point + ": killed"), std::string::npos)
        << "the run never reached the point:\n"
        << host.errors();

    // Parsable at the moment of death.
    if (fs::exists(w.m.config())) {
        EXPECT_NO_THROW((void)toml::parse(read_file(w.m.config())));
    }
    for (const fs::path& json : {w.m.auth(), w.m.settings()}) {
        if (fs::exists(json)) {
            EXPECT_TRUE(util::json::parse(read_file(json), util::json::Duplicates::LastWins)) << json;
        }
    }
    EXPECT_TRUE(state::AppState::load(w.m.state_file()));
}

std::vector<std::string> temporaries(const World& w) {
    std::vector<std::string> found;
    for (const fs::path& dir : {w.m.data(), w.m.data() / "auth-backups", w.m.data() / "env-backups",
                                w.m.home(), w.m.claude_dir(), w.rc}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().filename().native().starts_with(".kestrune-tmp-")) found.push_back(e.path());
    }
    return found;
}

nlohmann::json json_of(std::string_view text) {
    return nlohmann::json::parse(text);
}

// The document's values in toml++'s own order and form.
std::string toml_of(std::string_view text) {
    std::ostringstream out;
    out << toml::parse(text);
    return out.str();
}

void expect_user_values(const World& w, Tools tools, std::string_view auth) {
    if (tools & kCodex) {
        EXPECT_EQ(toml_of(read_file(w.m.config())), toml_of(kConfig));
        ASSERT_TRUE(fs::exists(w.m.auth()));
        EXPECT_EQ(json_of(read_file(w.m.auth())), json_of(auth)) << read_file(w.m.auth());
    }
    if (tools & kClaude) {
        EXPECT_EQ(json_of(read_file(w.m.settings())), json_of(kSettings)) << read_file(w.m.settings());
    }
}

struct Row {
    std::string name;
    Tools tools;
    Stage stage;
    Act act;
    std::string_view auth = kSignIn;  // the auth.json the user last had
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class Crash : public ::testing::TestWithParam<Row> {};

void run_row(const Row& row) {
#ifndef VELNOR_CRASH_POINTS
    GTEST_SKIP() << "this build has no crash points (VELNOR_CRASH_POINTS)";
#endif
    const std::vector<std::string> points = points_of(row.stage, row.act);
    ASSERT_FALSE(points.empty());
    for (const std::string& point : points) {
        SCOPED_TRACE(point);
        World w;
        crash_at(point, w, row.stage, row.act);
        if (::testing::Test::HasFatalFailure()) return;

        w.keys();  // a sign-out that got as far as the keys
        HeadlessHost host = w.host();
        host.ok("app_version");
        EXPECT_EQ(temporaries(w), std::vector<std::string>{});
        const auto off = [&] {
            if (row.tools & kCodex) host.ok("switch_codex_off");
            if (row.tools & kClaude) host.ok("switch_claude_off");
            expect_user_values(w, row.tools, row.auth);
        };
        off();
        if (row.tools & kCodex) host.ok("switch_codex_on", {{"baseUrl", w.url}});
        if (row.tools & kClaude) host.ok("switch_claude_on", {{"baseUrl", w.url}});
        off();
        // Everything is off, so the exit would have nothing to do; an alignment that a switch-on
        // started could only hold it up.
        host.signal(SIGKILL);
        host.wait();
    }
}

TEST_P(Crash, LosesNoValueOfTheUsers) {
    run_row(GetParam());
}

// Codex switch-ons bind the proxy's port: these rows take turns on it.
class CrashOnPort18737 : public Crash {};
TEST_P(CrashOnPort18737, LosesNoValueOfTheUsers) {
    run_row(GetParam());
}

const Stage kNothing = [](World&) {};

INSTANTIATE_TEST_SUITE_P(
    Codex, CrashOnPort18737,
    ::testing::Values(Row{"switch_on", kCodex, kNothing, command("switch_codex_on", true)},
                      Row{"switch_off", kCodex, [](World& w) { w.on(kCodex); }, command("switch_codex_off")},
                      Row{"start_up_retakes_a_new_sign_in", kCodex,
                          [](World& w) {
                              w.on(kCodex);
                              write_file(w.m.auth(), kNewSignIn);
                          },
                          kStartUp, kNewSignIn},
                      Row{"start_up_gives_back_after_a_restore_by_hand", kCodex,
                          [](World& w) {
                              w.on(kCodex);
                              write_file(w.m.config(), kConfig);
                          },
                          kStartUp},
                      Row{"start_up_migrates_the_proxy_port", kCodex,
                          [](World& w) {
                              w.on(kCodex);
                              auto moved = codex::config_toml::apply_on(
                                  read_file(w.m.config()), "http://127.0.0.1:18080/v1", w.m.config());
                              write_file(w.m.config(), moved.value());
                          },
                          kStartUp},
                      Row{"exit_suspends_both", kBoth, [](World& w) { w.on(kBoth); }, kExit},
                      Row{"launch_resumes_both", kBoth,
                          [](World& w) {
                              state::AppState app;
                              app.resume_on_launch = {"codex", "claude"};
                              w.m.state(app);
                          },
                          kStartUp},
                      Row{"sign_out_with_both_on", kBoth, [](World& w) { w.on(kBoth); },
                          command("sign_out")}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Claude, Crash,
                         ::testing::Values(Row{"switch_on", kClaude, kNothing,
                                               command("switch_claude_on", true)},
                                           Row{"switch_off", kClaude, [](World& w) { w.on(kClaude); },
                                               command("switch_claude_off")},
                                           Row{"start_up_after_a_restore_by_hand", kClaude,
                                               [](World& w) {
                                                   w.on(kClaude);
                                                   write_file(w.m.settings(), kSettings);
                                               },
                                               kStartUp}),
                         [](const auto& info) { return info.param.name; });

// The repairs take something out of a file of the user's on purpose: what they take must be in a
// backup before the file changes, whenever the process dies.
TEST(CrashInARepair, WhatItRemovesIsInABackupFirst) {
#ifndef VELNOR_CRASH_POINTS
    GTEST_SKIP() << "this build has no crash points (VELNOR_CRASH_POINTS)";
#endif
    const std::string leftover =
        "{\"OPENAI_API_KEY\":\"" + std::string(kCodexKey) + "\",\"tokens\":{\"id_token\":\"eyJ\"}}\n";
    const std::string rc = "alias ll='ls -l'\nexport OPENAI_BASE_URL=https://elsewhere.example/v1\n";
    struct Case {
        std::string name;
        Stage stage;
        Act act;
        std::function<bool(const World&)> kept;  // the removed text is in the file or a backup
    };
    const auto backups_hold = [](const fs::path& dir, std::string_view text) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (read_file(e.path()).find(text) != std::string::npos) return true;
        return false;
    };
    const Case cases[] = {
        {"leftover Codex key", [&](World& w) { write_file(w.m.auth(), leftover); },
         command("fix_stale_codex_auth"),
         [&](const World& w) {
             return read_file(w.m.auth()) == leftover || backups_hold(w.m.data() / "auth-backups", leftover);
         }},
        {"shell start-up assignment", [&](World& w) { write_file(w.rc / ".bashrc", rc); },
         [](HeadlessHost& host, const World&) {
             auto found = host.call(1, "detect_env_conflicts", {{"app", "codex"}});
             if (found && (*found)["ok"] == true)
                 host.call(2, "fix_env_conflicts", {{"conflicts", (*found)["result"]}});
         },
         [&](const World& w) {
             return read_file(w.rc / ".bashrc") == rc ||
                    backups_hold(w.m.data() / "env-backups", "https://elsewhere.example/v1");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> points = points_of(c.stage, c.act);
        ASSERT_FALSE(points.empty());
        for (const std::string& point : points) {
            SCOPED_TRACE(point);
            World w;
            crash_at(point, w, c.stage, c.act);
            if (HasFatalFailure()) return;
            HeadlessHost host = w.host();
            host.ok("app_version");
            EXPECT_EQ(temporaries(w), std::vector<std::string>{});
            EXPECT_TRUE(c.kept(w));
            EXPECT_EQ(host.finish().code, 0) << host.errors();
        }
    }
}

}  // namespace
}  // namespace velnor::commands
