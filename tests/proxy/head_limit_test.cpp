// The most of a gateway's response head that the proxy reads: 64 KiB, status line and blank line
// included, on the proxy's own connections and through a proxy on the way (libcurl) alike.
#include <gtest/gtest.h>

#include <map>

#include "proxy/fixture.hpp"
#include "support/temp.hpp"

namespace velnor::proxy {
namespace {

// An answer whose head comes to exactly `size` bytes, status line and blank line included, then
// the body "ok".
std::string answer_with_head_of(std::size_t size) {
    const std::string status = "HTTP/1.1 200 OK\r\n";
    size -= status.size();
    std::string fields = "Content-Length: 2\r\n";
    for (int i = 0; fields.size() + 2 < size; ++i) {
        const std::string name = "X-Fill-" + std::to_string(i) + ": ";
        const std::size_t room = size - 2 - fields.size();
        const std::size_t line = room > 1100 ? 1000 : room;  // the last line takes what is left
        fields += name + std::string(line - name.size() - 2, 'f') + "\r\n";
    }
    return status + fields + "\r\nok";
}

TEST_P(GatewaySchemes, ResponseHeadIsReadUpTo64KiB) {
    constexpr std::size_t kLimit = 64 * 1024;
    // 10 KiB is above the parser's own default of 8 KiB.
    const std::map<std::string, std::size_t> sizes = {{"/10-KiB", 10 * 1024}, {"/64-KiB", kLimit},
                                                      {"/64-KiB-and-1", kLimit + 1}};
    FakeGateway gateway([&](const SeenRequest& req, Exchange& ex) {
        auto it = sizes.find(req.target.substr(req.target.rfind('/')));
        if (it == sizes.end()) return void(ex.reply(200, {}, "fine"));
        ex.send(answer_with_head_of(it->second));
    }, scheme());
    struct Route {
        std::string name;
        std::string base;
        std::optional<std::string> http_proxy;
    };
    std::vector<Route> routes = {{"the proxy's own connection", gateway.url("/v1"), std::nullopt}};
    // libcurl reaches a gateway over HTTPS through a tunnel, which this gateway cannot be.
    if (scheme() == Scheme::Http)
        routes.push_back(
            {"through the environment's proxy", "http://gateway.invalid/v1", gateway.url()});
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        ScopedEnv proxy("http_proxy", route.http_proxy);
        ScopedEnv excluded("no_proxy", std::nullopt);
        ScopedEnv upper("NO_PROXY", std::nullopt);
        auto server = start(route.base);
        ASSERT_TRUE(server);
        for (const auto& [target, size] : sizes) {
            SCOPED_TRACE(target);
            RawClient client(server->port());
            RawResponse r = client.request(request_head("GET", target, server->port()));
            if (size <= kLimit) {
                EXPECT_EQ(r.status, 200) << r.body;
                EXPECT_EQ(r.body, "ok");
                EXPECT_TRUE(value_of(r.headers, "x-fill-0"));
            } else {
                expect_own_reply(r, 502,
                                 "kestrune-switch proxy: upstream request failed. (detail: the gateway's response "
                                 "head is too large)");
            }
            EXPECT_EQ(client.request(request_head("GET", "/other", server->port())).body, "fine");
        }
    }
}

}  // namespace
}  // namespace velnor::proxy
