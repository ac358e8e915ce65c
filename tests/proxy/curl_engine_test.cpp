// libcurl's way to the gateway: a proxy the environment names.
#include <gtest/gtest.h>

#include "proxy/fixture.hpp"
#include "support/temp.hpp"

namespace velnor::proxy {
namespace {

// The environment's proxy settings, read once when the proxy starts, still decide the way out.
TEST_F(ProxyTest, GatewayIsReachedThroughTheProxyTheEnvironmentNames) {
    FakeGateway relay([](const SeenRequest& req, Exchange& ex) { ex.reply(200, {}, "relayed " + req.target); });
    struct Case {
        std::string name;
        std::optional<std::string> no_proxy;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"through the proxy", std::nullopt, 200, "relayed http://gateway.invalid/v1/models"},
        {"host excluded", "gateway.invalid", 502, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv proxy("http_proxy", relay.url());
        ScopedEnv excluded("no_proxy", c.no_proxy);
        ScopedEnv upper("NO_PROXY", std::nullopt);
        auto server = start("http://gateway.invalid/v1");
        ASSERT_TRUE(server);
        RawResponse r = RawClient(server->port()).request(request_head("GET", "/models", server->port()));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
    }
    EXPECT_EQ(relay.requests().size(), 1u);
}

}  // namespace
}  // namespace velnor::proxy
