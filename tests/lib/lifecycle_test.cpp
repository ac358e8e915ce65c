// The application's life through `velnor headless`: start-up, exit, one instance per data directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "codex/atomic.hpp"
#include "codex/config_toml.hpp"
#include "imagetool.hpp"
#include "lib/instance_lock.hpp"
#include "remote.hpp"
#include "state.hpp"
#include "support/file_watch.hpp"
#include "support/headless_host.hpp"
#include "support/loopback_http.hpp"
#include "support/temp.hpp"
#include "switch/claude.hpp"
#include "switch/codex.hpp"

namespace velnor::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessHost;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using util::json::ordered_json;

// The user's files as they were before any takeover. Tests compare whole files with these strings,
// so giving a tool back means restoring every byte, not just equivalent settings.
const std::string kUserConfig = "model = \"gpt-5\"\napproval_policy = \"on-request\"\n";
// A ChatGPT sign-in, which the placeholder sets aside while Codex is on.
const std::string kUserAuth = "{\n  \"auth_mode\": \"chatgpt\",\n  \"tokens\": {\"id_token\": \"eyJ\"}\n}\n";
const std::string kUserSettings = "{\n  \"theme\": \"dark\"\n}\n";
// The Codex CLI's own catalogue, so that the model alignment never runs a `codex` program.
const std::string kModelsCache = R"({"models":[{"slug":"gpt-5","visibility":"list","priority":1}]})";

// A gateway that knows every key: the model list names one GPT model, usage is empty.
struct FakeGateway {
    testing::LoopbackServer server{[](const testing::ReceivedRequest& r) {
        if (r.target == "/v1/models") return testing::Reply::json(200, R"({"data":[{"id":"gpt-5"}]})");
        return testing::Reply::json(200, "{}");
    }};
    std::string url() const { return server.url(); }
    // The targets asked for with `key`, in order.
    std::vector<std::string> asked_with(const std::string& key) const {
        // The requests that tests send to the proxy carry no authorization header, so a match here
        // also shows that the proxy put the stored key in.
        std::vector<std::string> targets;
        for (const auto& r : server.requests())
            if (r.header("authorization") == "Bearer " + key) targets.push_back(r.target);
        return targets;
    }
};

// One request to the local proxy on its fixed port; the status line, or empty when nothing listens.
std::string ask_proxy(const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(18737);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Asking for the connection to be closed is what ends the read loop below; on a kept
        // connection it would wait for more.
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:18737\r\nConnection: close\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, std::size_t(n));
        }
    }
    ::close(fd);
    // Without a line break find gives npos and the whole reply is returned, which is the empty
    // string when the connection failed.
    return reply.substr(0, reply.find("\r\n"));
}

// A data directory and a home for one or more hosts in turn.
struct Machine {
    // Declared first because the members below are built from it in this order; it is also
    // destroyed last.
    TempDir dir;
    fs::path data = dir / "data";
    fs::path home = dir / "home";
    state::AppPaths app{data};
    codex::paths::CodexPaths codex{home};

    fs::path state_file() const { return app.state_file(); }
    state::AppState load() const { return state::AppState::load(state_file()).value(); }
    // ASSERT_TRUE in a helper returns from the helper only: the test is marked as failed but runs
    // on.
    void save(const state::AppState& s) const { ASSERT_TRUE(codex::atomic::write_json_pretty(state_file(), s)); }

    // The cached client configuration names `base_url`.
    void config_in_force(const std::string& base_url) const {
        remote::CachedClientConfig cached;
        cached.config.base_url = base_url;
        cached.fetched_at = util::time::now();
        cached.source_url = "https://api.kestrune.example/clients/velnor.json";
        ASSERT_TRUE(remote::save_cache(data, cached));
    }

