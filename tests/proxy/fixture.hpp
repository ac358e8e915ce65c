#pragma once
// What the proxy's tests share: a server on a free port with a key a test can change, the
// system language fixed, and checks of the proxy's own replies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lang.hpp"
#include "proxy/server.hpp"
#include "support/http.hpp"
#include "support/tls.hpp"

namespace velnor::proxy {

using namespace velnor::testing;

inline constexpr std::string_view kKey = "sk-gateway-key-0001";

// A key source whose key a test can change while the server runs.
struct KeyBox {
    std::mutex mutex;
    std::optional<std::string> key{std::string(kKey)};

    void set(std::optional<std::string> k) {
        std::lock_guard lock(mutex);
        key = std::move(k);
    }
    static KeySource source(const std::shared_ptr<KeyBox>& box) {
        return [box]() -> std::expected<std::optional<std::string>, std::string> {
            std::lock_guard lock(box->mutex);
            return box->key;
        };
    }
};

inline lang::EnvLookup env_with_lang(std::string value) {
    return [value](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "LANG") return value;
        return std::nullopt;
    };
}

class ProxyTest : public ::testing::Test {
protected:
    std::shared_ptr<KeyBox> keys = std::make_shared<KeyBox>();

    std::unique_ptr<Server> start(const std::string& base_url, ServerOptions options = {}) {
        if (!options.chinese) options.chinese = [] { return lang::detect_with(env_with_lang("en_US.UTF-8")); };
        if (!options.ca_file) options.ca_file = test_ca_file();  // for a gateway over HTTPS
        auto server = start_server(0, base_url, KeyBox::source(keys), std::move(options));
        if (!server) {
            ADD_FAILURE() << server.error().display();
            return nullptr;
        }
        return std::move(*server);
    }
    static void point(Server& server, const std::string& base_url) {
        std::lock_guard lock(server.base_url()->mutex);
        server.base_url()->text = base_url;
    }
};

// The ways a request reaches the gateway: our own connections, in the clear and over TLS, and
// libcurl's through the proxy the environment names, which the fake gateway then plays.
struct Route {
    std::string name;
    Scheme scheme = Scheme::Http;
    bool through_proxy = false;
};
inline const std::vector<Route> kRoutes = {{"own, http", Scheme::Http, false},
                                           {"own, https", Scheme::Https, false},
                                           {"libcurl, through the environment's proxy", Scheme::Http, true}};

// Cases of the gateway's side, run against a gateway over plain HTTP and over HTTPS.
class GatewaySchemes : public ProxyTest, public ::testing::WithParamInterface<Scheme> {
protected:
    Scheme scheme() const { return GetParam(); }
};

// A reply of the proxy's own: exact body, its length, and no content type.
inline void expect_own_reply(const RawResponse& r, int status, std::string_view body) {
    EXPECT_EQ(r.status, status) << r.status_line;
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(value_of(r.headers, "content-length"), std::to_string(body.size()));
    EXPECT_FALSE(value_of(r.headers, "content-type"));
    EXPECT_TRUE(value_of(r.headers, "date"));
}

// This process's descriptors that `keep` picks.
inline std::vector<int> descriptors(const std::function<bool(int fd)>& keep) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (keep(fd)) found.push_back(fd);
    }
    return found;
}

// This process's sockets on local port `port`: the listening ones, or the others.
inline std::vector<int> sockets_on(std::uint16_t port, bool listening) {
    return descriptors([&](int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int accepts = 0;
        socklen_t optlen = sizeof accepts;
        return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
               ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepts, &optlen) == 0 &&
               bool(accepts) == listening;
    });
}

inline int listener_fd(std::uint16_t port) {
    auto found = sockets_on(port, true);
    return found.empty() ? -1 : found.front();
}

// Whether a socket of this process is connected to local port `port` (a peer that has closed
// still counts until our end is closed too).
inline bool connected_to(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getpeername(std::stoi(entry.path().filename().string()), reinterpret_cast<sockaddr*>(&a), &len) ==
                0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == port)
            return true;
    }
    return false;
}

inline RawResponse get_models(std::uint16_t port) {
    return RawClient(port).request(request_head("GET", "/models", port));
}

// A bound that only ends a wait that fails: a loaded machine can take seconds for what takes
// milliseconds on a quiet one.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds patience = 30000ms) {
    for (auto until = Clock::now() + patience; !done(); std::this_thread::sleep_for(20ms))
        if (Clock::now() > until) return false;
    return true;
}

// A listener whose queue is full, so that a further connection attempt is never answered.
struct StuckListener {
    Socket listener = listen_on(0, 0);
    std::vector<Socket> queued;

    StuckListener() {
        for (int i = 0; i < 8; ++i) {
            Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_in a = loopback(port_of(listener));
            ::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{s.fd(), POLLOUT, 0};
            // The first one must get in, however loaded the machine; a later one that does not
            // within a while shows that the queue is full.
            bool connected = ::poll(&p, 1, i == 0 ? 5000 : 200) > 0;
            queued.push_back(std::move(s));
            if (!connected) return;
        }
    }
    std::uint16_t port() const { return port_of(listener); }
};

}  // namespace velnor::proxy
