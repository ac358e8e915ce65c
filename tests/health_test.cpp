/*
 * Runs the health check and its repairs against temporary directories, loopback sockets and a
 * swapped proxy pointer, comparing whole findings and outcomes. Every test builds an Env before
 * calling check or repair_one, so both read the temporary directories; files written there are the
 * input, and files left or gone afterwards are part of the result. The shared state is
 * proxy::PROXY, whose base_url OwnProxy swaps under its mutex. Order counts for the fixed-port
 * tests: the last starts a real proxy that outlives it, and the two before it skip themselves if
 * one is already recorded.
 */
#include "health.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/http.hpp"
#include "support/temp.hpp"

namespace velnor::health {
namespace {

namespace fs = std::filesystem;
using testing::closed_port;
using testing::listen_on;
using testing::port_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Stands in for (or hides) this process's own proxy, restoring what was there.
class OwnProxy {
public:
    // The default-constructed cell only marks the proxy as started. No socket is opened, so a test
    // that needs something to answer opens its own with listen_on.
    explicit OwnProxy(bool started) {
        // Save and swap share one lock, so no other thread can change the pointer between them; it
        // ends with the constructor, leaving the mutex free for the code under test.
        std::lock_guard lock(proxy::PROXY.mutex);
        saved_ = proxy::PROXY.base_url;
        proxy::PROXY.base_url = started ? std::make_shared<proxy::BaseUrlCell>() : nullptr;
    }
    ~OwnProxy() {
        std::lock_guard lock(proxy::PROXY.mutex);
        proxy::PROXY.base_url = saved_;
    }

private:
    std::shared_ptr<proxy::BaseUrlCell> saved_;
};

// Member order matters: both directories exist before the variables are set from their paths, and
// destruction runs the other way, so the variables are restored before the directories go.
struct Env {
    TempDir data, rc;
    ScopedEnv data_env{"VELNOR_DATA_DIR", data.path().native()};
    ScopedEnv rc_env{"VELNOR_RC_HOME", rc.path().native()};
    ScopedEnv remote_env{"VELNOR_REMOTE_URL", std::nullopt};

    // An empty base_url leaves the key out altogether: codex(true, "") writes {"active":true}. The
    // object is left open while it is built, and its closing brace comes from the raw string in
    // the write.
    void codex(bool active, std::string_view base_url = "https://gw.kestrune.example") const {
        std::string codex = std::string("{\"active\":") + (active ? "true" : "false");
        if (!base_url.empty()) codex += ",\"base_url\":\"" + std::string(base_url) + "\"";
        write_file(data / "state.json", R"({"schema_version":2,"codex":)" + codex + R"(}, "claude":{"active":false}})");
    }
    void cache(std::string_view base_url) const {
        write_file(data / "client-config.cache.json",
                   R"({"config":{"schema_version":1,"base_url":")" + std::string(base_url) +
                       R"("},"fetched_at":"2026-01-01T00:00:00Z","source_url":"https://api.kestrune.example/clients/velnor.json"})");
    }
};

