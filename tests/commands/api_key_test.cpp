// A pasted key, through `velnor headless`, against a loopback gateway.
#include <gtest/gtest.h>

#include "support/headless_host.hpp"
#include "support/loopback_http.hpp"
#include "support/machine.hpp"

namespace velnor::commands {
namespace {

using testing::HeadlessHost;
using testing::LoopbackServer;
using testing::Machine;
using testing::Reply;
using util::json::ordered_json;
namespace fs = std::filesystem;

std::string models(std::initializer_list<std::string_view> ids) {
    ordered_json data = ordered_json::array();
    for (auto id : ids) data.push_back({{"id", std::string(id)}});
    return ordered_json{{"data", data}}.dump();
}

TEST(ValidateApiKey, BlankKeyFailsWithoutARequest) {
    Machine m;
    LoopbackServer gateway([](const testing::ReceivedRequest&) { return Reply::json(200, models({"gpt-5"})); });
    HeadlessHost host(m.dir());
    for (std::string key : {"", "  \n", "\t\u3000\r\n"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(host.error("validate_and_save_api_key", {{"baseUrl", gateway.url()}, {"key", key}}), "invalid_api_key");
    }
    EXPECT_TRUE(gateway.requests().empty());
    EXPECT_FALSE(fs::exists(secrets::key_file(m.data(), secrets::Vendor::Codex)));
    EXPECT_FALSE(fs::exists(secrets::key_file(m.data(), secrets::Vendor::Claude)));
}

TEST(ValidateApiKey, FilesTheTrimmedKeyUnderTheVendorItsModelsName) {
    struct Case {
        std::string name;
        Reply reply;
        std::optional<std::string> vendor;  // none: the command fails with `error`
        std::string error;
    };
    const Case cases[] = {
        {"Claude models", Reply::json(200, models({"claude-sonnet-4", "Claude-Opus"})), "claude", ""},
        {"GPT models", Reply::json(200, models({"GPT-5", "o3", "gpt-4.1"})), "codex", ""},
        {"both kinds", Reply::json(200, models({"claude-sonnet-4", "gpt-5"})), std::nullopt, "unrecognized_key"},
        {"neither", Reply::json(200, models({})), std::nullopt, "unrecognized_key"},
        {"rejected", Reply::json(401, "{}"), std::nullopt, "invalid_api_key"},
        {"gateway trouble", Reply::json(503, "{}"), std::nullopt, "server_error:503"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.key(secrets::Vendor::Codex, "sk-codex-old");
        m.key(secrets::Vendor::Claude, "sk-ant-old");
        m.legacy_key("sk-legacy");
        for (auto vendor : {secrets::Vendor::Codex, secrets::Vendor::Claude})
            testing::write_file(state::AppPaths{m.data()}.usage_cache_for(vendor), "{}");
        LoopbackServer gateway([&](const testing::ReceivedRequest&) { return c.reply; });
        HeadlessHost host(m.dir());

        ordered_json answer =
            host.call(1, "validate_and_save_api_key", {{"baseUrl", gateway.url() + "/"}, {"key", " \tsk-new-key\n"}})
                .value_or(nullptr);
        ASSERT_EQ(gateway.requests().size(), 1u);
        EXPECT_EQ(gateway.requests()[0].target, "/v1/models");
        EXPECT_EQ(gateway.requests()[0].header("Authorization"), "Bearer sk-new-key");
        std::map<std::string, std::string> keys = {{"codex", "sk-codex-old"}, {"claude", "sk-ant-old"}};
        if (c.vendor) {
            EXPECT_EQ(answer, (ordered_json{{"id", 1}, {"ok", true}, {"result", {{"vendor", *c.vendor}}}}));
            keys[*c.vendor] = "sk-new-key";
        } else {
            EXPECT_EQ(answer, (ordered_json{{"id", 1}, {"ok", false}, {"error", c.error}}));
        }
        for (auto vendor : {secrets::Vendor::Codex, secrets::Vendor::Claude}) {
            const std::string name(secrets::vendor_text(vendor));
            SCOPED_TRACE(name);
            EXPECT_EQ(testing::read_file(secrets::key_file(m.data(), vendor)), keys[name]);
            EXPECT_EQ(fs::exists(state::AppPaths{m.data()}.usage_cache_for(vendor)), c.vendor != name);
        }
        EXPECT_EQ(testing::read_file(secrets::legacy_key_file(m.data())), "sk-legacy");
    }
}

TEST(ValidateApiKey, ClaudeKeyReachesClaudeCodeOnlyWhenItIsSwitchedOn) {
    LoopbackServer gateway([](const testing::ReceivedRequest& r) {
        if (r.target == "/v1/models") return Reply::json(200, models({"claude-sonnet-4"}));
        return Reply::json(404, "{}");
    });
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        Machine m;
        m.key(secrets::Vendor::Claude, "sk-ant-old");
        HeadlessHost host(m.dir());
        host.ok("app_version");
        if (on) {
            state::AppState app;
            app.claude.active = true;
            app.claude.base_url = gateway.url();
            app.claude.original = state::ClaudeOriginals{};
            m.state(app);
            ordered_json taken = {{"env", {{"ANTHROPIC_BASE_URL", gateway.url()}, {"ANTHROPIC_AUTH_TOKEN", "sk-ant-old"}}}};
            testing::write_file(m.settings(), taken.dump(2) + "\n");
        } else {
            testing::write_file(m.settings(), "{\"theme\": \"dark\"}\n");
        }
        Machine::age(m.settings());
        const Machine::Seen before = Machine::seen(m.settings());

        EXPECT_EQ(host.ok("validate_and_save_api_key", {{"baseUrl", gateway.url()}, {"key", "sk-ant-new\n"}}),
                  (ordered_json{{"vendor", "claude"}}));
        if (on) {
            auto settings = util::json::parse(testing::read_file(m.settings()), util::json::Duplicates::Reject);
            ASSERT_TRUE(settings.has_value());
            EXPECT_EQ((*settings)["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-ant-new");
            EXPECT_EQ((*settings)["env"]["ANTHROPIC_BASE_URL"], gateway.url());
        } else {
            EXPECT_EQ(Machine::seen(m.settings()), before);
        }
    }
}

}  // namespace
}  // namespace velnor::commands
