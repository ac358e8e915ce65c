// Each test here binds the fixed port and, as in the product, leaves the proxy running: ctest runs
// each in a process of its own, and never two of them at once (they share a resource lock).
#include <gtest/gtest.h>

#include <barrier>

#include "proxy/server.hpp"
#include "support/http.hpp"

namespace velnor::proxy {
namespace {

using namespace velnor::testing;

// A key source that counts its calls.
struct CountingKey {
    std::string key;
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    KeySource source() const {
        return [key = key, calls = calls]() -> std::expected<std::optional<std::string>, std::string> {
            ++*calls;
            return key;
        };
    }
};

class ProxyOnPort18737 : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard lock(PROXY.mutex);
        ASSERT_FALSE(PROXY.base_url) << "the proxy already runs in this process; run each test of this suite alone";
    }
    static bool started() {
        std::lock_guard lock(PROXY.mutex);
        return PROXY.base_url != nullptr;
    }
};

TEST_F(ProxyOnPort18737, SecondStartOnlyRepointsTheRunningServer) {
    FakeGateway first(FakeGateway::ok_handler("first")), second(FakeGateway::ok_handler("second"));
    CountingKey key{"sk-first-source"}, other{"sk-second-source"};
    ASSERT_EQ(ensure_running_with(first.url("/v1"), key.source()), PORT);
    EXPECT_TRUE(started());
    RawClient client(PORT);
    const std::string get = request_head("GET", "/models", PORT);
    EXPECT_EQ(client.request(get).body, "first");

    auto again = ensure_running_with(second.url("/v1"), other.source());
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, PORT);
    EXPECT_EQ(client.request(get).body, "second");  // on the connection opened before
    ASSERT_TRUE(second.wait_requests(1));
    EXPECT_EQ(value_of(second.requests()[0].headers, "authorization"), "Bearer sk-first-source");
    EXPECT_EQ(*other.calls, 0);
}

TEST_F(ProxyOnPort18737, ConcurrentFirstCallersStartOneListener) {
    FakeGateway gateway;
    CountingKey key{"sk-k"};
    constexpr int kCallers = 8;
    std::barrier ready(kCallers);
    std::vector<std::expected<std::uint16_t, error::Error>> results(kCallers, std::unexpected(error::Error::proxy("")));
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] {
            ready.arrive_and_wait();
            results[size_t(i)] = ensure_running_with(gateway.url("/v1"), key.source());
        });
    for (auto& t : callers) t.join();
    // A second bind of the port would have failed: every caller succeeding means one listener.
    for (const auto& r : results) EXPECT_EQ(r.value_or(0), PORT) << (r ? "" : r.error().display());
    RawClient client(PORT);
    EXPECT_EQ(client.request(request_head("GET", "/models", PORT)).body, "ok");
}

TEST_F(ProxyOnPort18737, TakenPortFailsAndALaterCallBinds) {
    FakeGateway gateway;
    CountingKey key{"sk-k"};
    {
        Socket other = listen_on(PORT);
        ASSERT_GE(other.fd(), 0) << "something else holds port 18737";
        auto r = ensure_running_with(gateway.url("/v1"), key.source());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "local proxy error: cannot bind 127.0.0.1:18737: Address already in use (os error 98)");
        EXPECT_FALSE(started());
    }
    auto r = ensure_running_with(gateway.url("/v1"), key.source());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(started());
    RawClient client(PORT);
    EXPECT_EQ(client.request(request_head("GET", "/models", PORT)).body, "ok");
}

}  // namespace
}  // namespace velnor::proxy
