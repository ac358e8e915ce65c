#include "commands/usage.hpp"

#include <gtest/gtest.h>

#include "support/headless_host.hpp"
#include "support/loopback_http.hpp"
#include "support/temp.hpp"
#include "usage/records.hpp"

namespace velnor::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessHost;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::Reply;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using util::json::ordered_json;

std::string usage_body(std::string_view name) {
    return R"({"code":true,"message":"","data":{"name":")" + std::string(name) +
           R"(","total_granted":1000000,"total_used":500000,"total_available":500000,"unlimited_quota":false,"expires_at":0}})";
}
std::string models_body(std::string_view ids) { return R"({"data":[)" + std::string(ids) + "]}"; }

// A gateway whose answers depend on the key: `usage` and `models` map a key to its reply.
struct FakeGateway {
    std::map<std::string, Reply> usage, models;
    LoopbackServer server{[this](const ReceivedRequest& r) {
        std::string key = r.header("authorization").value_or("").substr(7);
        const auto& table = r.target == "/v1/models" ? models : usage;
        auto hit = table.find(key);
        return hit == table.end() ? Reply::empty(500) : hit->second;
    }};
    std::vector<std::string> keys_asked(std::string_view target) const {
        std::vector<std::string> keys;
        for (const auto& r : server.requests())
            if (r.target == target) keys.push_back(r.header("authorization").value_or("").substr(7));
        return keys;
    }
};

void cache_usage(const fs::path& data, secrets::Vendor vendor, std::string_view name, util::time::Timestamp at) {
    usage::CachedUsage cached{usage::TokenUsageData{}, at};
    cached.data.name = name;
    ASSERT_TRUE(usage::write_cache(data, vendor, cached));
}

TEST(UsageCommand, FreshCacheSkipsTheGatewayAndAStaleOneAsksIt) {
    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool force;
        bool asked;
    };
    for (const Case& c : {Case{"119 s", 119s, false, false}, Case{"120 s", 120s, false, true},
                          Case{"forced", 0s, true, true}, Case{"dated in the future", -60s, false, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeGateway gw;
        gw.usage["sk-codex"] = Reply::json(200, usage_body("live"));
        write_file(dir / "data" / "secret-codex", "sk-codex");
        HeadlessHost host(dir);
        ASSERT_TRUE(host.call(1, "app_version"));
        // Dated only once the host is up: a slow start must not age the record past its second.
        cache_usage(dir / "data", secrets::Vendor::Codex, "cached", util::time::now() - c.age);
        auto answer = host.call(2, "get_usage", {{"baseUrl", gw.server.url()}, {"forceRefresh", c.force}});
        ASSERT_TRUE(answer);
        const ordered_json& r = (*answer)["result"];
        EXPECT_EQ(gw.keys_asked("/api/usage/token/").size(), c.asked ? 1u : 0u);
        EXPECT_EQ(r["live"], c.asked);
        EXPECT_EQ(r["summary"]["token_name"], c.asked ? "live" : "cached");
        EXPECT_EQ(r["error"], nullptr);
    }
}

TEST(UsageCommand, OneVendorsFailureIsReportedBesideTheOthersFigures) {
    TempDir dir;
    FakeGateway gw;
    gw.usage["sk-codex"] = Reply::empty(429);
    gw.usage["sk-claude"] = Reply::json(200, usage_body("claude token"));
    write_file(dir / "data" / "secret-codex", "sk-codex");
    write_file(dir / "data" / "secret-claude", "sk-claude");
    HeadlessHost host(dir);
    auto answer = host.call(1, "get_usage", {{"baseUrl", gw.server.url()}, {"forceRefresh", false}});
    ASSERT_TRUE(answer);
    const ordered_json& r = (*answer)["result"];
    EXPECT_EQ(r["summary"]["token_name"], "claude token");
    EXPECT_EQ(r["live"], true);
    EXPECT_EQ(r["error"], "rate_limited");

    // The Claude key is rejected now: the whole command fails and the cache stays as it was.
    const fs::path claude_cache = dir / "data" / "usage.cache.claude.json";
    const std::string cached = testing::read_file(claude_cache);
    gw.usage["sk-claude"] = Reply::empty(401);
    auto refused = host.call(2, "get_usage", {{"baseUrl", gw.server.url()}, {"forceRefresh", true}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (ordered_json{{"id", 2}, {"ok", false}, {"error", "invalid_api_key"}}));
    EXPECT_EQ(testing::read_file(claude_cache), cached);
    host.close_input();
    EXPECT_EQ(host.wait().code, 0);
    EXPECT_NE(host.errors().find("get_usage: fetch failed (rate_limited); serving stale cache\n"), std::string::npos);
}

TEST(UsageCommand, NoKeyMeansNoRequestAndASharedLegacyKeyCountsOnce) {
    TempDir dir;
    FakeGateway gw;
    HeadlessHost host(dir);
    auto none = host.call(1, "get_usage", {{"baseUrl", gw.server.url()}, {"forceRefresh", true}});
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)["result"].dump(), R"({"summary":null,"live":false,"error":null})");
    auto probe = host.call(2, "test_connection", {{"baseUrl", gw.server.url()}});
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)["error"], "no api key set");
    EXPECT_TRUE(gw.server.requests().empty());

    // Unfiled because its model list names no single vendor: both tools fall back to it.
    write_file(dir / "data" / "secret", "sk-legacy\n");
    gw.models["sk-legacy"] = Reply::json(200, models_body(R"({"id":"gpt-5"},{"id":"claude-x"})"));
    gw.usage["sk-legacy"] = Reply::json(200, usage_body("legacy"));
    auto shared = host.call(3, "get_usage", {{"baseUrl", gw.server.url()}, {"forceRefresh", true}});
    ASSERT_TRUE(shared);
    EXPECT_EQ((*shared)["result"]["summary"]["total_used_usd"], 1.0);
    EXPECT_EQ(gw.keys_asked("/api/usage/token/"), std::vector<std::string>{"sk-legacy"});
    ASSERT_FALSE(gw.server.requests().empty());
    EXPECT_EQ(gw.server.requests()[0].target, "/v1/models") << "the legacy key is offered for filing first";
    EXPECT_TRUE(fs::exists(dir / "data" / "secret"));
}

