#include "commands/remote_config.hpp"

#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/temp.hpp"

namespace velnor::commands {
namespace {

using testing::LoopbackServer;
using testing::read_file;
using testing::ReceivedRequest;
using testing::Reply;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class RemoteConfigTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path data_dir = dir / "data";
    std::filesystem::path cache = data_dir / "client-config.cache.json";
    ScopedEnv data{"VELNOR_DATA_DIR", data_dir.string()};

    // What the command logged while it ran, and its answer.
    std::pair<Result<remote::EffectiveConfig>, std::string> refresh() {
        ::testing::internal::CaptureStderr();
        auto answer = refresh_remote_config();
        return {answer, ::testing::internal::GetCapturedStderr()};
    }
};

Reply config(std::string body, std::string etag) {
    Reply r = Reply::json(200, std::move(body));
    if (!etag.empty()) r.headers.emplace_back("ETag", etag);
    return r;
}

TEST_F(RemoteConfigTest, UnreachableWithoutCacheAnswersTheBuiltInDefault) {
    ScopedEnv url{"VELNOR_REMOTE_URL", "http://127.0.0.1:1/clients/velnor.json"};
    auto [answer, log] = refresh();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(to_json(*answer), to_json(remote::effective(std::nullopt)));
    EXPECT_EQ(answer->source, remote::ConfigSource::Baked);
    EXPECT_TRUE(log.starts_with("refresh_remote_config: fetch failed: remote fetch error: client-config GET ")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_FALSE(std::filesystem::exists(data_dir));
    EXPECT_EQ(get_effective_config().value().source, remote::ConfigSource::Baked);
}

TEST_F(RemoteConfigTest, NewConfigIsCachedThenConfirmedBy304) {
    write_file(data_dir / "secret-claude", "sk-claude-key\n");
    LoopbackServer server([](const ReceivedRequest& req) {
        if (req.header("If-None-Match") == "\"v1\"") return Reply::empty(304);
        return config(R"({"base_url":"https://gw.kestrune.example","notice":"maintenance at noon"})", "\"v1\"");
    });
    ScopedEnv url{"VELNOR_REMOTE_URL", server.url("/clients/velnor.json")};

    auto [fresh, log] = refresh();
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->base_url, "https://gw.kestrune.example");
    EXPECT_EQ(fresh->source, remote::ConfigSource::Remote);
    EXPECT_EQ(fresh->notice, "maintenance at noon");
    ASSERT_TRUE(fresh->fetched_at);
    EXPECT_EQ(log, "");
    const std::string stored = read_file(cache);
    auto in_force = get_effective_config();
    ASSERT_TRUE(in_force);
    EXPECT_EQ(in_force->source, remote::ConfigSource::Cache);
    EXPECT_EQ(in_force->base_url, "https://gw.kestrune.example");
    EXPECT_EQ(in_force->fetched_at, fresh->fetched_at);

    auto [confirmed, log2] = refresh();
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_EQ(confirmed->source, remote::ConfigSource::Cache);
    EXPECT_EQ(confirmed->fetched_at, fresh->fetched_at);
    EXPECT_EQ(read_file(cache), stored) << "a 304 writes nothing";

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("If-None-Match"), std::nullopt);
    EXPECT_EQ(requests[1].header("If-None-Match"), "\"v1\"");
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer sk-claude-key");
}

TEST_F(RemoteConfigTest, FailedFetchAnswersFromTheCache) {
    write_file(cache, R"({"config":{"base_url":"https://cached.kestrune.example"},"fetched_at":"2025-01-01T00:00:00Z",)"
                      R"("source_url":"https://elsewhere.example/clients/velnor.json"})");
    LoopbackServer server([](const ReceivedRequest&) { return Reply::json(503, "{}"); });
    ScopedEnv url{"VELNOR_REMOTE_URL", server.url("/c.json")};
    auto [answer, log] = refresh();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(to_json(*answer).dump(),
              R"({"base_url":"https://cached.kestrune.example","source":"cache","notice":null,)"
              R"("fetched_at":"2025-01-01T00:00:00Z"})");
    EXPECT_NE(log.find("refresh_remote_config: fetch failed: remote fetch error: client-config GET " +
                       server.url("/c.json") + " returned 503"),
              std::string::npos)
        << log;
    EXPECT_EQ(server.requests().at(0).header("If-None-Match"), std::nullopt) << "the cache came from another address";
}

TEST_F(RemoteConfigTest, CorruptCacheCountsAsNoneAndIsReplaced) {
    write_file(cache, "{\"config\":");
    auto in_force = get_effective_config();
    ASSERT_TRUE(in_force) << in_force.error();
    EXPECT_EQ(in_force->source, remote::ConfigSource::Baked);

    LoopbackServer server([](const ReceivedRequest&) { return config(R"({"base_url":"https://new.kestrune.example"})", ""); });
    ScopedEnv url{"VELNOR_REMOTE_URL", server.url("/c.json")};
    auto [answer, log] = refresh();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->source, remote::ConfigSource::Remote);
    EXPECT_NE(log.find("refresh_remote_config: "), std::string::npos) << "the damaged cache is logged";
    EXPECT_EQ(get_effective_config().value().base_url, "https://new.kestrune.example");
}

TEST_F(RemoteConfigTest, CacheWriteFailureFailsTheCommand) {
    write_file(dir / "file", "");
    ScopedEnv blocked{"VELNOR_DATA_DIR", (dir / "file").string()};  // no directory can be made there
    LoopbackServer server([](const ReceivedRequest&) { return config(R"({"base_url":"https://new.kestrune.example"})", ""); });
    ScopedEnv url{"VELNOR_REMOTE_URL", server.url("/c.json")};
    auto [answer, log] = refresh();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("io error on " + (dir / "file").string() + ": ")) << answer.error();
}

}  // namespace
}  // namespace velnor::commands