    // Codex switched on as the switch command leaves it; `base_url` none: recorded without one.
    void codex_on(const std::optional<std::string>& base_url) const {
        // The user's files must be in place before switch_on, whose snapshot is what a later
        // switch-off restores from.
        write_file(codex.config_toml(), kUserConfig);
        write_file(codex.auth_json(), kUserAuth);
        write_file(codex.home / "models_cache.json", kModelsCache);
        write_file(data / "secret-codex", "sk-codex");
        auto snapshot = switching::codex::switch_on(codex, "http://127.0.0.1:18737/v1");
        ASSERT_TRUE(snapshot);
        // Loaded again rather than built afresh, so that codex_on followed by claude_on records
        // both tools instead of the second wiping out the first.
        state::AppState s = state::AppState::load(state_file()).value();
        s.codex = {true, util::time::now(), base_url, *snapshot};
        save(s);
    }
    void claude_on(const std::string& base_url) const {
        write_file(home / ".claude" / "settings.json", kUserSettings);
        write_file(data / "secret-claude", "sk-claude");
        // Claude's settings get the gateway's own address, whereas Codex is pointed at the local
        // proxy. A change of gateway therefore shows in Claude's settings file, but for Codex only
        // in the state and in where the proxy sends its requests.
        auto snapshot = switching::claude::switch_on({home / ".claude"}, {"sk-claude", base_url});
        ASSERT_TRUE(snapshot);
        state::AppState s = state::AppState::load(state_file()).value();
        s.claude = {true, util::time::now(), base_url, *snapshot};
        save(s);
    }
    std::string settings() const { return read_file(home / ".claude" / "settings.json"); }

    // The user's Codex files without the catalogue, so that a switch-on's model alignment runs a
    // `codex` program: `script`, found through the PATH this returns for the host.
    std::map<std::string, std::string> codex_program(const std::string& script) const {
        // Nothing is switched on here: the test does that through the host, because it is the
        // host's own switch-on that starts the alignment.
        write_file(codex.config_toml(), kUserConfig);
        write_file(codex.auth_json(), kUserAuth);
        write_file(data / "secret-codex", "sk-codex");
        const fs::path bin = dir / "bin";
        write_file(bin / "codex", "#!/bin/sh\n" + script);
        fs::permissions(bin / "codex", fs::perms::owner_all);
        // The script's directory comes first so that it wins over an installed `codex`; the rest
        // of the PATH stays because the scripts call touch, sleep, ls and mv.
        return {{"PATH", bin.string() + ":" + std::getenv("PATH")}};
    }
};