TEST(ConnectionTest, TriesTheCodexKeyThenTheLegacyKeyThenTheClaudeKey) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string used;
    };
    const std::vector<Case> cases = {
        {"all three", {{"secret-codex", "sk-codex"}, {"secret", "sk-legacy"}, {"secret-claude", "sk-claude"}}, "sk-codex"},
        {"legacy and Claude", {{"secret", " sk-legacy\n"}, {"secret-claude", "sk-claude"}}, "sk-legacy"},
        {"Claude alone", {{"secret-codex", "  \n"}, {"secret-claude", "sk-claude"}}, "sk-claude"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        ScopedEnv env{"VELNOR_DATA_DIR", data.path().string()};
        for (const auto& [file, key] : c.files) write_file(data / file, key);
        FakeGateway gw;
        gw.usage[c.used] = Reply::json(200, usage_body("t"));
        auto r = test_connection(gw.server.url());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(to_json(*r)["ok"], true);
        EXPECT_EQ(gw.keys_asked("/api/usage/token/"), std::vector<std::string>{c.used});
        EXPECT_TRUE(gw.keys_asked("/v1/models").empty()) << "the connection test files no legacy key";
    }
}

TEST(LegacyKey, FiledDroppedOrKeptByWhatTheGatewaySays) {
    struct Case {
        const char* name;
        Reply models;
        std::optional<std::string> own_codex_key;
        bool legacy_left;
        std::optional<std::string> codex_key, claude_key;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"Claude models", Reply::json(200, models_body(R"({"id":"Claude-Sonnet"})")), {}, false, {}, "sk-legacy", ""},
        {"GPT models", Reply::json(200, models_body(R"({"id":"gpt-5"})")), {}, false, "sk-legacy", {}, ""},
        {"vendor already has a key", Reply::json(200, models_body(R"({"id":"gpt-5"})")), "sk-own", false, "sk-own", {},
         ""},
        {"both kinds", Reply::json(200, models_body(R"({"id":"gpt-5"},{"id":"claude-x"})")), {}, true, {}, {}, ""},
        {"an empty list", Reply::json(200, models_body("")), {}, true, {}, {}, ""},
        {"rejected", Reply::empty(401), {}, false, {}, {}, ""},
        {"gateway down", Reply::empty(503), {}, true, {}, {},
         "classify_legacy_key: gateway unavailable (server_error:503); will retry\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        ScopedEnv env{"VELNOR_DATA_DIR", data.path().string()};
        write_file(data / "secret", "  sk-legacy\n");
        if (c.own_codex_key) write_file(data / "secret-codex", *c.own_codex_key);
        FakeGateway gw;
        gw.models["sk-legacy"] = c.models;
        ::testing::internal::CaptureStderr();
        classify_legacy_key(gw.server.url());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(fs::exists(data / "secret"), c.legacy_left);
        EXPECT_EQ(secrets::read_key(data / "secret-codex").value(), c.codex_key);
        EXPECT_EQ(secrets::read_key(data / "secret-claude").value(), c.claude_key);
    }
}

}  // namespace
}  // namespace velnor::commands