std::string here(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(HealthCheck, NothingIsProbedWhileCodexIsOff) {
    Env e;
    e.codex(false);
    EXPECT_EQ(check(closed_port()), std::vector<HealthFinding>{});
}

TEST(HealthCheck, ProxyFindingFollowsWhoListens) {
    Env e;
    e.codex(true);
    {
        // The inner block ends this object before the next OwnProxy is built, so the second one
        // saves the original pointer and not the null set here.
        OwnProxy ours(false);
        std::uint16_t port = closed_port();
        EXPECT_EQ(check(port), (std::vector<HealthFinding>{{"proxy_down", here(port), true}}));
        auto foreign = listen_on(0);
        ASSERT_GE(foreign.fd(), 0);
        std::uint16_t foreign_port = port_of(foreign);
        EXPECT_EQ(check(foreign_port), (std::vector<HealthFinding>{{"proxy_foreign", here(foreign_port), false}}));
    }
    OwnProxy ours(true);
    auto own = listen_on(0);
    ASSERT_GE(own.fd(), 0);
    EXPECT_EQ(check(port_of(own)), std::vector<HealthFinding>{});
    // A started proxy is not enough: with nobody on the port the finding is still proxy_down, so
    // the marker only decides whether a listener found there counts as foreign.
    std::uint16_t port = closed_port();
    EXPECT_EQ(check(port), (std::vector<HealthFinding>{{"proxy_down", here(port), true}}));
}

TEST(HealthCheck, FindingsComeInTheirOrder) {
    Env e;
    e.codex(true);
    OwnProxy ours(false);
    ScopedEnv remote("VELNOR_REMOTE_URL", "  https://dev.example/clients.json\t");
    write_file(e.rc / ".zshrc", "# dev\n\nexport VELNOR_REMOTE_URL=x\n");
    write_file(e.rc / ".bashrc", "VELNOR_REMOTE_URL='https://b.example'\n");
    e.cache("http://api.kestrune.example");
    std::uint16_t port = closed_port();
    const std::string rc = e.rc.path().native();
    EXPECT_EQ(check(port), (std::vector<HealthFinding>{
                               {"proxy_down", here(port), true},
                               {"remote_url_override", "process env: https://dev.example/clients.json", false},
                               {"remote_url_override", rc + "/.bashrc:1 \u2014 VELNOR_REMOTE_URL=https://b.example", true},
                               {"remote_url_override", rc + "/.zshrc:3 \u2014 VELNOR_REMOTE_URL=x", true},
                               {"untrusted_cached_base_url", "http://api.kestrune.example", true},
                           }));
    EXPECT_EQ(to_json(HealthFinding{"proxy_down", "127.0.0.1:18737", true}).dump(),
              R"({"kind":"proxy_down","detail":"127.0.0.1:18737","fixable":true})");
}

TEST(HealthCheck, OnlyUntrustedCachedAddressesAreReported) {
    Env e;
    ScopedEnv remote("VELNOR_REMOTE_URL", "   ");
    // No value means no cache file, while an empty string means a file whose base_url is empty;
    // the first gives no finding, the second gives one.
    struct Case {
        std::optional<std::string> cache;
        std::vector<HealthFinding> found;
    };
    // No state.json exists, so no proxy finding mixes in. The scheme and the end of the host both
    // count: gw.eu.velnor.example passes as a subdomain, while kestrune.example.evil.example ends
    // in another domain although it begins with a known one.
    const Case cases[] = {
        {std::nullopt, {}},
        {"https://api.kestrune.example", {}},
        {"https://gw.eu.velnor.example/v1", {}},
        {"http://api.kestrune.example", {{"untrusted_cached_base_url", "http://api.kestrune.example", true}}},
        {"", {{"untrusted_cached_base_url", "", true}}},
        {"https://kestrune.example.evil.example", {{"untrusted_cached_base_url", "https://kestrune.example.evil.example", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache.value_or("(no cache)"));
        fs::remove(e.data / "client-config.cache.json");
        if (c.cache) e.cache(*c.cache);
        EXPECT_EQ(check(closed_port()), c.found);
    }
    write_file(e.data / "client-config.cache.json", "{");
    EXPECT_EQ(check(closed_port()), std::vector<HealthFinding>{});
}

TEST(HealthRepair, RemoteUrlOverrideRemovesAssignmentsOnceThenFindsNone) {
    Env e;
    write_file(e.rc / ".zshrc", "keep\nexport VELNOR_REMOTE_URL=x\n");
    RepairOutcome first = repair_one("remote_url_override");
    EXPECT_TRUE(first.ok) << first.detail;
    EXPECT_EQ(first.kind, "remote_url_override");
    EXPECT_TRUE(first.detail.starts_with((e.data / "env-backups" / "env-backup-").native())) << first.detail;
    EXPECT_TRUE(fs::exists(first.detail));
    EXPECT_EQ(read_file(e.rc / ".zshrc"), "keep\n");

    RepairOutcome second = repair_one("remote_url_override");
    EXPECT_EQ(second, (RepairOutcome{"remote_url_override", false, "set in process env only \u2014 relaunch without it"}));
    EXPECT_EQ(to_json(second).dump(),
              "{\"kind\":\"remote_url_override\",\"ok\":false,\"detail\":\"set in process env only \u2014 relaunch "
              "without it\"}");
}

TEST(HealthRepair, AProcessValueAloneWritesNoBackup) {
    Env e;
    ScopedEnv remote("VELNOR_REMOTE_URL", "https://dev.example");
    EXPECT_EQ(repair_one("remote_url_override"),
              (RepairOutcome{"remote_url_override", false, "set in process env only \u2014 relaunch without it"}));
    EXPECT_FALSE(fs::exists(e.data / "env-backups"));
}

TEST(HealthRepair, ClearsTheCachedConfigurationEvenWhenAlreadyGone) {
    Env e;
    e.cache("http://evil.example");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(repair_one("untrusted_cached_base_url"),
                  (RepairOutcome{"untrusted_cached_base_url", true, "cleared client-config cache"}));
        EXPECT_FALSE(fs::exists(e.data / "client-config.cache.json"));
    }
    // write_file creates missing parents, so the cache name itself becomes a directory. The file
    // inside matters: std::filesystem::remove would delete an empty directory and the repair could
    // succeed.
    write_file(e.data / "client-config.cache.json" / "inside", "x");  // a directory: cannot be unlinked
    RepairOutcome blocked = repair_one("untrusted_cached_base_url");
    EXPECT_FALSE(blocked.ok);
    EXPECT_TRUE(blocked.detail.starts_with("io error on " + (e.data / "client-config.cache.json").native() + ": "))
        << blocked.detail;
}

TEST(HealthRepair, UnknownKindsAreNotRepairable) {
    Env e;
    e.cache("http://evil.example");
    // Kinds match exactly, including case. The last one differs from a repairable kind in one
    // letter, so the cache file still being there shows that nothing was cleared.
    for (std::string_view kind : {"proxy_foreign", "PROXY_DOWN", "", "Untrusted_cached_base_url"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(repair_one(kind), (RepairOutcome{std::string(kind), false, "not repairable"}));
    }
    EXPECT_TRUE(fs::exists(e.data / "client-config.cache.json"));
}

TEST(HealthRepair, ProxyDownNeedsARecordedGatewayUrl) {
    Env e;
    EXPECT_EQ(repair_one("proxy_down"), (RepairOutcome{"proxy_down", false, "no gateway URL recorded in state.json"}));
    e.codex(true, "");
    EXPECT_EQ(repair_one("proxy_down"), (RepairOutcome{"proxy_down", false, "no gateway URL recorded in state.json"}));
    write_file(e.data / "state.json", "{");
    EXPECT_EQ(repair_one("proxy_down"), (RepairOutcome{"proxy_down", false, "no gateway URL recorded in state.json"}));
}

// Before the test that starts this process's proxy: that one stays up for good.
TEST(HealthOnPort18737, AForeignProgramOnTheFixedPort) {
    {
        std::lock_guard lock(proxy::PROXY.mutex);
        if (proxy::PROXY.base_url) GTEST_SKIP() << "this process already started its proxy";
    }
    Env e;
    e.codex(true);
    auto foreign = listen_on(proxy::PORT);
    ASSERT_GE(foreign.fd(), 0);
    EXPECT_EQ(check(), (std::vector<HealthFinding>{{"proxy_foreign", "127.0.0.1:18737", false}}));
    RepairOutcome repair = repair_one("proxy_down");
    EXPECT_FALSE(repair.ok);
    EXPECT_TRUE(repair.detail.starts_with("local proxy error: ")) << repair.detail;
}

// The proxy counts as started in this process but nothing answers on its port (its listener
// is gone): the repair must not read as a success.
TEST(HealthOnPort18737, ARepairThatLeavesNothingListeningIsNoSuccess) {
    {
        std::lock_guard lock(proxy::PROXY.mutex);
        if (proxy::PROXY.base_url) GTEST_SKIP() << "this process already started its proxy";
    }
    Env e;
    e.codex(true);
    // Ends with the test and puts back the null pointer checked above; left in place, it would
    // keep the next test's repair from starting a listener.
    OwnProxy stale(true);
    EXPECT_EQ(repair_one("proxy_down"), (RepairOutcome{"proxy_down", false, "proxy not listening on 127.0.0.1:18737"}));
}

TEST(HealthOnPort18737, RepairStartsTheOwnProxyAlsoWithCodexOff) {
    Env e;
    e.codex(false, "https://gw.kestrune.example");
    write_file(e.data / "secret-codex", "sk-test-key");
    EXPECT_EQ(repair_one("proxy_down"), (RepairOutcome{"proxy_down", true, "proxy listening on 127.0.0.1:18737"}));
    // check reports nothing while codex is off, so it is switched on first; otherwise the empty
    // list would not show that the proxy is accepted as our own.
    e.codex(true);
    EXPECT_EQ(check(), std::vector<HealthFinding>{});
}

}  // namespace
}  // namespace velnor::health
