// The application's life through `velnor headless`: start-up, exit, one instance per data directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "codex/atomic.hpp"
#include "codex/config_toml.hpp"
#include "imagetool.hpp"
#include "lib/instance_lock.hpp"
#include "remote.hpp"
#include "state.hpp"
#include "support/headless_host.hpp"
#include "support/loopback_http.hpp"
#include "support/temp.hpp"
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

const std::string kUserConfig = "model = \"gpt-5\"\napproval_policy = \"on-request\"\n";
const std::string kUserAuth = "{\n  \"OPENAI_API_KEY\": \"sk-users-own\"\n}\n";

// A data directory and a home for one or more hosts in turn.
struct Machine {
    TempDir dir;
    fs::path data = dir / "data";
    fs::path home = dir / "home";
    state::AppPaths app{data};
    codex::paths::CodexPaths codex{home};

    fs::path state_file() const { return app.state_file(); }
    state::AppState load() const { return state::AppState::load(state_file()).value(); }
    void save(const state::AppState& s) const { ASSERT_TRUE(codex::atomic::write_json_pretty(state_file(), s)); }

    // The cached client configuration names `base_url`.
    void config_in_force(const std::string& base_url) const {
        remote::CachedClientConfig cached;
        cached.config.base_url = base_url;
        cached.fetched_at = util::time::now();
        cached.source_url = "https://api.kestrune.example/clients/velnor.json";
        ASSERT_TRUE(remote::save_cache(data, cached));
    }

    // Codex switched on as the switch command leaves it.
    void codex_on(const std::string& base_url) const {
        write_file(codex.config_toml(), kUserConfig);
        write_file(codex.auth_json(), kUserAuth);
        auto snapshot = switching::codex::switch_on(codex, "http://127.0.0.1:18737/v1");
        ASSERT_TRUE(snapshot);
        state::AppState s;
        s.codex = {true, util::time::now(), base_url, *snapshot};
        save(s);
    }
};

// Holds the lock file as a running instance would.
struct LockHolder {
    int fd = -1;
    explicit LockHolder(const fs::path& data) {
        fs::create_directories(data);
        fd = ::open((data / instance_lock::kFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    void let_go() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~LockHolder() { let_go(); }
};

TEST(HostExitPort18737, EveryWayOutGivesTheToolsBackAndRemembersThem) {
    enum class Way { EndOfInput, Term, Int, Hup };
    for (Way way : {Way::EndOfInput, Way::Term, Way::Int, Way::Hup}) {
        SCOPED_TRACE(int(way));
        Machine m;
        m.codex_on("https://gw.kestrune.example");
        HeadlessHost host(m.dir);
        ASSERT_TRUE(host.call(1, "get_status"));
        switch (way) {
            case Way::EndOfInput: host.close_input(); break;
            case Way::Term: host.signal(SIGTERM); break;
            case Way::Int: host.signal(SIGINT); break;
            case Way::Hup: host.signal(SIGHUP); break;
        }
        EXPECT_EQ(host.wait().code, 0);
        EXPECT_EQ(read_file(m.codex.config_toml()), kUserConfig) << host.errors();
        EXPECT_EQ(read_file(m.codex.auth_json()), kUserAuth);
        state::AppState s = m.load();
        EXPECT_FALSE(s.codex.active);
        EXPECT_EQ(s.resume_on_launch, std::vector<std::string>{"codex"});
    }
}

// Waits, bounded, for something a background task does.
template <class Condition>
bool eventually(Condition condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

TEST(HostStartUp, FilesTheLegacyKeyAgainstTheConfigurationInForceAndDropsTheOldSkill) {
    Machine m;
    testing::LoopbackServer gateway([](const testing::ReceivedRequest&) {
        return testing::Reply::json(200, R"({"data":[{"id":"gpt-5"}]})");
    });
    m.config_in_force(gateway.url());
    write_file(m.data / "secret", "sk-legacy");
    const fs::path old_skill = m.home / "skills" / imagetool::kLegacySkillName / imagetool::kSkillFile;
    write_file(old_skill, "# " + std::string(imagetool::kMarker) + "\n");
    write_file(m.home / ".claude" / "skills" / imagetool::kLegacySkillName / imagetool::kSkillFile, "the user's own\n");

    HeadlessHost host(m.dir);
    ASSERT_TRUE(host.call(1, "app_version"));
    EXPECT_FALSE(fs::exists(old_skill.parent_path()));
    EXPECT_TRUE(fs::exists(m.home / ".claude" / "skills" / imagetool::kLegacySkillName / imagetool::kSkillFile));
    EXPECT_TRUE(eventually([&] { return !fs::exists(m.data / "secret"); }));
    EXPECT_EQ(read_file(m.data / "secret-codex"), "sk-legacy");
    ASSERT_FALSE(gateway.requests().empty());
    EXPECT_EQ(gateway.requests()[0].target, "/v1/models");
    host.close_input();
    EXPECT_EQ(host.wait().code, 0);
}

TEST(HostInstances, ASecondHostOnTheSameDataDirectoryLeavesEverythingAlone) {
    Machine m;
    m.codex_on("https://gw.kestrune.example");
    const std::string state_before = read_file(m.state_file());
    const std::string config_before = read_file(m.codex.config_toml());
    LockHolder first(m.data);

    HeadlessHost second(m.dir);
    second.send("{\"id\":1,\"cmd\":\"get_status\"}\n");
    EXPECT_EQ(second.rest(), std::vector<ordered_json>{});
    auto status = second.wait();
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(second.errors(), "velnor: another instance is already running with the data directory " + m.data.string() +
                                   "; this one exits without touching anything\n");
    EXPECT_EQ(read_file(m.state_file()), state_before);
    EXPECT_EQ(read_file(m.codex.config_toml()), config_before);
}

TEST(HostInstances, AHostStartedWhileTheFirstIsExitingGetsTheDataDirectory) {
    Machine m;
    LockHolder exiting(m.data);
    HeadlessHost next(m.dir);
    std::this_thread::sleep_for(300ms);
    exiting.let_go();
    auto answer = next.call(1, "app_version");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true);
    next.close_input();
    EXPECT_EQ(next.wait().code, 0);
}

}  // namespace
}  // namespace velnor::lib
