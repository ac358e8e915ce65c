// Gateway connections that died without a word: a pooled one idle past the limit, and every pooled
// one after the machine slept.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "proxy/fixture.hpp"
#include "support/temp.hpp"

namespace velnor::proxy {
namespace {

// The ways a request reaches the gateway: our own connections, in the clear and over TLS, and
// libcurl's through the proxy the environment names, which the fake gateway then plays.
struct Route {
    std::string name;
    Scheme scheme = Scheme::Http;
    bool through_proxy = false;
};
const std::vector<Route> kRoutes = {{"own, http", Scheme::Http, false},
                                    {"own, https", Scheme::Https, false},
                                    {"libcurl, through the environment's proxy", Scheme::Http, true}};

RawResponse post(std::uint16_t port) {
    return RawClient(port).request(request_head("POST", "/responses", port, {{"Content-Length", "2"}}) + "{}");
}

RawResponse get(std::uint16_t port) {
    return RawClient(port).request(request_head("GET", "/models", port));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds patience = 10000ms) {
    for (auto until = Clock::now() + patience; !done(); std::this_thread::sleep_for(20ms))
        if (Clock::now() > until) return false;
    return true;
}

// The close is lost: a gateway that let the connection go answers what comes on it later with a
// reset, and a request that is not idempotent is never sent twice, so reusing it fails the request.
TEST_F(ProxyTest, GatewayConnectionIdleOverTheLimitIsClosedNotReused) {
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        FakeGateway gateway([](const SeenRequest&, Exchange& ex) {
            thread_local bool answered = false;  // a thread per connection
            if (!std::exchange(answered, true)) return void(ex.reply(200, {}, "fresh"));
            linger reset{1, 0};
            ::setsockopt(ex.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ex.close_after = true;
        }, route.scheme);
        ScopedEnv proxy("http_proxy", route.through_proxy ? std::optional(gateway.url()) : std::nullopt);
        ScopedEnv excluded("no_proxy", std::nullopt), upper("NO_PROXY", std::nullopt);
        ServerOptions options;
        options.threads = 1;
        options.liveness.idle_limit = 1000ms;
        auto server = start(route.through_proxy ? "http://gateway.invalid/v1" : gateway.url("/v1"), options);
        ASSERT_TRUE(server);
        EXPECT_EQ(post(server->port()).body, "fresh");
        if (route.through_proxy) {
            std::this_thread::sleep_for(2500ms);  // libcurl counts the idle time in whole seconds
        } else {
            EXPECT_TRUE(wait_until([&] { return gateway.open_connections() == 0; }))
                << "the idle connection is still open";
        }
        RawResponse r = post(server->port());
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "fresh");
        EXPECT_EQ(gateway.connections(), 2);
    }
}

// The time slept is a seam the test sets: once it grows, no pooled connection is used again, and
// each is closed.
TEST_F(ProxyTest, SleepOfTheMachineEmptiesThePool) {
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        FakeGateway gateway(FakeGateway::ok_handler("ok"), route.scheme);
        ScopedEnv proxy("http_proxy", route.through_proxy ? std::optional(gateway.url()) : std::nullopt);
        ScopedEnv excluded("no_proxy", std::nullopt), upper("NO_PROXY", std::nullopt);
        auto slept = std::make_shared<std::atomic<std::int64_t>>(0);
        ServerOptions options;
        options.threads = 1;
        options.liveness.slept = [slept] { return std::chrono::nanoseconds(slept->load()); };
        auto server = start(route.through_proxy ? "http://gateway.invalid/v1" : gateway.url("/v1"), options);
        ASSERT_TRUE(server);
        EXPECT_EQ(get(server->port()).body, "ok");
        EXPECT_EQ(get(server->port()).body, "ok");
        EXPECT_EQ(gateway.connections(), 1) << "pooled and used again while the machine is awake";
        *slept += std::chrono::nanoseconds(30s).count();
        EXPECT_EQ(get(server->port()).body, "ok");
        EXPECT_EQ(gateway.connections(), 2);
        EXPECT_TRUE(wait_until([&] { return gateway.open_connections() == 1; })) << "the slept connection is still open";
    }
}

}  // namespace
}  // namespace velnor::proxy
