#include "proxy/server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>

#include "lang.hpp"
#include "proxy/fixture.hpp"
#include "secrets.hpp"
#include "support/http.hpp"
#include "support/temp.hpp"
#include "util/process.hpp"

namespace velnor::proxy {
namespace {

using namespace velnor::testing;

TEST_F(ProxyTest, RefusesWebsocketFirstThenForeignPagesThenAMissingKey) {
    FakeGateway gateway;
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    const std::string host = "127.0.0.1:" + std::to_string(server->port());
    const std::string ws = "kestrune-switch proxy: WebSocket not supported here; use HTTP";
    const std::string no_key = "kestrune-switch proxy: no gateway API key set in Kestrune Switch";
    const std::string bad_host = "kestrune-switch proxy: request refused: Host must be " + host + " or localhost:" +
                                 std::to_string(server->port());
    const std::string page = "kestrune-switch proxy: request refused: requests from web pages are not served";
    struct Case {
        std::string name, request;
        bool key;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"websocket without key", "GET /v1/responses HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n", false, 426, ws},
        {"websocket from a page", "GET /v1/responses HTTP/1.1\r\nHost: evil.example\r\nOrigin: https://evil.example\r\nUpgrade: websocket\r\n\r\n", true, 426, ws},
        {"foreign host without key", "GET /v1/models HTTP/1.1\r\nHost: evil.example:" + std::to_string(server->port()) + "\r\n\r\n", false, 403, bad_host},
        {"foreign host", "GET /v1/models HTTP/1.1\r\nHost: rebound.example\r\n\r\n", true, 403, bad_host},
        {"no host", "GET /v1/models HTTP/1.0\r\n\r\n", true, 403, bad_host},
        {"origin", "GET /v1/models HTTP/1.1\r\nHost: " + host + "\r\nOrigin: https://evil.example\r\n\r\n", true, 403, page},
        {"sec-fetch-site", "GET /v1/models HTTP/1.1\r\nHost: localhost:" + std::to_string(server->port()) + "\r\nSec-Fetch-Site: cross-site\r\n\r\n", true, 403, page},
        {"no key", "GET /v1/models HTTP/1.1\r\nHost: " + host + "\r\n\r\n", false, 401, no_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keys->set(c.key ? std::optional<std::string>(kKey) : std::nullopt);
        RawClient client(server->port());
        expect_own_reply(client.request(c.request), c.status, c.body);
    }
    EXPECT_TRUE(gateway.requests().empty());
    EXPECT_EQ(gateway.connections(), 0);
}

TEST_F(ProxyTest, RefusedBodyIsNeverReadAsTheNextRequest) {
    FakeGateway gateway;
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    const std::string port = std::to_string(server->port());
    const std::string smuggled = "GET /v1/smuggled HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
    struct Case {
        std::string name;
        bool key;
        std::string head;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"401, sized", false, "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n", smuggled, 401},
        {"401, chunked", false, "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nTransfer-Encoding: chunked\r\n\r\n", "2a\r\n" + smuggled.substr(0, 42) + "\r\n", 401},
        {"403, origin", true, "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n", smuggled, 403},
        {"426", true, "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nUpgrade: websocket\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n", smuggled, 426},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keys->set(c.key ? std::optional<std::string>(kKey) : std::nullopt);
        RawClient client(server->port());
        RawResponse r = client.request(c.head + c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(value_of(r.headers, "connection"), "close");
        EXPECT_TRUE(client.closed()) << "a second response came: " << client.reader().buffer;
    }
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(ProxyTest, TargetIsBaseWithoutTrailingSlashesAndThePathAndQueryAsSent) {
    FakeGateway gateway;
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    struct Case {
        std::string base_path, method, target, seen_method, seen_target;
    };
    const std::vector<Case> cases = {
        {"/v1", "GET", "/models", "GET", "/v1/models"},
        {"/v1///", "GET", "/responses?a=%2F&b=%20x&c", "GET", "/v1/responses?a=%2F&b=%20x&c"},
        {"/", "GET", "/v1/models?client_version=0.1", "GET", "/v1/models?client_version=0.1"},
        {"/v1", "GET", "/a/../b//c", "GET", "/v1/a/../b//c"},
        {"/v1", "GET", "http://other.example:9/chat?x=1", "GET", "/v1/chat?x=1"},
        {"/v1", "GET", "http://other.example", "GET", "/v1/"},
        {"/v1", "CONNECT", "other.example:443", "CONNECT", "/v1/"},
        {"/v1", "PROPFIND", "/dav/file", "PROPFIND", "/v1/dav/file"},
        {"/v1", "DELETE", "/files/1", "DELETE", "/v1/files/1"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.method + " " + c.target + " on " + c.base_path);
        point(*server, gateway.url(c.base_path));
        RawClient client(server->port());
        RawResponse r = client.request(request_head(c.method, c.target, server->port()));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "ok");
        ASSERT_TRUE(gateway.wait_requests(i + 1));
        auto seen = gateway.requests().back();
        EXPECT_EQ(seen.method, c.seen_method);
        EXPECT_EQ(seen.target, c.seen_target);
        EXPECT_EQ(value_of(seen.headers, "host"), "127.0.0.1:" + std::to_string(gateway.port()));
    }
}

TEST_P(GatewaySchemes, RequestKeepsDuplicatesAndLosesTheTwelveHeaders) {
    FakeGateway gateway(FakeGateway::ok_handler("ok"), scheme());
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    RawClient client(server->port());
    std::string body = R"({"model":"m","input":"hi"})";
    std::string req = "POST /v1/responses HTTP/1.1\r\n"
                      "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"
                      "X-Dup: one\r\n"
                      "Authorization: Bearer placeholder-from-the-cli\r\n"
                      "Accept-Encoding: gzip, br\r\n"
                      "TE: trailers\r\n"
                      "Trailer: X-Checksum\r\n"
                      "Upgrade: h2c\r\n"
                      "Connection: keep-alive, Upgrade\r\n"
                      "Keep-Alive: timeout=5\r\n"
                      "Proxy-Authorization: Basic eDp5\r\n"
                      "Proxy-Authenticate: Basic\r\n"
                      "Content-Type: application/json\r\n"
                      "X-Dup: two\r\n"
                      "X-Empty:\r\n"
                      "Accept: text/event-stream\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    RawResponse r = client.request(req);
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(gateway.wait_requests(1));
    SeenRequest seen = gateway.requests().front();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(values_of(seen.headers, "x-dup"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(values_of(seen.headers, "x-empty"), (std::vector<std::string>{""}));
    EXPECT_EQ(values_of(seen.headers, "authorization"), (std::vector<std::string>{"Bearer " + std::string(kKey)}));
    EXPECT_EQ(values_of(seen.headers, "host"), (std::vector<std::string>{"127.0.0.1:" + std::to_string(gateway.port())}));
    EXPECT_EQ(values_of(seen.headers, "content-length"), (std::vector<std::string>{std::to_string(body.size())}));
    EXPECT_EQ(values_of(seen.headers, "content-type"), (std::vector<std::string>{"application/json"}));
    EXPECT_EQ(values_of(seen.headers, "accept"), (std::vector<std::string>{"text/event-stream"}));
    for (auto name : {"accept-encoding", "te", "trailer", "upgrade", "connection", "keep-alive", "proxy-authorization",
                      "proxy-authenticate", "transfer-encoding", "expect"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(values_of(seen.headers, name).empty());
    }

    // Nothing the client did not send: no accept beyond "*/*", no content type of the client library's.
    RawResponse bare = client.request(request_head("GET", "/models", server->port()));
    EXPECT_EQ(bare.status, 200);
    ASSERT_TRUE(gateway.wait_requests(2));
    SeenRequest plain = gateway.requests().back();
    EXPECT_EQ(values_of(plain.headers, "accept"), (std::vector<std::string>{"*/*"}));
    for (auto name : {"content-type", "content-length", "user-agent", "accept-encoding", "expect"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(values_of(plain.headers, name).empty());
    }
}

TEST_P(GatewaySchemes, ResponseLosesTheNineHeadersAndKeepsTheRest) {
    FakeGateway gateway([](const SeenRequest& req, Exchange& ex) {
        std::string body = "hello";
        HeaderList fields = {{"X-Dup", "a"},          {"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"},
                             {"Upgrade", "h2c"},      {"TE", "trailers"},           {"Trailer", "X-Sum"},
                             {"Proxy-Authenticate", "Basic"}, {"Proxy-Authorization", "x"},
                             {"Set-Cookie", "a=1"},   {"Set-Cookie", "b=2"},        {"X-Dup", "b"},
                             {"Content-Type", "text/plain"}};
        if (req.target.ends_with("/chunked")) {
            std::string out = "HTTP/1.1 201 Created\r\n";
            for (auto& [n, v] : fields) out += n + ": " + v + "\r\n";
            out += "Transfer-Encoding: chunked\r\n\r\n";
            ex.send(out);
            ex.chunk(body);
            ex.send("0\r\nX-Sum: 1\r\n\r\n");
        } else {
            ex.reply(201, fields, body);
        }
    }, scheme());
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    RawClient client(server->port());
    for (std::string target : {"/sized", "/chunked"}) {
        SCOPED_TRACE(target);
        RawResponse r = client.request(request_head("GET", target, server->port()));
        EXPECT_EQ(r.status, 201);
        EXPECT_EQ(r.status_line, "HTTP/1.1 201 Created");
        EXPECT_EQ(r.body, "hello");
        EXPECT_EQ(values_of(r.headers, "x-dup"), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(values_of(r.headers, "set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
        EXPECT_EQ(value_of(r.headers, "content-type"), "text/plain");
        // The proxy frames the body itself.
        EXPECT_EQ(values_of(r.headers, "transfer-encoding"), (std::vector<std::string>{"chunked"}));
        for (auto name : {"connection", "keep-alive", "upgrade", "te", "trailer", "proxy-authenticate",
                          "proxy-authorization", "content-length", "x-sum"}) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(values_of(r.headers, name).empty());
        }
    }
    EXPECT_EQ(gateway.connections(), 1);  // the upstream connection was reused
}

TEST_P(GatewaySchemes, PooledGatewayConnectionClosedWhileIdleIsReplaced) {
    std::promise<void> closed;
    FakeGateway gateway([&](const SeenRequest& req, Exchange& ex) {
        ex.reply(200, {}, req.target);
        if (req.target.ends_with("/last")) {  // closed without saying so in the reply
            ::shutdown(ex.fd(), SHUT_RDWR);
            ex.close_after = true;
            closed.set_value();
        }
    }, scheme());
    ServerOptions options;
    options.threads = 1;
    auto server = start(gateway.url("/v1"), options);
    ASSERT_TRUE(server);
    RawClient client(server->port());
    for (std::string target : {"/a", "/last", "/b", "/c"}) {
        SCOPED_TRACE(target);
        if (target == "/b") closed.get_future().wait();
        EXPECT_EQ(client.request(request_head("GET", target, server->port())).body, "/v1" + target);
    }
    EXPECT_EQ(gateway.connections(), 2);
}

// Each part leaves the gateway only once the one before has reached the client: a proxy that
// held back the head or an event would leave both ends waiting.
TEST_P(GatewaySchemes, StreamedEventsArriveOneByOneAfterTheHead) {
    const std::vector<std::string> events = {"event: a\ndata: {\"n\":1}\n\n", "event: b\ndata: {\"n\":2}\n\n",
                                             "data: [DONE]\n\n"};
    std::mutex m;
    std::condition_variable changed;
    size_t taken = 0;  // parts the client has read: the head, then each event
    auto take = [&] {
        std::lock_guard lock(m);
        ++taken;
        changed.notify_all();
    };
    FakeGateway gateway([&](const SeenRequest&, Exchange& ex) {
        ex.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (size_t i = 0; i < events.size(); ++i) {
            std::unique_lock lock(m);
            if (!changed.wait_for(lock, 30s, [&] { return taken > i; })) return;
            lock.unlock();
            ex.chunk(events[i]);
        }
        ex.send("0\r\n\r\n");
    }, scheme());
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    RawClient client(server->port());
    client.send(request_head("POST", "/responses", server->port(), {{"Content-Length", "0"}}));
    Reader& in = client.reader();
    auto status = in.line();
    ASSERT_TRUE(status && status->starts_with("HTTP/1.1 200 ")) << status.value_or("no head");
    auto fields = read_fields(in);
    ASSERT_TRUE(fields);
    EXPECT_EQ(value_of(*fields, "content-type"), "text/event-stream");
    ASSERT_EQ(value_of(*fields, "transfer-encoding"), "chunked");
    take();
    for (const std::string& event : events) {
        SCOPED_TRACE(event);
        auto size = in.line();
        ASSERT_TRUE(size) << "the event did not come on its own";
        ASSERT_EQ(in.exactly(std::strtoul(size->c_str(), nullptr, 16)), event);
        ASSERT_EQ(in.exactly(2), "\r\n");
        take();
    }
    EXPECT_EQ(in.line(), "0");
    EXPECT_EQ(in.line(), "");
}

TEST_F(ProxyTest, GatewayErrorPassesThroughUnchanged) {
    const std::string json = R"({"error":{"message":"Rate limit reached","type":"rate_limited","code":429}})";
    FakeGateway gateway([&](const SeenRequest&, Exchange& ex) {
        ex.reply(429, {{"Content-Type", "application/json"}, {"Retry-After", "7"}, {"X-Request-Id", "req_1"}}, json);
    });
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    RawClient client(server->port());
    RawResponse r = client.request(request_head("POST", "/responses", server->port(), {{"Content-Length", "2"}}) + "{}");
    EXPECT_EQ(r.status_line, "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(r.body, json);
    EXPECT_EQ(value_of(r.headers, "content-type"), "application/json");
    EXPECT_EQ(value_of(r.headers, "retry-after"), "7");
    EXPECT_EQ(value_of(r.headers, "x-request-id"), "req_1");
    EXPECT_FALSE(value_of(r.headers, "content-length"));
}

TEST_F(ProxyTest, UnreachableGatewayIsExplainedInTheSystemLanguage) {
    const std::string timeout_en = "timed out reaching the Velnor server. Retry; if it persists, check your network or proxy.";
    const std::string timeout_zh = "连接 Velnor 服务器超时,请稍后重试;持续超时请检查网络或代理。";
    const std::string connect_en = "this machine cannot reach the Velnor server (the server itself is not the problem). Check your proxy / VPN — with Clash, try turning off TUN / enhanced mode.";
    const std::string connect_zh = "本机连不上 Velnor 服务器(不是服务器故障)。请检查代理 / VPN —— 用 Clash 的话,试试关掉 TUN / 增强模式 / 穿透模式。";
    StuckListener stuck;
    const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
    const std::string stuck_url = "http://127.0.0.1:" + std::to_string(stuck.port()) + "/v1";
    struct Case {
        std::string name, lang, base, hint;
    };
    const std::vector<Case> cases = {
        {"refused, English", "en_US.UTF-8", refused_url, connect_en},
        {"refused, Chinese", "zh_CN.UTF-8", refused_url, connect_zh},
        {"time-out, English", "C", stuck_url, timeout_en},
        {"time-out, Chinese", "zh_TW", stuck_url, timeout_zh},
        {"refused over IPv6", "en_US.UTF-8", "http://[::1]:" + std::to_string(closed_port()) + "/v1", connect_en},
        {"name that does not resolve", "en_US.UTF-8", "http://gateway.invalid/v1", connect_en},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        options.connect_timeout = 300ms;
        options.chinese = [lang = c.lang] { return lang::detect_with(env_with_lang(lang)); };
        auto server = start(c.base, options);
        ASSERT_TRUE(server);
        RawClient client(server->port());
        RawResponse r = client.request(request_head("GET", "/models", server->port()));
        EXPECT_EQ(r.status, 502);
        const std::string prefix = "kestrune-switch proxy: " + c.hint + " (detail: ";
        EXPECT_EQ(r.body.substr(0, prefix.size()), prefix);
        EXPECT_GT(r.body.size(), prefix.size() + 1);
        EXPECT_TRUE(r.body.ends_with(")"));
        EXPECT_EQ(value_of(r.headers, "content-length"), std::to_string(r.body.size()));
        EXPECT_FALSE(value_of(r.headers, "content-type"));
    }
}

// On one loop: a hanging attempt still times out after an earlier one, whose deadline the loop's
// clock was set for, has gone.
TEST_F(ProxyTest, ConnectTimeOutHoldsAfterAnEarlierAttemptIsAbandoned) {
    StuckListener stuck;
    ServerOptions options;
    options.connect_timeout = 600ms;
    options.threads = 1;
    auto server = start("http://127.0.0.1:" + std::to_string(stuck.port()) + "/v1", options);
    ASSERT_TRUE(server);
    const std::string get = request_head("GET", "/models", server->port());
    auto first = std::make_unique<RawClient>(server->port());
    first->send(get);
    std::this_thread::sleep_for(150ms);  // the deadlines must differ
    RawClient second(server->port());
    second.send(get);
    std::this_thread::sleep_for(150ms);
    first.reset();
    auto asked = Clock::now();
    RawResponse r = second.read();
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with("kestrune-switch proxy: timed out reaching the Velnor server.")) << r.body;
    EXPECT_LT(Clock::now() - asked, 5s);
}

// A gateway named by its host name: each of the name's addresses is tried in turn (localhost may
// give ::1 first, where the gateway does not listen), and the Host header names it as written.
// Over TLS the certificate holds for that name.
TEST_P(GatewaySchemes, GatewayNamedByItsHostNameIsReached) {
    FakeGateway gateway(FakeGateway::ok_handler("ok"), scheme());
    auto server = start(scheme_prefix(scheme()) + "localhost:" + std::to_string(gateway.port()) + "/v1");
    ASSERT_TRUE(server);
    RawResponse r = RawClient(server->port()).request(request_head("GET", "/models", server->port()));
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(gateway.wait_requests(1));
    EXPECT_EQ(value_of(gateway.requests().front().headers, "host"), "localhost:" + std::to_string(gateway.port()));
}

TEST_F(ProxyTest, OtherSendFailuresAreUpstreamRequestFailedAndInjectNothing) {
    FakeGateway gateway;
    auto server = start(gateway.url("/v1"), {.connect_timeout = 30000ms, .chinese = [] { return true; }});
    ASSERT_TRUE(server);
    struct Case {
        std::string name, base;
        std::optional<std::string> key;
    };
    const std::vector<Case> cases = {
        {"empty base URL", "", std::string(kKey)},
        {"no scheme", "127.0.0.1:" + std::to_string(gateway.port()) + "/v1", std::string(kKey)},
        {"other scheme", "ftp://127.0.0.1:" + std::to_string(gateway.port()) + "/v1", std::string(kKey)},
        {"key with a line break", gateway.url("/v1"), "sk-abc\r\nX-Injected: 1"},
        {"key with a control byte", gateway.url("/v1"), std::string("sk-abc\x01", 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        point(*server, c.base);
        keys->set(c.key);
        RawClient client(server->port());
        RawResponse r = client.request(request_head("GET", "/models", server->port()));
        EXPECT_EQ(r.status, 502);
        EXPECT_TRUE(r.body.starts_with("kestrune-switch proxy: upstream request failed. (detail: ")) << r.body;
    }
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(ProxyTest, KeyAndBaseUrlAreReadForEveryRequest) {
    FakeGateway first(FakeGateway::ok_handler("first")), second(FakeGateway::ok_handler("second"));
    auto server = start(first.url("/v1"));
    ASSERT_TRUE(server);
    RawClient client(server->port());
    std::string get = request_head("GET", "/models", server->port());
    EXPECT_EQ(client.request(get).body, "first");
    keys->set("sk-replaced-key-0002");
    point(*server, second.url("/v1"));
    EXPECT_EQ(client.request(get).body, "second");  // same client connection
    ASSERT_TRUE(second.wait_requests(1));
    EXPECT_EQ(value_of(second.requests().back().headers, "authorization"), "Bearer sk-replaced-key-0002");
    keys->set(std::nullopt);
    EXPECT_EQ(client.request(get).status, 401);
    keys->set("sk-third");
    EXPECT_EQ(client.request(get).body, "second");
}

// A server with the product's key source, over a data directory of its own.
struct StoredKeyProxy {
    TempDir data;
    ScopedEnv env{"VELNOR_DATA_DIR", data.path().string()};
    FakeGateway gateway;
    std::unique_ptr<Server> server;

    explicit StoredKeyProxy(unsigned threads = 0) {
        auto started = start_server(0, gateway.url("/v1"), read_codex_key, {.chinese = [] { return false; }, .threads = threads});
        if (started) server = std::move(*started);
    }
};

TEST_F(ProxyTest, StoredCodexKeyIsReadAfreshForEveryRequest) {
    StoredKeyProxy proxy;
    ASSERT_TRUE(proxy.server);
    const auto port = proxy.server->port();
    const auto& data = proxy.data;
    FakeGateway& gateway = proxy.gateway;
    const std::string get = request_head("GET", "/models", port);
    RawClient client(port);
    EXPECT_EQ(client.request(get).status, 401);

    write_file(data / "secret", "  sk-legacy-key\n");
    EXPECT_EQ(client.request(get).status, 200);
    ASSERT_TRUE(secrets::put(secrets::Vendor::Codex, "sk-codex-key"));
    EXPECT_EQ(client.request(get).status, 200);
    ASSERT_TRUE(secrets::put(secrets::Vendor::Claude, "sk-claude-key"));
    EXPECT_EQ(client.request(get).status, 200);
    ASSERT_TRUE(gateway.wait_requests(3));
    auto seen = gateway.requests();
    EXPECT_EQ(value_of(seen[0].headers, "authorization"), "Bearer sk-legacy-key");
    EXPECT_EQ(value_of(seen[1].headers, "authorization"), "Bearer sk-codex-key");
    EXPECT_EQ(value_of(seen[2].headers, "authorization"), "Bearer sk-codex-key");

    std::filesystem::remove(data / "secret-codex");
    std::filesystem::remove(data / "secret");
    EXPECT_EQ(client.request(get).status, 401);  // the Claude key is not the Codex CLI's
    // A data directory that cannot be read counts as no key.
    std::filesystem::remove_all(data.path());
    write_file(data.path(), "not a directory");
    EXPECT_EQ(client.request(get).status, 401);
    EXPECT_EQ(gateway.requests().size(), 3u);
}

// The key file is looked at for every request; a change, however made, is seen by the next one,
// also once the file has not changed for a while and so is no longer read every time.
TEST_F(ProxyTest, EveryChangeOfTheKeyFileIsSeenByTheNextRequest) {
    StoredKeyProxy proxy;
    ASSERT_TRUE(proxy.server);
    const auto port = proxy.server->port();
    const auto& data = proxy.data;
    FakeGateway& gateway = proxy.gateway;
    RawClient client(port);
    auto key_sent = [&]() -> std::string {
        RawResponse r = client.request(request_head("GET", "/models", port));
        if (r.status != 200) return std::to_string(r.status);
        auto seen = gateway.requests();
        return value_of(seen.back().headers, "authorization").value_or("none");
    };
    const auto key_file = data / "secret-codex";
    write_file(key_file, "sk-key-aaaa");
    EXPECT_EQ(key_sent(), "Bearer sk-key-aaaa");
    write_file(key_file, "sk-key-bbbb");  // in place, the same size, at once
    EXPECT_EQ(key_sent(), "Bearer sk-key-bbbb");
    std::this_thread::sleep_for(2100ms);  // settled: looked at, no longer read
    EXPECT_EQ(key_sent(), "Bearer sk-key-bbbb");
    EXPECT_EQ(key_sent(), "Bearer sk-key-bbbb");
    write_file(key_file, "sk-key-cccc");
    EXPECT_EQ(key_sent(), "Bearer sk-key-cccc");
    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(key_sent(), "Bearer sk-key-cccc");
    ASSERT_TRUE(secrets::put(secrets::Vendor::Codex, "sk-key-dddd"));  // a new file in its place
    EXPECT_EQ(key_sent(), "Bearer sk-key-dddd");
    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(key_sent(), "Bearer sk-key-dddd");
    std::filesystem::remove(key_file);
    EXPECT_EQ(key_sent(), "401");
}

TEST_F(ProxyTest, StoredKeyThatCannotBeReadIsToldAsSuchAndNothingIsSent) {
    StoredKeyProxy proxy;
    ASSERT_TRUE(proxy.server);
    const auto port = proxy.server->port();
    const auto& data = proxy.data;
    FakeGateway& gateway = proxy.gateway;
    std::filesystem::create_directories(data / "secret-codex");  // there, but no file to read
    RawClient client(port);
    RawResponse r = client.request(request_head("GET", "/models", port));
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with("kestrune-switch proxy: upstream request failed. (detail: the stored gateway key "
                                   "could not be read: "))
        << r.body;
    EXPECT_NE(r.body.find("Is a directory"), std::string::npos) << r.body;
    EXPECT_TRUE(gateway.requests().empty());
}

// While the process has no descriptor to spare: the accept loop says so once and waits, and a
// request whose key file cannot be opened is told why. Both recover once descriptors are free.
TEST_F(ProxyTest, RunningOutOfDescriptorsIsSaidOnceAndWaitedOut) {
    StoredKeyProxy proxy(1);
    ASSERT_TRUE(proxy.server);
    const auto port = proxy.server->port();
    const auto& data = proxy.data;
    RawClient early(port);
    EXPECT_EQ(early.request(request_head("GET", "/models", port)).status, 401);  // accepted while there is room
    write_file(data / "secret-codex", "sk-fresh-key");  // fresh, so read for the next request
    ::testing::internal::CaptureStderr();

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit low = saved;
    low.rlim_cur = rlim_t(highest + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    ::close(filler.back());
    filler.pop_back();
    // The last free descriptor for a connection that the proxy cannot accept.
    int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    bool connected = late >= 0 && ::connect(late, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;

    early.send(request_head("GET", "/models", port));
    RawResponse starved = early.read();
    std::this_thread::sleep_for(700ms);
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_TRUE(connected);
    EXPECT_EQ(starved.status, 502);
    EXPECT_NE(starved.body.find("the stored gateway key could not be read: "), std::string::npos) << starved.body;
    EXPECT_NE(starved.body.find("Too many open files"), std::string::npos) << starved.body;
    EXPECT_EQ(starved.body.find("sk-fresh-key"), std::string::npos);
    // The waiting connection is taken once descriptors are free, and served.
    Socket late_socket(late);
    ASSERT_TRUE(send_all(late, request_head("GET", "/models", port)));
    Reader in(late);
    auto status = in.line();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "HTTP/1.1 200 OK");
    EXPECT_EQ(early.request(request_head("GET", "/models", port)).status, 200);
    proxy.server.reset();
    std::string log = ::testing::internal::GetCapturedStderr();
    size_t said = 0;
    for (size_t pos = 0; (pos = log.find("proxy: accept failed: ", pos)) != std::string::npos; ++pos) ++said;
    EXPECT_EQ(said, 1u) << log;
}

// This process's descriptors, each as a dup of standard input, until none is left; then `left`
// of them given back. Undone, with the limit, when it goes.
class DescriptorsTaken {
  public:
    explicit DescriptorsTaken(int left) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit low = saved_;
        low.rlim_cur = rlim_t(highest + 24);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
        for (int i = 0; i < left && !taken_.empty(); ++i) give_back();
    }
    ~DescriptorsTaken() {
        while (!taken_.empty()) give_back();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    void give_back() {
        ::close(taken_.back());
        taken_.pop_back();
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string_view::npos; ++pos) ++n;
    return n;
}

// Idle clients take the last descriptors while the proxy runs on all its event loops, some of
// which have served nobody yet: whatever fails while connections are taken ends them or waits,
// and once the clients have gone the proxy serves again. Each shortage is said at most once.
TEST_F(ProxyTest, IdleClientsTakingTheLastDescriptorsLeaveTheProxyServing) {
    FakeGateway gateway;
    {
        // The sanitizer's type checks need descriptors of their own the first time they meet a
        // type: each path is walked once while there are descriptors to spare.
        auto warm = start(gateway.url("/v1"));
        ASSERT_TRUE(warm);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(RawClient(warm->port()).request(request_head("GET", "/models", warm->port())).status,
                      200);
    }
    std::size_t said = 0;
    for (int left = 2; left <= 9; ++left) {
        SCOPED_TRACE(std::to_string(left) + " descriptors left");
        auto server = start(gateway.url("/v1"));  // the production number of event loops
        ASSERT_TRUE(server);
        const auto port = server->port();
        ::testing::internal::CaptureStderr();
        {
            DescriptorsTaken taken(left);
            std::vector<Socket> idle;
            for (;;) {
                Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                if (s.fd() < 0) break;
                sockaddr_in address = loopback(port);
                ASSERT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                idle.push_back(std::move(s));
                std::this_thread::sleep_for(30ms);  // taken by the proxy before the next comes
            }
            // One more that the proxy cannot take while all the others are held.
            taken.give_back();
            RawClient::try_connect(port);
            std::this_thread::sleep_for(300ms);
        }
        RawClient client(port);
        RawResponse r = client.request(request_head("GET", "/models", port));
        EXPECT_EQ(r.status, 200) << r.status_line;
        server.reset();
        std::string log = ::testing::internal::GetCapturedStderr();
        std::size_t lines = count_of(log, "proxy: accept failed: ");
        EXPECT_LE(lines, 1u) << log;
        EXPECT_EQ(count_of(log, "\n"), lines) << log;
        said += lines;
    }
    EXPECT_GE(said, 1u) << "no shortage was ever met";
}

// What each open descriptor of a process is, by number: "socket:[123]", a path, ...
std::map<int, std::string> descriptors_of(const std::string& pid) {
    std::map<int, std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec) found[std::stoi(entry.path().filename().string())] = target.string();
    }
    return found;
}

// A program started the way WebKit starts its own, by posix_spawn with nothing closed: it holds
// whatever this process has left inheritable. It says it is ready from its own code, once its
// loader has closed the libraries it opened, and ends when its input closes.
class BareChild {
  public:
    BareChild() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const char* argv[] = {"/bin/sh", "-c", "echo ready; read line", nullptr};
        int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (rc != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(rc)));
    }
    ~BareChild() {
        ::close(input_);
        ::close(output_);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    BareChild(const BareChild&) = delete;
    BareChild& operator=(const BareChild&) = delete;

    // Its descriptors once it runs its own code; none if it never says so.
    std::map<int, std::string> descriptors() const {
        std::string said;
        char c;
        while (said != "ready\n" && ::read(output_, &c, 1) == 1) said += c;
        if (said != "ready\n") return {};
        return descriptors_of(std::to_string(pid_));
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// The programs the application starts hold none of the proxy's descriptors: not the listener,
// not a client's connection, not the gateway connection kept for the next request, whether the
// proxy's own or libcurl's. Each is closed on exec itself, since not every program is started by
// our helper (WebKit starts its own).
TEST_F(ProxyTest, ProgramsStartedHoldNoneOfTheProxysDescriptors) {
    FakeGateway gateway;
    struct Route {
        std::string name;
        std::string base;
        std::optional<std::string> http_proxy;  // the gateway is then the proxy on the way
    };
    for (const Route& route : {Route{"the proxy's own connection", gateway.url("/v1"), std::nullopt},
                               Route{"libcurl's, through the environment's proxy", "http://gateway.invalid/v1",
                                     gateway.url()}}) {
        SCOPED_TRACE(route.name);
        ScopedEnv proxy("http_proxy", route.http_proxy);
        ScopedEnv excluded("no_proxy", std::nullopt);
        ScopedEnv upper("NO_PROXY", std::nullopt);
        const auto before = descriptors_of("self");
        auto server = start(route.base);
        ASSERT_TRUE(server);
        RawClient client(server->port());
        EXPECT_EQ(client.request(request_head("GET", "/models", server->port())).status, 200);
        ASSERT_TRUE(connected_to(gateway.port())) << "the gateway connection is kept";
        // Taken after the first request, whose engine marked every descriptor then open
        // close-on-exec for libcurl's sake.
        RawClient idle(server->port());
        wait_until([&] { return sockets_on(server->port(), false).size() >= 2; });
        ASSERT_EQ(sockets_on(server->port(), false).size(), 2u) << "both clients' connections are held";
        const auto ours = descriptors_of("self");
        for (const auto& [fd, what] : ours) {
            if (before.contains(fd) && before.at(fd) == what) continue;
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd << " " << what << " is inherited";
        }

        BareChild child;
        const auto held = child.descriptors();
        ASSERT_FALSE(held.empty()) << "the child never ran";
        for (const auto& [fd, what] : held) {
            if (fd <= 2 || (before.contains(fd) && before.at(fd) == what)) continue;
            ADD_FAILURE() << fd << " " << what << " is inherited";
        }
    }
}

TEST_F(ProxyTest, RequestInFlightFinishesAgainstTheBaseUrlItStartedWith) {
    std::atomic<bool> release{false};
    FakeGateway slow([&](const SeenRequest&, Exchange& ex) {
        // Bounded, so that a test that stopped early is not held at the gateway's end.
        for (auto until = Clock::now() + 60s; !release && Clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        ex.reply(200, {}, "old");
    });
    FakeGateway fresh(FakeGateway::ok_handler("new"));
    auto server = start(slow.url("/v1"));
    ASSERT_TRUE(server);
    RawClient a(server->port()), b(server->port());
    a.send(request_head("GET", "/models", server->port()));
    ASSERT_TRUE(slow.wait_requests(1));
    point(*server, fresh.url("/v1"));
    EXPECT_EQ(b.request(request_head("GET", "/models", server->port())).body, "new");
    release = true;
    EXPECT_EQ(a.read().body, "old");
}

TEST_P(GatewaySchemes, StreamCutByTheGatewayEndsWithoutTheLastChunk) {
    FakeGateway gateway([](const SeenRequest&, Exchange& ex) {
        ex.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        ex.chunk("data: partial\n\n");
        ex.close_after = true;
    }, scheme());
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    ::testing::internal::CaptureStderr();
    RawClient client(server->port());
    RawResponse r = client.request(request_head("GET", "/responses", server->port()));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.chunked.chunks, (std::vector<std::string>{"data: partial\n\n"}));
    EXPECT_FALSE(r.chunked.complete);
    EXPECT_TRUE(client.closed());
    server.reset();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("proxy: upstream stream error mid-response: "), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_P(GatewaySchemes, ClientLeavingMidStreamEndsTheUpstreamTransfer) {
    std::promise<bool> upstream_closed;
    FakeGateway gateway([&](const SeenRequest&, Exchange& ex) {
        ex.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        ex.chunk("data: first\n\n");
        // Then silence: only the client's leaving can end this.
        upstream_closed.set_value(ex.peer_closed(10000ms));
        ex.close_after = true;
    }, scheme());
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    auto future = upstream_closed.get_future();
    {
        RawClient client(server->port());
        client.send(request_head("GET", "/responses", server->port()));
        ASSERT_TRUE(client.reader().fill());
        auto left = Clock::now();
        client.close();
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(future.get());
        EXPECT_LT(Clock::now() - left, 2s);
    }
}

TEST_F(ProxyTest, SlowReaderHoldsTheGatewayBackAndLosesNothing) {
    constexpr size_t kTotal = 48u << 20;
    auto byte_at = [](size_t i) { return char((i * 131) >> 8); };
    std::atomic<size_t> sent{0};
    FakeGateway gateway([&](const SeenRequest&, Exchange& ex) {
        ex.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
        std::string block(1 << 16, '\0');
        for (size_t off = 0; off < kTotal; off += block.size()) {
            for (size_t i = 0; i < block.size(); ++i) block[i] = byte_at(off + i);
            if (!ex.send(block)) return;
            sent += block.size();
        }
    });
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    RawClient client(server->port());
    RawResponse head = client.request(request_head("GET", "/big", server->port()), true);
    ASSERT_EQ(value_of(head.headers, "transfer-encoding"), "chunked");
    // While the client reads nothing, the gateway soon cannot send any more.
    size_t before = 0;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(50ms);
        if (sent.load() == before && before > 0) break;
        before = sent.load();
    }
    EXPECT_LT(sent.load(), kTotal / 2);
    // Then every byte arrives, in order; checked as it comes rather than kept.
    Reader& in = client.reader();
    size_t got = 0;
    for (;;) {
        auto size_line = in.line();
        ASSERT_TRUE(size_line);
        size_t n = std::strtoul(size_line->c_str(), nullptr, 16);
        if (n == 0) break;
        auto data = in.exactly(n);
        ASSERT_TRUE(data);
        for (size_t i = 0; i < n; i += 251) ASSERT_EQ((*data)[i], byte_at(got + i)) << got + i;
        got += n;
        ASSERT_EQ(in.exactly(2), "\r\n");
    }
    EXPECT_EQ(got, kTotal);
}

TEST_F(ProxyTest, FramesHeadNoContentOldClientsAndContinueRight) {
    FakeGateway gateway([](const SeenRequest& req, Exchange& ex) {
        if (req.target.ends_with("/empty")) {
            ex.send("HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n");
        } else if (req.method == "HEAD") {
            ex.send("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Type: text/plain\r\n\r\n");
        } else {
            ex.reply(200, {{"Content-Type", "text/plain"}}, "body:" + req.body);
        }
    });
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    const auto port = server->port();
    RawClient client(port);

    RawResponse head = client.request(request_head("HEAD", "/x", port), true);
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(value_of(head.headers, "transfer-encoding"));
    EXPECT_FALSE(value_of(head.headers, "content-length"));
    RawResponse empty = client.request(request_head("GET", "/empty", port));
    EXPECT_EQ(empty.status, 204);
    EXPECT_EQ(value_of(empty.headers, "x-a"), "1");
    EXPECT_FALSE(value_of(empty.headers, "transfer-encoding"));

    // Expect: 100-continue gets its interim answer before the body is sent.
    client.send("POST /v1/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    RawResponse interim = client.read();
    EXPECT_EQ(interim.status_line, "HTTP/1.1 100 Continue");
    RawResponse echoed = client.request("ping");
    EXPECT_EQ(echoed.status, 200);
    EXPECT_EQ(echoed.body, "body:ping");
    // Everything so far went over one client connection, in order.
    EXPECT_EQ(gateway.requests().size(), 3u);

    RawClient old(port);
    RawResponse r = old.request("GET /v1/x HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_FALSE(value_of(r.headers, "transfer-encoding"));
    EXPECT_EQ(r.body, "body:");  // read up to the close
    EXPECT_TRUE(old.reader().eof);
}

TEST_F(ProxyTest, LargeRequestBodyIsForwardedWhole) {
    FakeGateway gateway([](const SeenRequest& req, Exchange& ex) { ex.reply(200, {}, std::to_string(req.body.size())); });
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    std::string body(3u << 20, 'x');
    for (size_t i = 0; i < body.size(); i += 997) body[i] = char('a' + i % 26);
    RawClient client(server->port());
    RawResponse r = client.request(request_head("POST", "/files", server->port(),
                                                {{"Content-Length", std::to_string(body.size())}}) +
                                   body);
    EXPECT_EQ(r.body, std::to_string(body.size()));
    ASSERT_TRUE(gateway.wait_requests(1));
    EXPECT_EQ(gateway.requests().front().body, body);
    EXPECT_FALSE(value_of(gateway.requests().front().headers, "expect"));
}

TEST_F(ProxyTest, RedirectKeepsTheKeyOnlyOnTheSameHostAndPort) {
    FakeGateway other([](const SeenRequest&, Exchange& ex) { ex.reply(200, {}, "other"); });
    std::string other_url = other.url("/landed");
    FakeGateway gateway([&](const SeenRequest& req, Exchange& ex) {
        if (req.target == "/v1/away") {
            ex.reply(307, {{"Location", other_url}}, "");
        } else if (req.target == "/v1/here") {
            ex.reply(302, {{"Location", "/v1/landed"}}, "");
        } else if (req.target.starts_with("/v1/loop")) {
            ex.reply(302, {{"Location", "/v1/loop" + std::to_string(req.target.size())}}, "");
        } else {
            ex.reply(200, {}, "same");
        }
    });
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    RawClient client(server->port());

    EXPECT_EQ(client.request(request_head("GET", "/here", server->port())).body, "same");
    ASSERT_TRUE(gateway.wait_requests(2));
    EXPECT_EQ(value_of(gateway.requests()[1].headers, "authorization"), "Bearer " + std::string(kKey));

    RawResponse away = client.request(request_head("POST", "/away", server->port(), {{"Content-Length", "2"}}) + "{}");
    EXPECT_EQ(away.body, "other");
    ASSERT_TRUE(other.wait_requests(1));
    EXPECT_EQ(other.requests()[0].method, "POST");
    EXPECT_EQ(other.requests()[0].body, "{}");
    EXPECT_FALSE(value_of(other.requests()[0].headers, "authorization"));

    RawResponse loop = client.request(request_head("GET", "/loop", server->port()));
    EXPECT_EQ(loop.status, 502);
    EXPECT_TRUE(loop.body.starts_with("kestrune-switch proxy: upstream request failed. (detail: ")) << loop.body;
}

TEST_F(ProxyTest, AcceptFailureIsLoggedAndRetriedAfterAPause) {
    FakeGateway gateway;
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    // Found among this process's descriptors, the listener is shut down under the server's feet:
    // from then on every accept fails.
    int listener = listener_fd(server->port());
    ASSERT_GE(listener, 0);
    ::testing::internal::CaptureStderr();
    const auto broken = std::chrono::steady_clock::now();
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
    RawClient::try_connect(server->port());  // wakes an accept that is waiting
    EXPECT_TRUE(
        wait_until([] { return count_of(captured_stderr_so_far(), "proxy: accept failed: ") >= 2; }));
    server.reset();
    // The tries run until the server has stopped, however long a loaded machine takes to get
    // there: the bound is one try every 100 ms of that time, not a busy loop.
    const auto tried = std::chrono::steady_clock::now() - broken;
    std::string log = ::testing::internal::GetCapturedStderr();
    size_t failures = 0;
    for (size_t pos = 0; (pos = log.find("proxy: accept failed: ", pos)) != std::string::npos; ++pos) ++failures;
    EXPECT_GE(failures, 2u) << log;
    EXPECT_LE(failures, size_t(tried / 100ms) + 1)
        << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(tried).count() << " ms:\n" << log;
}

}  // namespace
}  // namespace velnor::proxy
