// libcurl's way to the gateway: a proxy the environment names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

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

std::optional<ino_t> inode_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return st.st_ino;
}

// This process's TCP sockets being connected, each with its inode.
std::map<int, ino_t> connecting_sockets() {
    std::map<int, ino_t> found;
    for (int fd : descriptors([](int fd) {
             sockaddr_in a{};
             socklen_t len = sizeof a;
             int accepts = 1;
             socklen_t optlen = sizeof accepts;
             return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepts, &optlen) == 0 && !accepts &&
                    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 && errno == ENOTCONN;
         })) {
        if (auto inode = inode_of(fd)) found.emplace(fd, *inode);
    }
    return found;
}

// libcurl 7.88 closes a socket that never connected without the close callback when its transfer
// is removed meanwhile. The loop lets go of it too, and another socket that takes its number since
// is left alone when, after a sleep of the machine, the idle connections libcurl holds are shut.
TEST_F(ProxyTest, ASocketLibcurlClosedUnannouncedIsForgottenAndItsNumberLeftAlone) {
    StuckListener stuck;
    FakeGateway gateway(FakeGateway::ok_handler("ok"));
    ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(stuck.port()));
    ScopedEnv excluded("no_proxy", "127.0.0.1"), upper("NO_PROXY", std::nullopt);
    auto slept = std::make_shared<std::atomic<std::int64_t>>(0);
    ServerOptions options;
    options.threads = 1;
    options.liveness.slept = [slept] { return std::chrono::nanoseconds(slept->load()); };
    auto server = start("http://gateway.invalid/v1", options);
    ASSERT_TRUE(server);
    const auto port = server->port();
    const std::map<int, ino_t> before = connecting_sockets();
    std::map<int, ino_t> connecting;  // libcurl's to the stuck proxy, and the loop's copy of it
    {
        RawClient client(port);
        client.send(request_head("GET", "/models", port));
        ASSERT_TRUE(wait_until([&] {
            connecting = connecting_sockets();
            std::erase_if(connecting, [&](const auto& s) { return before.contains(s.first); });
            return !connecting.empty();
        })) << "no connection to the proxy is being made";
    }  // the client leaves, and its transfer is removed while connecting
    auto let_go = [&] {
        std::vector<int> numbers;
        for (const auto& [fd, inode] : connecting)
            if (inode_of(fd) != inode) numbers.push_back(fd);
        return numbers;
    };
    ASSERT_TRUE(wait_until([&] { return !let_go().empty(); })) << "libcurl did not close the socket";
    EXPECT_TRUE(wait_until([&] { return let_go().size() == connecting.size(); }))
        << "the loop still holds the socket libcurl closed";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Socket other(pair[0]), peer(pair[1]);
    std::vector<Socket> numbered;  // the other socket under each number let go
    for (int fd : let_go()) {
        numbered.emplace_back(::fcntl(other.fd(), F_DUPFD_CLOEXEC, fd));
        ASSERT_EQ(numbered.back().fd(), fd) << "the number was taken meanwhile";
    }
    *slept += std::chrono::nanoseconds(30s).count();
    point(*server, gateway.url("/v1"));  // libcurl's still, and straight to the gateway
    EXPECT_EQ(get_models(port).body, "ok");
    EXPECT_EQ(::send(other.fd(), "x", 1, MSG_NOSIGNAL), 1)
        << "the other socket was shut: " << std::strerror(errno);
    char got = 0;
    EXPECT_EQ(::recv(peer.fd(), &got, 1, MSG_DONTWAIT), 1);
}

}  // namespace
}  // namespace velnor::proxy
