// Input the proxy must not take at its word: framing that lies about the body, framing elements
// without end, clients that half-close or leave with a request still pipelined, and the address
// the proxy listens on. All through raw sockets against a loopback gateway.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "proxy/fixture.hpp"
#include "support/temp.hpp"

namespace velnor::proxy {
namespace {

constexpr std::string_view kPrefix = "kestrune-switch proxy: ";

// Each field in the argument must bring its own CRLF, because the last "\r\n" here is the blank
// line that ends the head. Nothing is checked or added, so a test can send contradictory framing.
std::string head_for(std::uint16_t port, std::string_view fields, std::string_view target = "/v1/responses") {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           std::string(fields) + "\r\n";
}

// Sends each broken request on a connection of its own and expects one refusal, then the close.
// The gateway's request list is checked once after all cases, so a single leaked request from any
// of them fails the test. A valid request at the end shows that the proxy still serves.
TEST_F(ProxyTest, FramingItCannotTrustIsRefusedAndNothingReachesTheGateway) {
    FakeGateway gateway;
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    const auto port = server->port();
    // What a request that is taken to have no body would leave behind as a request of its own.
    const std::string smuggled = "GET /v1/smuggled HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // The digit 1 is valid hex, so these 204800 bytes read as a chunk size that never reaches its
    // line end. Only a limit on the line's length can stop the reading.
    const std::string endless(200 * 1024, '1');
    struct Case {
        std::string name, bytes;
        int status;
        std::string message;
    };
    const std::string codings = "request refused: no transfer coding but chunked is supported";
    const std::string too_long = "malformed request: a chunk-size line or the trailers too long";
    // 256 MiB is 268435456 bytes, so 268435457 is the smallest length refused. The length cases
    // send a single body byte, so the 413 has to come from the declared length and not from
    // counting what arrives.
    const std::vector<Case> cases = {
        {"declared length of 100 GB", head_for(port, "Content-Length: 100000000000\r\n") + "x", 413,
         "request body too large (the limit is 256 MiB)"},
        {"declared length of 10 GB", head_for(port, "Content-Length: 10000000000\r\n") + "x", 413,
         "request body too large (the limit is 256 MiB)"},
        {"one byte over the limit", head_for(port, "Content-Length: 268435457\r\n") + "x", 413,
         "request body too large (the limit is 256 MiB)"},
        {"gzip", head_for(port, "Transfer-Encoding: gzip\r\n") + smuggled, 501, codings},
        {"chunked, identity", head_for(port, "Transfer-Encoding: chunked, identity\r\n") + smuggled, 501, codings},
        {"xchunked", head_for(port, "Transfer-Encoding: xchunked\r\n") + smuggled, 501, codings},
        {"folded", head_for(port, "Transfer-Encoding: identity\r\n chunked\r\n") + smuggled, 501, codings},
        {"two fields", head_for(port, "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n" + smuggled,
         501, codings},
        {"empty", head_for(port, "Transfer-Encoding: \r\n") + smuggled, 501, codings},
        {"chunked beside a length",
         head_for(port, "Content-Length: " + std::to_string(smuggled.size()) + "\r\nTransfer-Encoding: chunked\r\n") +
             smuggled,
         400, ""},
        {"request line without end", "GET /" + std::string(70 * 1024, 'a'), 414, "request line too long"},
        {"head without end", head_for(port, "X-Long: " + std::string(70 * 1024, 'a') + "\r\n"), 431,
         "request head too large"},
        {"chunk-size line of digits", head_for(port, "Transfer-Encoding: chunked\r\n") + endless, 400, too_long},
        {"chunk-size lines without CR", head_for(port, "Transfer-Encoding: chunked\r\n") + [] {
             std::string s;
             while (s.size() < 200 * 1024) s += "3\n";
             return s;
         }(), 400, too_long},
        {"chunk extension without end", head_for(port, "Transfer-Encoding: chunked\r\n") + "5;ext=" + endless, 400,
         too_long},
        {"trailers without end",
         head_for(port, "Transfer-Encoding: chunked\r\n") + "0\r\nX-Trailer: " + endless, 400, too_long},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        client.send(c.bytes);
        RawResponse r = client.read();
        // An empty message means the exact reason is left open: only the status and the "malformed
        // request: " start are fixed.
        if (c.message.empty()) {
            EXPECT_EQ(r.status, c.status) << r.status_line;
            EXPECT_TRUE(r.body.starts_with(std::string(kPrefix) + "malformed request: ")) << r.body;
        } else {
            expect_own_reply(r, c.status, std::string(kPrefix) + c.message);
        }
        // Once the framing is refused, nobody can say where the next request starts, so the
        // connection must not be reused. If the bytes after the head were served as a request, a
        // second reply would turn up in the reader's buffer.
        EXPECT_EQ(value_of(r.headers, "connection"), "close");
        EXPECT_TRUE(client.closed()) << "more came: " << client.reader().buffer;
    }
    EXPECT_TRUE(gateway.requests().empty());
    // The proxy is still there, and a body within the limit still goes through.
    RawClient client(port);
    // The coding's name is matched in any case. The chunked body is "{}", and the gateway sees it
    // with a Content-Length of 2 instead of the chunks.
    RawResponse r = client.request(head_for(port, "Transfer-Encoding: Chunked\r\n") + "2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(gateway.wait_requests(1));
    EXPECT_EQ(gateway.requests().front().body, "{}");
    EXPECT_EQ(value_of(gateway.requests().front().headers, "content-length"), "2");
}

TEST_F(ProxyTest, HalfClosedClientGetsItsReplyAndThenTheClose) {
    FakeGateway gateway([](const SeenRequest& req, Exchange& ex) {
        // The pause lets the client's half-close reach the proxy while the answer is still
        // outstanding.
        if (req.target.ends_with("/slow")) std::this_thread::sleep_for(300ms);
        ex.reply(200, {}, "done");
    });
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    const auto port = server->port();
    struct Case {
        std::string name, bytes;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1, gateway quick", request_head("GET", "/quick", port)},
        {"HTTP/1.1, gateway slow", request_head("GET", "/slow", port)},
        {"HTTP/1.1 with a body", request_head("POST", "/quick", port, {{"Content-Length", "2"}}) + "{}"},
        {"HTTP/1.0, gateway slow", "GET /v1/slow HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        client.send(c.bytes);
        // SHUT_WR ends only the sending side, so the client can still read. To the proxy it looks
        // at first like a client that has gone for good.
        ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
        RawResponse r = client.read();
        // Both outcomes are accepted: the gateway's 200, or a 502 saying the client went away.
        // Silence or any other status fails.
        EXPECT_TRUE(r.status == 200 || (r.status == 502 && r.body.ends_with("(detail: client went away)")))
            << r.status_line << " " << r.body;
        EXPECT_TRUE(client.closed()) << "the proxy kept the connection open";
    }
    // No descriptor outlives its connection.
    wait_until([&] { return sockets_on(port, false).empty(); });
    EXPECT_EQ(sockets_on(port, false).size(), 0u);
}

// A pipelined request hides the client's close behind its bytes; the close is noticed all the same.
TEST_F(ProxyTest, ClientLeavingWithAPipelinedRequestEndsItsGatewayRequest) {
    struct Case {
        std::string name;
        bool together;  // both requests in one send, else the second while the first waits
    };
    for (const Case& c : {Case{"sent with the first, whose answer was read", true},
                          Case{"sent while the first waits, unread", false}}) {
        SCOPED_TRACE(c.name);
        // A promise takes one value only, so each case has its own and asks for /hang once. It is
        // declared before the gateway, whose handler refers to it, and so is destroyed after it.
        std::promise<bool> upstream_closed;
        FakeGateway gateway([&](const SeenRequest& req, Exchange& ex) {
            if (!req.target.ends_with("/hang")) return void(ex.reply(200, {}, "first"));
            // The 10 s here exceed the 5 s the test waits on the future, so a close that goes
            // unnoticed fails there first.
            upstream_closed.set_value(ex.peer_closed(10000ms));  // only the client's leaving can end this
            ex.close_after = true;
        });
        auto server = start(gateway.url("/v1"));
        ASSERT_TRUE(server);
        const auto port = server->port();
        auto future = upstream_closed.get_future();
        RawClient client(port);
        if (c.together) {
            // Reading the first answer and then seeing two requests at the gateway proves that
            // /hang is under way before the client leaves.
            client.send(request_head("GET", "/first", port) + request_head("GET", "/hang", port));
            EXPECT_EQ(client.read().body, "first");
            ASSERT_TRUE(gateway.wait_requests(2));
        } else {
            client.send(request_head("GET", "/hang", port));
            ASSERT_TRUE(gateway.wait_requests(1));
            client.send(request_head("GET", "/next", port));
            // Gives /next time to arrive at the proxy, so that its bytes lie ahead of the close
            // that follows.
            std::this_thread::sleep_for(100ms);
        }
        auto left = Clock::now();
        client.close();
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(future.get());
        EXPECT_LT(Clock::now() - left, 2s);
    }
}

// Clients that give up while the gateway has not answered, many at once, on connections the
// gateway keeps: each gateway transfer ends as its client leaves, on every way to the gateway.
TEST_F(ProxyTest, ClientsGivingUpBeforeTheAnswerEndTheirGatewayTransfers) {
    // Rounds 0 and 2 let all 48 requests reach the gateway before the clients leave; rounds 1 and
    // 3 do not wait.
    constexpr int kClients = 48, kRounds = 4;
    struct Route {
        std::string name;
        Scheme scheme;
        bool through_proxy;
    };
    for (const Route& route : {Route{"own, http", Scheme::Http, false}, Route{"own, https", Scheme::Https, false},
                               Route{"libcurl, through the environment's proxy", Scheme::Http, true}}) {
        SCOPED_TRACE(route.name);
        std::mutex m;
        std::condition_variable changed;
        // Both counters run on through all rounds of a route, so the tests compare them with each
        // other: hung - released is what the gateway holds now, and equal counters mean nothing is
        // held. The mutex guards both.
        int hung = 0, released = 0;
        FakeGateway gateway([&](const SeenRequest& req, Exchange& ex) {
            if (!req.target.ends_with("/hang")) return void(ex.send("HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello"));
            {
                std::lock_guard lock(m);
                ++hung;
            }
            changed.notify_all();
            // Waiting is right: only the client's leaving can end this.
            const bool closed = ex.peer_closed(30000ms);
            {
                std::lock_guard lock(m);
                // Adds one only if the close was seen. After a timeout released stays behind hung,
                // and the waits below fail.
                released += closed;
            }
            changed.notify_all();
            ex.close_after = true;
        }, route.scheme);
        // On the proxied route the fake gateway plays the proxy. The name gateway.invalid cannot
        // resolve, so a request can arrive only by way of http_proxy. An exclusion list in either
        // spelling could bypass it, so both are cleared.
        ScopedEnv proxy("http_proxy", route.through_proxy ? std::optional(gateway.url()) : std::nullopt);
        ScopedEnv excluded("no_proxy", std::nullopt), upper("NO_PROXY", std::nullopt);
        auto server = start(route.through_proxy ? "http://gateway.invalid/v1" : gateway.url("/v1"));
        ASSERT_TRUE(server);
        const auto port = server->port();
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::vector<std::unique_ptr<RawClient>> clients;
            for (int i = 0; i < kClients; ++i) {
                clients.push_back(std::make_unique<RawClient>(port));
                // A finished exchange first, so the hanging request comes on a client connection
                // already in use and can meet gateway connections that were kept.
                ASSERT_EQ(clients.back()->request(request_head("GET", "/first", port)).body, "hello");
            }
            // Every other round the clients leave at once, whatever their transfer is doing by then:
            // some while their gateway connection is still being made.
            const bool at_once = round % 2 == 1;
            for (auto& client : clients) {
                client->send(request_head("GET", "/hang", port));
                if (at_once) client.reset();
            }
            std::unique_lock lock(m);
            if (!at_once) {
                ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return hung - released == kClients; }))
                    << hung << " reached the gateway, " << released << " released";
                // The handlers need this mutex to count their release, so it is not held while the
                // clients are torn down. The wait below needs it locked again.
                lock.unlock();
                clients.clear();
                lock.lock();
            }
            // In a round where clients leave at once this can hold immediately, before any of the
            // new requests has arrived; hence the second look after the pause.
            EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return released == hung; }))
                << hung - released << " of " << kClients << " gateway transfers still held after their clients left";
            // One that reached the gateway only after its client left is held too.
            lock.unlock();
            std::this_thread::sleep_for(1s);
            lock.lock();
            EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return released == hung; }))
                << hung - released << " gateway transfers still held after their clients left";
        }
    }
}

TEST_F(ProxyTest, ListenerIsBoundToTheLoopbackAddressOnly) {
    FakeGateway gateway;
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    int fd = listener_fd(server->port());
    ASSERT_GE(fd, 0);
    sockaddr_storage address{};
    socklen_t len = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len), 0);
    ASSERT_EQ(address.ss_family, AF_INET);
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
}

}  // namespace
}  // namespace velnor::proxy