// Holds the lock file as a running instance would.
struct LockHolder {
    int fd = -1;
    explicit LockHolder(const fs::path& data) {
        fs::create_directories(data);
        // O_CLOEXEC matters here: a host started while the lock is held would otherwise inherit
        // the descriptor and keep the lock alive after let_go.
        fd = ::open((data / instance_lock::kFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    void let_go() {
        // Closing the only descriptor of this open file drops the lock. The -1 set afterwards
        // keeps the destructor from closing the same number twice.
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~LockHolder() { let_go(); }
};

TEST(HostExitPort18737, EveryWayOutGivesTheToolsBackAndRemembersThem) {
    enum class Way { EndOfInput, Term, Int, Hup };
    // The proxy's port is fixed, so each round has to see its host gone before the next one
    // starts.
    for (Way way : {Way::EndOfInput, Way::Term, Way::Int, Way::Hup}) {
        SCOPED_TRACE(int(way));
        Machine m;
        FakeGateway gw;
        m.codex_on(gw.url());
        HeadlessHost host(m.dir);
        // An answer shows that the host is up, so the way out is taken by a running host and not
        // in the middle of its start.
        ASSERT_TRUE(host.call(1, "get_status"));
        switch (way) {
            case Way::EndOfInput: host.close_input(); break;
            case Way::Term: host.signal(SIGTERM); break;
            case Way::Int: host.signal(SIGINT); break;
            case Way::Hup: host.signal(SIGHUP); break;
        }
        // Code 0 is expected for the signals as well: the host handles them and leaves in an
        // orderly way.
        EXPECT_EQ(host.wait().code, 0);
        EXPECT_EQ(read_file(m.codex.config_toml()), kUserConfig) << host.errors();
        EXPECT_EQ(read_file(m.codex.auth_json()), kUserAuth);
        state::AppState s = m.load();
        EXPECT_FALSE(s.codex.active);
        // Codex is off in the state but listed for the next launch, which is how a suspended tool
        // differs from one the user switched off.
        EXPECT_EQ(s.resume_on_launch, std::vector<std::string>{"codex"});
    }
}

// Waits, bounded, for something a background task does: the host's own child, on a loaded machine,
// can take seconds to start.
template <class Condition>
bool eventually(Condition condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so that a condition met during the final sleep still
    // counts.
    return condition();
}

// The model alignment a switch-on starts may be running the `codex` program (up to its limit) when
// the user quits: the exit gives the tools back and ends the program instead of waiting it out.
TEST(HostExitPort18737, AnAlignmentStillRunningTheCodexProgramDoesNotHoldUpTheExit) {
    Machine m;
    FakeGateway gw;
    // The ranking asks a `codex` that takes its time.
    const fs::path started = m.dir / "codex-started";
    // The touched file tells the test that the program is running. With exec the shell becomes the
    // sleep, so ending that one process leaves no sleeping child behind.
    HeadlessHost host(m.dir, m.codex_program("touch '" + started.string() + "'\nexec sleep 60\n"));
    host.ok("switch_codex_on", {{"baseUrl", gw.url()}});
    // Quitting before the program has started would leave nothing to end, and the test would pass
    // without showing anything.
    ASSERT_TRUE(eventually([&] { return fs::exists(started); })) << host.errors();

    auto begun = std::chrono::steady_clock::now();
    host.close_input();
    EXPECT_EQ(host.wait().code, 0);
    // The program's own limit is 15 s; the exit ends it at once.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << host.errors();
    EXPECT_EQ(read_file(m.codex.config_toml()), kUserConfig) << host.errors();
    EXPECT_EQ(read_file(m.codex.auth_json()), kUserAuth);
}

// The `codex` program the model alignment runs holds none of the proxy's sockets, the
// listener and a connected client's included: one it left behind would keep the port.
TEST(HostChildrenPort18737, TheCodexProgramHoldsNoSocketOfTheProxy) {
    Machine m;
    FakeGateway gw;
    // Each switch-on's alignment runs it; it lists what it holds.
    const fs::path held = m.dir / "codex-held";
    // The list is written under a temporary name and then renamed, so the wait below never sees
    // half of it. `$$` is the shell's own process id, so the list shows what the script was
    // started with and not what `ls` opened.
    HeadlessHost host(m.dir, m.codex_program("ls -l /proc/$$/fd > '" + held.string() + ".tmp'\nmv '" +
                                             held.string() + ".tmp' '" + held.string() + "'\n"));
    host.ok("switch_codex_on", {{"baseUrl", gw.url()}});
    ASSERT_TRUE(eventually([&] { return fs::exists(held); })) << host.errors();
    // Removed so that the second wait can only be satisfied by the second run's list.
    fs::remove(held);

    // A client connected and served, its connection kept; then the alignment runs again.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(18737);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // No `Connection: close` here: HTTP/1.1 then keeps the connection open, which leaves the proxy
    // with a client socket while the program runs.
    const std::string request = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:18737\r\n\r\n";
    ASSERT_EQ(::write(client, request.data(), request.size()), ssize_t(request.size()));
    char buf[512];
    // Reading an answer proves that the proxy has accepted the connection. A successful connect
    // alone would not, since the kernel completes it in the listen queue.
    ASSERT_GT(::read(client, buf, sizeof buf), 0);
    // Switched off and on again because only a switch-on starts the alignment, and with it the
    // program.
    host.ok("switch_codex_off", ordered_json::object());
    host.ok("switch_codex_on", {{"baseUrl", gw.url()}});
    ASSERT_TRUE(eventually([&] { return fs::exists(held); })) << host.errors();
    // Linux shows a socket in /proc as a link to `socket:[number]`, so this text appears if even
    // one was inherited.
    EXPECT_EQ(read_file(held).find("socket:"), std::string::npos) << read_file(held);
    ::close(client);
    host.close_input();
    EXPECT_EQ(host.wait().code, 0);
}

TEST(HostStartUp, FilesTheLegacyKeyAgainstTheConfigurationInForceAndDropsTheOldSkill) {
    Machine m;
    testing::LoopbackServer gateway([](const testing::ReceivedRequest&) {
        return testing::Reply::json(200, R"({"data":[{"id":"gpt-5"}]})");
    });
    m.config_in_force(gateway.url());
    // A key in the old single file, which does not say which tool it belongs to; the host has to
    // ask the gateway to find out.
    write_file(m.data / "secret", "sk-legacy");
    // Two skills of the same name: this one carries the app's marker and goes, the one under
    // `.claude` lacks it and must stay because the user may have written it.
    const fs::path old_skill = m.home / "skills" / imagetool::kLegacySkillName / imagetool::kSkillFile;
    write_file(old_skill, "# " + std::string(imagetool::kMarker) + "\n");
    write_file(m.home / ".claude" / "skills" / imagetool::kLegacySkillName / imagetool::kSkillFile, "the user's own\n");

    HeadlessHost host(m.dir);
    ASSERT_TRUE(host.call(1, "app_version"));
    EXPECT_FALSE(fs::exists(old_skill.parent_path()));
    EXPECT_TRUE(fs::exists(m.home / ".claude" / "skills" / imagetool::kLegacySkillName / imagetool::kSkillFile));
    // The skill is gone by the first answer, but the key is filed in the background after a
    // request to the gateway, hence the wait. The old file disappears last, so once it is gone the
    // new one can be read.
    EXPECT_TRUE(eventually([&] { return !fs::exists(m.data / "secret"); }));
    // The gateway lists a GPT model and nothing else, so the key is filed as Codex's.
    EXPECT_EQ(read_file(m.data / "secret-codex"), "sk-legacy");
    ASSERT_FALSE(gateway.requests().empty());
    EXPECT_EQ(gateway.requests()[0].target, "/v1/models");
    host.close_input();
    EXPECT_EQ(host.wait().code, 0);
}

TEST(HostStartUp, ToolsRevertedOutsideTheAppAreNotedOnceAndTheNoticeCanBeDismissed) {
    Machine m;
    m.codex_on("http://127.0.0.1:9");
    m.claude_on("http://127.0.0.1:9");
    // Only the configuration files are put back, as if by hand. auth.json still holds the
    // placeholder, so the host has to restore that one itself, which is checked below.
    write_file(m.codex.config_toml(), kUserConfig);
    write_file(m.home / ".claude" / "settings.json", kUserSettings);
    // Created after the setup has saved the state twice, so that it counts the host's writes
    // alone.
    testing::ReplaceCounter writes(m.data, "state.json");

    HeadlessHost host(m.dir);
    auto status = host.call(1, "get_status");
    ASSERT_TRUE(status);
    // Both tools are noted in a single write of the state, not one write each.
    EXPECT_EQ(writes.count(), 1) << host.errors();
    EXPECT_EQ((*status)["result"]["drift_recovered_tools"], (ordered_json{"codex", "claude"}));
    EXPECT_EQ((*status)["result"]["codex"]["active"], false);
    EXPECT_EQ(read_file(m.codex.auth_json()), kUserAuth);
    auto dismissed = host.call(2, "dismiss_drift_notice");
    ASSERT_TRUE(dismissed);
    EXPECT_EQ((*dismissed)["result"]["drift_recovered_tools"], ordered_json::array());
    host.close_input();
    EXPECT_EQ(host.wait().code, 0);
    // Read from disk after the exit: the dismissal has to outlast the host, or the notice would
    // return at the next launch.
    EXPECT_EQ(m.load().drift_recovered_tools, std::vector<std::string>{});
}

TEST(HostStartUpPort18737, ALiveCodexTakeoverHasItsProxyBeforeTheFirstAnswer) {
    for (bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "base URL recorded" : "no base URL recorded");
        Machine m;
        FakeGateway gw, elsewhere;
        // Without a recorded one, the configuration in force names the gateway.
        m.config_in_force(recorded ? elsewhere.url() : gw.url());
        m.codex_on(recorded ? std::optional(gw.url()) : std::nullopt);
        testing::ReplaceCounter writes(m.data, "state.json");

        HeadlessHost host(m.dir);
        // The proxy is asked right after this answer and without a retry, so it has to be
        // listening by then.
        ASSERT_TRUE(host.call(1, "app_version"));
        // Intact, with auth.json still the placeholder: only a base URL taken from the configuration is recorded.
        EXPECT_EQ(writes.count(), recorded ? 0 : 1);
        // The message is evaluated only on failure; it ends the host first so that its error
        // output is complete.
        EXPECT_EQ(ask_proxy("/v1/usage-probe"), "HTTP/1.1 200 OK") << (host.close_input(), host.wait(), host.errors());
        auto asked = gw.asked_with("sk-codex");
        // Searched for rather than compared with the whole list, because other requests may carry
        // the same key.
        EXPECT_NE(std::find(asked.begin(), asked.end(), "/v1/usage-probe"), asked.end());
        EXPECT_TRUE(elsewhere.server.requests().empty());
        // Holds in both cases: the recorded URL is kept, and a missing one is filled in from the
        // configuration.
        EXPECT_EQ(m.load().codex.base_url, gw.url());
        host.close_input();
        EXPECT_EQ(host.wait().code, 0);
        const bool logged = host.errors().find("proxy: codex active but no gateway URL in state.json") != std::string::npos;
        EXPECT_EQ(logged, !recorded) << host.errors();
    }
}

TEST(HostLifecyclePort18737, SuspendedToolsComeBackAgainstTheConfigurationInForce) {
    Machine m;
    FakeGateway old_gw, gw;
    m.codex_on(old_gw.url());
    m.claude_on(old_gw.url());
    {
        // The first life ends inside this block, which frees the lock and the port for the second
        // host.
        HeadlessHost host(m.dir);
        ASSERT_TRUE(host.call(1, "get_status"));
        host.signal(SIGTERM);
        EXPECT_EQ(host.wait().code, 0);
    }
    EXPECT_EQ(read_file(m.codex.config_toml()), kUserConfig);
    EXPECT_EQ(m.settings(), kUserSettings);
    EXPECT_EQ(m.load().resume_on_launch, (std::vector<std::string>{"codex", "claude"}));
    // Counted once the first host is gone, so any rise by the end of the test comes from the
    // second life.
    const std::size_t asked_before = old_gw.server.requests().size();

    m.config_in_force(gw.url());
    HeadlessHost host(m.dir);
    auto status = host.call(1, "get_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["result"]["codex"]["active"], true) << *status;
    EXPECT_EQ((*status)["result"]["claude"]["active"], true);
    state::AppState s = m.load();
    // Resuming is a new switch-on against the present configuration, not a return to the recorded
    // URL: both tools were on with `old_gw` and come back with `gw`.
    EXPECT_EQ(s.codex.base_url, gw.url());
    EXPECT_EQ(s.claude.base_url, gw.url());
    // The list is used up by the launch. The next exit fills it again from the tools that are on
    // at that time.
    EXPECT_EQ(s.resume_on_launch, std::vector<std::string>{});
    EXPECT_TRUE(codex::config_toml::has_takeover(m.codex.config_toml()));
    EXPECT_NE(m.settings().find(gw.url()), std::string::npos);
    EXPECT_EQ(ask_proxy("/v1/models"), "HTTP/1.1 200 OK");
    auto asked = gw.asked_with("sk-codex");
    EXPECT_NE(std::find(asked.begin(), asked.end(), "/v1/models"), asked.end());
    EXPECT_EQ(old_gw.server.requests().size(), asked_before) << "nothing goes to the gateway no longer in force";
    host.close_input();
    EXPECT_EQ(host.wait().code, 0);
}

TEST(HostLifecyclePort18737, ACodexThatFailsToSwitchOffStaysOnAndOnlyClaudeIsRemembered) {
    Machine m;
    FakeGateway gw;
    m.codex_on(gw.url());
    m.claude_on(gw.url());
    HeadlessHost host(m.dir);
    ASSERT_TRUE(host.call(1, "get_status"));
    // Replaced whole: the alignment task may be reading it, and an empty file in between would
    // be one it rewrites with a model.
    write_file(m.codex.home / "config.toml.new", "[broken\n");
    fs::rename(m.codex.home / "config.toml.new", m.codex.config_toml());
    host.close_input();
    EXPECT_EQ(host.wait().code, 0);
    // Taking the takeover out means parsing the file, so the broken TOML makes Codex's switch-off
    // fail. Claude's must still go ahead, and the exit code stays 0.
    EXPECT_NE(host.errors().find("suspend on exit: codex off failed: invalid TOML in "), std::string::npos)
        << host.errors();
    state::AppState s = m.load();
    EXPECT_TRUE(s.codex.active);
    // The snapshot is kept along with the active flag; without it a later switch-off could no
    // longer give the user's files back.
    EXPECT_TRUE(s.codex.original);
    EXPECT_FALSE(s.claude.active);
    // Codex is absent because it was never suspended: it is still recorded as on, so the next
    // launch has nothing to resume for it.
    EXPECT_EQ(s.resume_on_launch, std::vector<std::string>{"claude"});
    EXPECT_EQ(m.settings(), kUserSettings);
}

TEST(HostLifecycle, ALifeWithNoToolOnNeverRewritesState) {
    Machine m;
    state::AppState s;
    // A notice left from an earlier launch gives the host something it could be tempted to tidy
    // up; it has to stay until dismissed.
    s.drift_recovered_tools = {"claude"};
    m.save(s);
    const std::string bytes = read_file(m.state_file());
    testing::ReplaceCounter writes(m.data, "state.json");
    HeadlessHost host(m.dir);
    ASSERT_TRUE(host.call(1, "get_status"));
    host.close_input();
    EXPECT_EQ(host.wait().code, 0);
    // The count catches a rewrite with the very same bytes, which the comparison below would miss.
    EXPECT_EQ(writes.count(), 0);
    EXPECT_EQ(read_file(m.state_file()), bytes);
}

TEST(HostLifecycle, ResumeReportsWhatCannotComeBackAndEmptiesTheList) {
    struct Case {
        std::vector<std::string> list;
        std::string logged;
        // Whether Claude comes back on, and so is suspended again at exit.
        bool claude_on;
    };
    // Each list has an entry that cannot be resumed: a name the host does not know, and a Codex
    // without a stored key. In the second, Claude stands after the failing entry, which shows that
    // one failure does not stop the rest.
    const Case cases[] = {
        {{"gemini"}, "resume on launch: unknown tool \"gemini\", skipping\n", false},
        {{"codex", "claude"}, "resume on launch: codex failed: no_codex_key\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list.front());
        Machine m;
        FakeGateway gw;
        m.config_in_force(gw.url());
        // Only Claude's key is stored; that is what makes Codex fail.
        write_file(m.data / "secret-claude", "sk-claude");
        fs::create_directories(m.home / ".claude");
        state::AppState s;
        s.resume_on_launch = c.list;
        m.save(s);
        HeadlessHost host(m.dir);
        ASSERT_TRUE(host.call(1, "get_status"));
        host.close_input();
        EXPECT_EQ(host.wait().code, 0);
        EXPECT_NE(host.errors().find(c.logged), std::string::npos) << host.errors();
        // Switched off again at exit, so the list holds what suspend put there, if anything.
        state::AppState after = m.load();
        // From {"codex", "claude"} the launch empties the list, Codex fails, Claude comes on, and
        // the exit puts back {"claude"}. From {"gemini"} nothing comes on and the list stays
        // empty, so a failed entry is not tried again at every launch.
        EXPECT_EQ(after.resume_on_launch, c.claude_on ? std::vector<std::string>{"claude"} : std::vector<std::string>{});
        EXPECT_FALSE(after.codex.active);
    }
}

TEST(HostStartUpPort18737, ACodexTakeoverOnAnotherPortIsMovedToTheProxy) {
    Machine m;
    FakeGateway gw;
    m.codex_on(gw.url());
    const std::string proxy = "http://127.0.0.1:18737/v1";
    std::string text = read_file(m.codex.config_toml());
    // Only the address in the takeover changes, so it is still recognised as the app's own and not
    // taken for a revert by the user.
    text.replace(text.find(proxy), proxy.size(), "http://127.0.0.1:18080/v1");
    write_file(m.codex.config_toml(), text);
    // Makes sure that the edit hit the managed entry; otherwise the check after the start could
    // pass with nothing moved.
    ASSERT_EQ(codex::config_toml::managed_base_url(m.codex.config_toml()), "http://127.0.0.1:18080/v1");

    HeadlessHost host(m.dir);
    ASSERT_TRUE(host.call(1, "app_version"));
    EXPECT_EQ(codex::config_toml::managed_base_url(m.codex.config_toml()), proxy);
    // The move concerns the local address alone; the gateway behind the proxy stays as recorded.
    EXPECT_EQ(m.load().codex.base_url, gw.url());
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait().code, 0);
    // The exit still restores the user's file exactly, although the takeover had been altered
    // since the snapshot.
    EXPECT_EQ(read_file(m.codex.config_toml()), kUserConfig) << host.errors();
}

TEST(HostInstances, ASecondHostOnTheSameDataDirectoryLeavesEverythingAlone) {
    Machine m;
    m.codex_on("http://127.0.0.1:9");
    const std::string state_before = read_file(m.state_file());
    const std::string config_before = read_file(m.codex.config_toml());
    // Taken before the host starts, so that it meets the lock at its first attempt.
    LockHolder first(m.data);

    HeadlessHost second(m.dir);
    // A command is waiting on its input, yet the host has to leave without answering it.
    second.send("{\"id\":1,\"cmd\":\"get_status\"}\n");
    EXPECT_EQ(second.rest(), std::vector<ordered_json>{});
    auto status = second.wait();
    EXPECT_EQ(status.code, 1);
    // The whole error output is compared, so a single further line from a start-up step would fail
    // the test.
    EXPECT_EQ(second.errors(), "velnor: another instance is already running with the data directory " + m.data.string() +
                                   "; this one exits without touching anything\n");
    EXPECT_EQ(read_file(m.state_file()), state_before);
    EXPECT_EQ(read_file(m.codex.config_toml()), config_before);
}

TEST(HostInstances, AHostStartedWhileTheFirstIsExitingGetsTheDataDirectory) {
    Machine m;
    LockHolder exiting(m.data);
    HeadlessHost next(m.dir);
    // Gives the host time to start and run into the held lock. On a slow machine it may find the
    // lock already free, and the test passes all the same.
    std::this_thread::sleep_for(300ms);
    exiting.let_go();
    // An answer means that the host waited for the lock and then started normally, instead of
    // giving up at the first refusal.
    auto answer = next.call(1, "app_version");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true);
    next.close_input();
    EXPECT_EQ(next.wait().code, 0);
}

}  // namespace
}  // namespace velnor::lib
