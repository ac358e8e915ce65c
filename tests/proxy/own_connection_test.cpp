// The proxy's own connections to the gateway, and a gateway that misbehaves on them: response
// heads that are not HTTP or are too large, framing to read right or refuse, requests it reads and
// drops, a body after a reply to HEAD, the certificate, and the idle connections a burst leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "proxy/fixture.hpp"
#include "support/temp.hpp"

namespace velnor::proxy {
namespace {

constexpr std::string_view kFailed = "kestrune-switch proxy: upstream request failed. (detail: ";

INSTANTIATE_TEST_SUITE_P(Both, GatewaySchemes, ::testing::Values(Scheme::Http, Scheme::Https),
                         [](const auto& info) { return info.param == Scheme::Https ? "Https" : "Http"; });

// A new connection to the gateway resumes the TLS session the last one was given.
TEST_F(ProxyTest, NewGatewayConnectionResumesTheTlsSession) {
    FakeGateway gateway([](const SeenRequest&, Exchange& ex) {
        ex.reply(200, {}, "ok");
        ex.close_after = true;
    }, Scheme::Https);
    ServerOptions options;
    options.threads = 1;
    auto server = start(gateway.url("/v1"), options);
    ASSERT_TRUE(server);
    for (int i = 0; i < 3; ++i) {
        RawClient client(server->port());
        EXPECT_EQ(client.request(request_head("GET", "/models", server->port())).body, "ok");
    }
    EXPECT_EQ(gateway.connections(), 3);
    EXPECT_EQ(gateway.resumed_sessions(), 2);
}

// A gateway whose certificate is not trusted, or is for another name, is never sent the request.
TEST_F(ProxyTest, GatewayCertificateThatDoesNotHoldIsRefused) {
    const Identity other_name{fixture_file("proxy/other-name.pem"), fixture_file("proxy/other-name-key.pem")};
    struct Case {
        std::string name;
        Identity identity;
        std::optional<std::string> ca_file;  // none: the system's trust store
        std::string host;                    // the gateway's host in the base URL
        std::string detail;                  // part of what the reply says went wrong
    };
    const std::vector<Case> cases = {
        {"not signed by a trusted CA", Identity{}, std::nullopt, "127.0.0.1",
         "SSL certificate problem: unable to get local issuer certificate (127.0.0.1 port "},
        {"signed for another address", other_name, other_name.chain, "127.0.0.1",
         "SSL certificate problem: IP address mismatch (127.0.0.1 port "},
        {"signed for another host name", other_name, other_name.chain, "localhost",
         "SSL certificate problem: hostname mismatch (localhost port "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGateway gateway(FakeGateway::ok_handler("ok"), Scheme::Https, c.identity);
        const std::string base = "https://" + c.host + ":" + std::to_string(gateway.port()) + "/v1";
        auto server = start_server(0, base, KeyBox::source(keys),
                                   {.chinese = [] { return false; }, .ca_file = c.ca_file});
        ASSERT_TRUE(server) << server.error().display();
        RawResponse r = RawClient((*server)->port()).request(request_head("POST", "/responses", (*server)->port(), {{"Content-Length", "2"}}) + "{}");
        EXPECT_EQ(r.status, 502);
        const std::string hint = "kestrune-switch proxy: this machine cannot reach the Velnor server";
        EXPECT_TRUE(r.body.starts_with(hint)) << r.body;
        const size_t detail = r.body.find("(detail: ");
        ASSERT_NE(detail, std::string::npos) << r.body;
        EXPECT_NE(r.body.find(c.detail, detail), std::string::npos) << r.body;
        EXPECT_TRUE(gateway.requests().empty());
    }
}

TEST_P(GatewaySchemes, ResponseHeadThatIsNotValidHttpIsAFailureNeverPassedOn) {
    const std::string big_line = "X-Big: " + std::string(200 * 1024, 'a') + "\r\n";
    std::string many_lines;
    for (int i = 0; many_lines.size() < 200 * 1024; ++i) many_lines += "X-Many-" + std::to_string(i) + ": " + std::string(100, 'b') + "\r\n";
    const std::string invalid = "the gateway's response head is not valid HTTP", large = "the gateway's response head is too large";
    struct Head {
        std::string bytes;
        std::string detail;  // empty: the reply says how the gateway ended it
    };
    const std::map<std::string, Head> heads = {
        {"/bare-cr", {"HTTP/1.1 200 OK\r\nX-A: a\rInjected: yes\r\nContent-Length: 2\r\n\r\nok", invalid}},
        {"/space-in-name", {"HTTP/1.1 200 OK\r\nBad Name: x\r\nContent-Length: 2\r\n\r\nok", invalid}},
        {"/parenthesis-in-name", {"HTTP/1.1 200 OK\r\nX(y): z\r\nContent-Length: 2\r\n\r\nok", invalid}},
        {"/space-before-colon", {"HTTP/1.1 200 OK\r\nX-A : z\r\nContent-Length: 2\r\n\r\nok", invalid}},
        {"/cr-in-reason", {"HTTP/1.1 200 O\rK\r\nContent-Length: 2\r\n\r\nok", invalid}},
        {"/control-in-value", {"HTTP/1.1 200 OK\r\nX-A: a\x01b\r\nContent-Length: 2\r\n\r\nok", invalid}},
        {"/fold-first", {"HTTP/1.1 200 OK\r\n Injected: yes\r\nContent-Length: 2\r\n\r\nok", invalid}},
        {"/no-colon", {"HTTP/1.1 200 OK\r\nInjected\r\nContent-Length: 2\r\n\r\nok", invalid}},
        {"/nul-in-value", {std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 2\r\n\r\nok", 50), invalid}},
        {"/two-lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", invalid}},
        {"/length-not-a-number", {"HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok", invalid}},
        // A length beside a coding is a smuggler's mark, in either order.
        {"/length-then-chunked", {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", invalid}},
        {"/chunked-then-length", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 50\r\n\r\n2\r\nok\r\n0\r\n\r\n", invalid}},
        {"/not-http", {"SSH-2.0-OpenSSH_9.2\r\n", ""}},
        {"/one-large-line", {"HTTP/1.1 200 OK\r\n" + big_line + "Content-Length: 2\r\n\r\nok", large}},
        {"/many-lines", {"HTTP/1.1 200 OK\r\n" + many_lines + "Content-Length: 2\r\n\r\nok", large}},
    };
    FakeGateway gateway([&](const SeenRequest& req, Exchange& ex) {
        auto it = heads.find(req.target.substr(3));
        if (it == heads.end()) return void(ex.reply(200, {}, "fine"));
        ex.send(it->second.bytes);
        ex.close_after = true;
    }, scheme());
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    for (const auto& [target, head] : heads) {
        SCOPED_TRACE(target);
        RawClient client(server->port());
        RawResponse r = client.request(request_head("GET", target, server->port()));
        EXPECT_EQ(r.status, 502);
        EXPECT_TRUE(r.body.starts_with(kFailed)) << r.body;
        if (!head.detail.empty()) expect_own_reply(r, 502, std::string(kFailed) + head.detail + ")");
        EXPECT_FALSE(value_of(r.headers, "injected"));
        EXPECT_FALSE(value_of(r.headers, "x-a"));
        // The connection is still good for the next request.
        EXPECT_EQ(client.request(request_head("GET", "/other", server->port())).body, "fine");
    }
}

// Each answer read as the gateway framed it, and its connection kept for the next request only
// where it can carry one. The gateway keeps every connection open unless the body runs to its
// close, so that only the proxy's own reading decides whether a connection is used again.
TEST_P(GatewaySchemes, AnswerIsReadAsTheGatewayFramesIt) {
    struct Answer {
        std::string bytes;
        std::string body;
        bool reused;
        bool closes = false;  // the gateway ends the connection after the answer
    };
    const std::map<std::string, Answer> answers = {
        {"/length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", true}},
        {"/length-zero", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", true}},
        {"/chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=value\r\nhel\r\n2\r\nlo\r\n0\r\nX-Sum: 1\r\n\r\n", "hello", true}},
        {"/chunk-extension-without-value", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;ext\r\na\r\n0\r\n\r\n", "a", true}},
        {"/chunk-size-with-leading-zeros",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000000001\r\na\r\n0\r\n\r\n", "a", true}},
        {"/interim-first",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", true}},
        {"/no-reason", {"HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok", "ok", true}},
        {"/old-keep-alive", {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", "ok", true}},
        {"/old-without-keep-alive", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", false}},
        {"/old-until-close", {"HTTP/1.0 200 OK\r\n\r\nuntil the close", "until the close", false, true}},
        {"/close", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", "ok", false}},
        // What follows the body would be read as the answer to the next request.
        {"/more-than-its-length", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale", "ok", false}},
    };
    FakeGateway gateway([&](const SeenRequest& req, Exchange& ex) {
        auto it = answers.find(req.target.substr(3));
        if (it == answers.end()) return void(ex.reply(200, {}, "next"));
        ex.send(it->second.bytes);
        ex.close_after = it->second.closes;
    }, scheme());
    ServerOptions options;
    options.threads = 1;  // one pool of gateway connections
    auto server = start(gateway.url("/v1"), options);
    ASSERT_TRUE(server);
    ASSERT_EQ(RawClient(server->port()).request(request_head("GET", "/warm", server->port())).body, "next");
    for (const auto& [target, answer] : answers) {
        SCOPED_TRACE(target);
        int before = gateway.connections();
        RawClient client(server->port());  // a fresh one: a cut answer closes it
        RawResponse r = client.request(request_head("GET", target, server->port()));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, answer.body);
        EXPECT_TRUE(r.chunked.complete);
        EXPECT_FALSE(value_of(r.headers, "link"));
        EXPECT_EQ(client.request(request_head("GET", "/next", server->port())).body, "next");
        EXPECT_EQ(gateway.connections() - before, answer.reused ? 0 : 1);
    }
}

TEST_P(GatewaySchemes, BodyCutShortOrMalformedEndsTheAnswerWithoutItsEnd) {
    const std::map<std::string, std::string> answers = {
        {"/short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"},
        {"/size-not-hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\n"},
        {"/chunk-too-long", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n"},
        {"/size-line-without-end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n" + std::string(70 * 1024, '1')},
        {"/trailers-without-end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX: " + std::string(70 * 1024, 'a')},
        // Not a size of 0 with an extension "x10": never an empty body taken for whole.
        {"/size-0x10", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x10\r\n" + std::string(16, 'a') + "\r\n0\r\n\r\n"},
        {"/size-of-17-digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n123456789abcdef01\r\nok\r\n0\r\n\r\n"},
        {"/size-2-to-the-64", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nok\r\n0\r\n\r\n"},
    };
    FakeGateway gateway([&](const SeenRequest& req, Exchange& ex) {
        ex.send(answers.at(req.target.substr(3)));
        ex.close_after = true;
    }, scheme());
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    ::testing::internal::CaptureStderr();
    for (const auto& [target, bytes] : answers) {
        SCOPED_TRACE(target);
        RawClient client(server->port());
        RawResponse r = client.request(request_head("GET", target, server->port()));
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(r.chunked.complete);
        EXPECT_TRUE(client.closed());
    }
    server.reset();
    std::string log = ::testing::internal::GetCapturedStderr();
    size_t said = 0;
    for (size_t pos = 0; (pos = log.find("proxy: upstream stream error mid-response: ", pos)) != std::string::npos; ++pos) ++said;
    EXPECT_EQ(said, answers.size()) << log;
}

// A body that runs to the close: over TLS only a close notice proves that it is whole, since a bare
// close there could be anyone's.
TEST_P(GatewaySchemes, BodyUntilTheCloseIsWholeOnlyWhenTheCloseIsTheGateways) {
    FakeGateway gateway([](const SeenRequest&, Exchange& ex) {
        ex.send("HTTP/1.0 200 OK\r\n\r\nuntil the close");
        ::shutdown(ex.fd(), SHUT_RDWR);  // no close notice
        ex.close_after = true;
    }, scheme());
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    RawClient client(server->port());
    RawResponse r = client.request(request_head("GET", "/cut", server->port()));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "until the close");
    EXPECT_EQ(r.chunked.complete, scheme() == Scheme::Http);
}

// A gateway that closes a kept connection while it is idle: the next request, one that may not be
// sent twice, goes on a fresh connection instead of failing on the dead one.
TEST_P(GatewaySchemes, ConnectionTheGatewayClosedWhileIdleIsNotUsedAgain) {
    FakeGateway gateway([](const SeenRequest& req, Exchange& ex) {
        ex.reply(200, {}, req.target);
        ex.close_after = true;  // without a word in the reply
    }, scheme());
    ServerOptions options;
    options.threads = 1;
    auto server = start(gateway.url("/v1"), options);
    ASSERT_TRUE(server);
    RawClient client(server->port());
    for (std::string target : {"/a", "/b", "/c"}) {
        SCOPED_TRACE(target);
        RawResponse r = client.request(request_head("POST", target, server->port(), {{"Content-Length", "2"}}) + "{}");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "/v1" + target);
        // The close reaches the proxy, which lets the connection go, before the next request.
        EXPECT_TRUE(wait_until([&] { return !connected_to(gateway.port()); }));
    }
    EXPECT_EQ(gateway.requests().size(), 3u);
    EXPECT_EQ(gateway.connections(), 3);
}

TEST_P(GatewaySchemes, RedirectChangesTheMethodOnlyWhereBrowsersDo) {
    FakeGateway gateway([](const SeenRequest& req, Exchange& ex) {
        if (req.target.starts_with("/v1/landed")) return void(ex.reply(200, {}, req.method + " " + req.target + " " + req.body));
        int status = std::stoi(req.target.substr(5, 3));  // "/v1/r301..."
        ex.reply(status, {{"Location", "landed?from=" + req.target.substr(5, 3)}}, "");
    }, scheme());
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    struct Case {
        int status;
        std::string method, landed;
    };
    const std::vector<Case> cases = {
        {301, "POST", "GET /v1/landed?from=301 "},     {302, "POST", "GET /v1/landed?from=302 "},
        {303, "PUT", "GET /v1/landed?from=303 "},      {303, "HEAD", ""},
        {302, "PUT", "PUT /v1/landed?from=302 {}"},    {307, "POST", "POST /v1/landed?from=307 {}"},
        {308, "PATCH", "PATCH /v1/landed?from=308 {}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
        size_t seen = gateway.requests().size();
        RawClient client(server->port());
        bool head = c.method == "HEAD";
        RawResponse r = client.request(
            request_head(c.method, "/r" + std::to_string(c.status), server->port(), {{"Content-Length", "2"}}) + "{}", head);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.landed);
        ASSERT_TRUE(gateway.wait_requests(seen + 2));
        SeenRequest landed = gateway.requests()[seen + 1];
        EXPECT_EQ(landed.method, head ? "HEAD" : c.landed.substr(0, c.landed.find(' ')));
        EXPECT_EQ(value_of(landed.headers, "authorization"), "Bearer " + std::string(kKey));
        EXPECT_EQ(value_of(landed.headers, "content-length").has_value(), !landed.body.empty());
    }
}

// Straight to the gateway, and through a proxy the environment names (libcurl carries that way);
// the fake gateway plays that proxy too, answering what it is asked to relay.
TEST_P(GatewaySchemes, RequestThatIsNotIdempotentIsSentOnceWhenTheGatewayDropsIt) {
    constexpr std::string_view kRelayed = "http://gateway.invalid";
    std::mutex m;
    std::map<std::string, int> seen;  // method and target: times received
    FakeGateway gateway([&](const SeenRequest& req, Exchange& ex) {
        std::string target = req.target.starts_with(kRelayed) ? req.target.substr(kRelayed.size()) : req.target;
        int times = 0;
        {
            std::lock_guard lock(m);
            times = ++seen[req.method + " " + target];
        }
        if (target.ends_with("/drop") && times == 1) {
            ex.close_after = true;  // read, then closed without a word
            return;
        }
        ex.reply(200, {}, "answered");
    }, scheme());
    struct Case {
        std::string method;
        int status;
        int received;
    };
    const std::vector<Case> cases = {
        {"POST", 502, 1},
        {"PATCH", 502, 1},
        {"GET", 200, 2},  // safe to send again, on a fresh connection
        {"PUT", 200, 2},
    };
    for (bool relayed : {false, true}) {
        if (relayed && scheme() == Scheme::Https) continue;  // the relay speaks plain HTTP only
        ScopedEnv proxy("http_proxy", relayed ? std::optional(gateway.url()) : std::nullopt);
        ScopedEnv excluded("no_proxy", std::nullopt), upper("NO_PROXY", std::nullopt);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.method + (relayed ? " through the environment's proxy" : ""));
            const std::string path = "/" + c.method + (relayed ? "-relayed" : "");
            ServerOptions options;
            options.threads = 1;  // one pool of gateway connections
            auto server = start(relayed ? std::string(kRelayed) + path : gateway.url(path), options);
            ASSERT_TRUE(server);
            RawClient client(server->port());
            ASSERT_EQ(client.request(request_head("GET", "/warm", server->port())).status, 200);
            const std::string body = R"({"input":"bill me once"})";
            RawResponse r = client.request(request_head(c.method, "/drop", server->port(),
                                                        {{"Content-Length", std::to_string(body.size())}}) +
                                           body);
            EXPECT_EQ(r.status, c.status) << r.body;
            if (c.status == 502) {
                EXPECT_TRUE(r.body.starts_with(kFailed)) << r.body;
            }
            std::lock_guard lock(m);
            EXPECT_EQ(seen[c.method + " " + path + "/drop"], c.received);
        }
    }
}

TEST_P(GatewaySchemes, BodyAfterAReplyToHeadDoesNotSpoilTheNextRequest) {
    FakeGateway gateway([](const SeenRequest& req, Exchange& ex) {
        if (req.method == "HEAD") return void(ex.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
        ex.reply(200, {}, "after");
    }, scheme());
    ServerOptions options;
    options.threads = 1;
    auto server = start(gateway.url("/v1"), options);
    ASSERT_TRUE(server);
    RawClient client(server->port());
    EXPECT_EQ(client.request(request_head("HEAD", "/x", server->port()), true).status, 200);
    for (int i = 0; i < 3; ++i) {
        RawResponse r = client.request(request_head("GET", "/y", server->port()));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "after");
    }
}

TEST_F(ProxyTest, IdleGatewayConnectionsABurstLeavesAreClosed) {
    constexpr size_t kBurst = 40;
    FakeGateway gateway([&](const SeenRequest&, Exchange& ex) {
        // Held until the whole burst is in, so that each request needs a connection of its own.
        gateway.wait_requests(kBurst, 30000ms);
        ex.reply(200, {}, "ok");
    });
    ServerOptions options;
    options.threads = 1;
    auto server = start(gateway.url("/v1"), options);
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < kBurst; ++i) {
        clients.push_back(std::make_unique<RawClient>(server->port()));
        clients.back()->send(request_head("GET", "/burst", server->port()));
    }
    for (auto& client : clients) EXPECT_EQ(client->read().status, 200);
    EXPECT_EQ(gateway.connections(), int(kBurst));
    wait_until([&] { return gateway.open_connections() <= 8; });
    EXPECT_LE(gateway.open_connections(), 8u);
    EXPECT_GE(gateway.open_connections(), 1u);  // a few stay for the next requests
}

}  // namespace
}  // namespace velnor::proxy
