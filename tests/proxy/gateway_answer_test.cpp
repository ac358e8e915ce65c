// Whatever the gateway answers, the client gets one answer at once, the same however the bytes
// are split across reads, and the gateway connection is let go: heads that are not HTTP,
// statuses outside 100-599, lengths that disagree, bodies that break off; on a fresh connection,
// on a pooled one, through the environment's proxy, and while the request is still going out.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "proxy/fixture.hpp"
#include "support/temp.hpp"

namespace velnor::proxy {
namespace {

// Far beyond any answer, even on a loaded machine: a hang fails here, not at the suite's limit.
constexpr auto kPatience = 30000ms;
const std::string kFailed = "kestrune-switch proxy: upstream request failed. (detail: ";
const std::string kInvalid = kFailed + "the gateway's response head is not valid HTTP)";
constexpr std::size_t kHeadLimit = 64 * 1024;  // of a response head, its blank line included
const std::string kTooLarge = kFailed + "the gateway's response head is too large)";

// How the gateway hands its answer to the socket: whole, or in pieces of this many bytes, each
// given time to be read on its own.
using Split = std::size_t;
constexpr Split kWhole = 0;

bool send_split(Exchange& ex, std::string_view bytes, Split split) {
    if (split == kWhole) return ex.send(bytes);
    for (; !bytes.empty(); bytes.remove_prefix(std::min(split, bytes.size()))) {
        if (!ex.send(bytes.substr(0, split))) return false;  // the proxy may close before the end
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What the client got for one request.
struct Seen {
    bool answered = false;  // a whole head came
    int status = 0;
    std::string body;
    bool whole = false;         // the body came to its end
    bool carries_on = false;    // the client's connection served the next request, or was closed after a cut body
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << (s.answered ? "" : "no answer, ") << s.status << " \"" << s.body << "\""
               << (s.whole ? " whole" : " cut") << (s.carries_on ? "" : ", connection not carried on");
}

// A reply of the proxy's own after a failure: the client's connection stays for the next request.
Seen own_reply(int status, const std::string& body) {
    return Seen{true, status, body, true, true};
}

// A body the gateway broke off: what came of it, then the client's connection closes.
Seen cut_body(const std::string& came) {
    return Seen{true, 200, came, false, true};
}

Seen ask(std::uint16_t port, const std::string& target) {
    Seen seen;
    RawClient client(port);
    client.send(request_head("GET", target, port));
    if (!wait_readable(client.fd(), kPatience)) return seen;
    RawResponse r = client.read();
    const bool chunked = value_of(r.headers, "transfer-encoding").has_value();
    seen = {r.ok, r.status, r.body, !chunked || r.chunked.complete};
    if (!seen.whole) {
        seen.carries_on = client.closed(kPatience);
    } else {
        client.send(request_head("GET", "/fine", port));
        seen.carries_on = wait_readable(client.fd(), kPatience) && client.read().body == "fine";
    }
    return seen;
}

struct Case {
    std::string answer;  // what the gateway sends, then it waits for the proxy to close
    Seen seen;
};

// Answers that must never leave a request hanging, keyed by the path that asks for them.
std::map<std::string, Case> malformed_answers() {
    const Seen invalid = own_reply(502, kInvalid);
    return {
        {"/status-000", {"HTTP/1.1 000 X\r\n\r\n", invalid}},
        {"/status-099", {"HTTP/1.1 099 X\r\nContent-Length: 2\r\n\r\nok", invalid}},
        {"/status-600", {"HTTP/1.1 600 X\r\nContent-Length: 2\r\n\r\nok", invalid}},
        {"/status-999", {"HTTP/1.1 999 X\r\nContent-Length: 0\r\n\r\n", invalid}},
        {"/status-000-after-interim", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 000 X\r\n\r\n", invalid}},
        {"/switching-protocols-unasked", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n", invalid}},
        {"/status-four-digits", {"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok", invalid}},
        // Nothing follows: the line alone already says it is no status line.
        {"/status-without-space-alone", {"HTTP/1.1 200\r\n", invalid}},
        {"/status-without-space", {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", invalid}},
        {"/not-http-alone", {"SSH-2.0-OpenSSH_9.2\r\n", invalid}},
        {"/version-2", {"HTTP/2 200\r\n\r\n", invalid}},
        {"/bare-line-feeds", {"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", invalid}},
        {"/bad-field-then-silence", {"HTTP/1.1 200 OK\r\nBad Name: x\r\n", invalid}},
        {"/lengths-differ", {"HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello", invalid}},
        {"/lengths-differ-across-fields", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5, 6\r\n\r\nhello", invalid}},
        {"/length-list-with-a-gap", {"HTTP/1.1 200 OK\r\nContent-Length: 5,\r\n\r\nhello", invalid}},
        {"/length-negative", {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", invalid}},
        {"/chunk-size-not-hex", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\n", cut_body("ok")}},
        {"/chunk-too-long", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXYZ\r\n", cut_body("ok")}},
    };
}

// Plays the gateway, or the proxy the environment names: the answer is chosen by the path's end,
// sent in the pieces of the round under way, and the gateway notes whether the proxy then closes.
class Answers {
public:
    explicit Answers(const std::map<std::string, Case>& cases) : cases_(cases) {}

    void begin(Split split) {
        std::lock_guard lock(mutex_);
        split_ = split;
    }
    // Whether the proxy closed the connection that carried the answer, once the gateway knows.
    std::future<bool> released(Split split, const std::string& path) {
        std::lock_guard lock(mutex_);
        return released_[{split, path}].get_future();
    }
    FakeGateway::Handler handler() {
        return [this](const SeenRequest& req, Exchange& ex) {
            std::string path = req.target.substr(std::min(req.target.rfind('/'), req.target.size()));
            auto it = cases_.find(path);
            if (it == cases_.end()) return void(ex.reply(200, {}, "fine"));
            Split split;
            {
                std::lock_guard lock(mutex_);
                split = split_;
            }
            send_split(ex, it->second.answer, split);
            bool closed = ex.peer_closed(kPatience);
            ex.close_after = true;
            std::lock_guard lock(mutex_);
            if (told_.insert({split, path}).second) released_[{split, path}].set_value(closed);
        };
    }

private:
    using Key = std::pair<Split, std::string>;
    const std::map<std::string, Case>& cases_;
    std::mutex mutex_;
    Split split_ = kWhole;
    std::map<Key, std::promise<bool>> released_;
    std::set<Key> told_;
};

void expect_released(Answers& answers, Split split, const std::string& path) {
    auto closed = answers.released(split, path);
    EXPECT_TRUE(closed.wait_for(kPatience) == std::future_status::ready && closed.get())
        << "the gateway connection is still held";
}

// Every answer sent whole and then a byte at a time, all at once on client connections of their
// own: each gets the same, and each gateway connection is closed.
void expect_each_answered_alike(std::uint16_t port, Answers& answers, const std::map<std::string, Case>& cases) {
    for (Split split : {kWhole, Split(1)}) {
        SCOPED_TRACE(split == kWhole ? "whole" : "a byte at a time");
        answers.begin(split);
        std::map<std::string, std::future<Seen>> asked;
        for (const auto& [path, c] : cases) asked.emplace(path, std::async(std::launch::async, ask, port, path));
        for (auto& [path, seen] : asked) {
            SCOPED_TRACE(path);
            EXPECT_EQ(seen.get(), cases.at(path).seen);
            expect_released(answers, split, path);
        }
    }
}

TEST_P(GatewaySchemes, MalformedAnswerGetsOneAnswerHoweverItIsSplitAndLetsTheConnectionGo) {
    const auto cases = malformed_answers();
    Answers answers(cases);
    FakeGateway gateway(answers.handler(), scheme());
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    expect_each_answered_alike(server->port(), answers, cases);
}

// libcurl carries the request when the environment names a proxy; the fake gateway plays it.
TEST_F(ProxyTest, MalformedAnswerThroughTheEnvironmentsProxyIsAnsweredAlike) {
    const auto cases = malformed_answers();
    Answers answers(cases);
    FakeGateway relay(answers.handler());
    ScopedEnv proxy("http_proxy", relay.url());
    ScopedEnv excluded("no_proxy", std::nullopt), upper("NO_PROXY", std::nullopt);
    auto server = start("http://gateway.invalid/v1");
    ASSERT_TRUE(server);
    expect_each_answered_alike(server->port(), answers, cases);
}

// The malformed answer comes on a gateway connection that carried an answer before.
TEST_P(GatewaySchemes, MalformedAnswerOnAPooledConnectionIsAnsweredAlike) {
    const auto cases = malformed_answers();
    Answers answers(cases);
    FakeGateway gateway(answers.handler(), scheme());
    ServerOptions options;
    options.threads = 1;  // one pool of gateway connections
    auto server = start(gateway.url("/v1"), options);
    ASSERT_TRUE(server);
    for (Split split : {kWhole, Split(1)}) {
        SCOPED_TRACE(split == kWhole ? "whole" : "a byte at a time");
        answers.begin(split);
        for (const auto& [path, c] : cases) {
            SCOPED_TRACE(path);
            ASSERT_EQ(ask(server->port(), "/warm"), own_reply(200, "fine"));
            const int before = gateway.connections();
            EXPECT_EQ(ask(server->port(), path), c.seen);
            // After a failure the next request needs a fresh connection; a cut body ends the client's.
            EXPECT_EQ(gateway.connections(), before + (c.seen.whole ? 1 : 0)) << "not asked on the pooled connection";
            expect_released(answers, split, path);
        }
    }
}

// A list of one length, in one field or several, is that length: RFC 9110 lets a recipient take it
// so, and nothing about the body is in doubt. Lengths that differ are refused (above).
TEST_P(GatewaySchemes, RepeatedEqualLengthsAreTheLength) {
    const std::map<std::string, Case> cases = {
        {"/list", {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello", own_reply(200, "hello")}},
        {"/list-of-three", {"HTTP/1.1 200 OK\r\nContent-Length: 5,5 ,  5\r\n\r\nhello", own_reply(200, "hello")}},
        {"/two-fields", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5, 5\r\n\r\nhello", own_reply(200, "hello")}},
    };
    FakeGateway gateway([&](const SeenRequest& req, Exchange& ex) {
        std::string path = req.target.substr(3);
        auto it = cases.find(path);
        if (it == cases.end()) return void(ex.reply(200, {}, "fine"));
        ex.send(it->second.answer);  // and the connection stays for the next request
    }, scheme());
    ServerOptions options;
    options.threads = 1;
    auto server = start(gateway.url("/v1"), options);
    ASSERT_TRUE(server);
    ASSERT_EQ(ask(server->port(), "/warm"), own_reply(200, "fine"));
    for (const auto& [path, c] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ask(server->port(), path), c.seen);
    }
    EXPECT_EQ(gateway.connections(), 1) << "every answer kept the connection";
}

// A status line without its reason from a gateway that keeps its connections: the same refusal
// every time, on a fresh gateway connection and on a pooled one alike.
TEST_F(ProxyTest, StatusLineWithoutReasonIsRefusedEveryTime) {
    constexpr int kTries = 100;
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        std::atomic<Split> split{kWhole};
        FakeGateway gateway([&](const SeenRequest& req, Exchange& ex) {
            if (!req.target.ends_with("/no-reason")) return void(ex.reply(200, {}, "fine"));
            send_split(ex, "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", split);  // and the connection stays open
        }, route.scheme);
        ScopedEnv proxy("http_proxy", route.through_proxy ? std::optional(gateway.url()) : std::nullopt);
        ScopedEnv excluded("no_proxy", std::nullopt), upper("NO_PROXY", std::nullopt);
        auto server = start(route.through_proxy ? "http://gateway.invalid/v1" : gateway.url("/v1"));
        ASSERT_TRUE(server);
        for (Split how : {kWhole, Split(1)}) {
            split = how;
            std::vector<std::future<int>> tries;
            for (int t = 0; t < 4; ++t)
                tries.push_back(std::async(std::launch::async, [&] {
                    int wrong = 0;
                    for (int i = 0; i < kTries / 4; ++i) wrong += ask(server->port(), "/no-reason") != own_reply(502, kInvalid);
                    return wrong;
                }));
            for (auto& t : tries) EXPECT_EQ(t.get(), 0) << (how == kWhole ? "whole" : "a byte at a time");
        }
    }
}

// The head limit holds for the head as a whole, however it comes: a head of the limit passes, one
// byte more is refused, sent whole and in small pieces.
TEST_P(GatewaySchemes, HeadLimitIsTheSameHoweverTheHeadIsSplit) {
    auto head_of = [](std::size_t size, std::size_t lines) {
        const std::string start = "HTTP/1.1 200 OK\r\n", end = "Content-Length: 2\r\n\r\n";
        std::string fill;
        const std::size_t room = size - start.size() - end.size();
        for (std::size_t i = 0; i < lines; ++i) {
            std::string name = "X-" + std::to_string(i) + ": ";
            std::size_t len = (room - fill.size()) / (lines - i);
            fill += name + std::string(len - name.size() - 2, 'a') + "\r\n";
        }
        return start + fill + end;
    };
    const std::map<std::string, Case> cases = {
        {"/limit-in-one-line", {head_of(kHeadLimit, 1) + "ok", own_reply(200, "ok")}},
        {"/limit-in-many-lines", {head_of(kHeadLimit, 700) + "ok", own_reply(200, "ok")}},
        {"/one-more-in-one-line", {head_of(kHeadLimit + 1, 1) + "ok", own_reply(502, kTooLarge)}},
        {"/one-more-in-many-lines", {head_of(kHeadLimit + 1, 700) + "ok", own_reply(502, kTooLarge)}},
    };
    for (const auto& [path, c] : cases) ASSERT_EQ(c.answer.size(), (path.starts_with("/limit") ? kHeadLimit : kHeadLimit + 1) + 2);
    Answers answers(cases);
    FakeGateway gateway(answers.handler(), scheme());
    auto server = start(gateway.url("/v1"));
    ASSERT_TRUE(server);
    for (Split split : {kWhole, Split(997)}) {
        SCOPED_TRACE(split == kWhole ? "whole" : "in pieces");
        answers.begin(split);
        std::map<std::string, std::future<Seen>> asked;
        for (const auto& [path, c] : cases) asked.emplace(path, std::async(std::launch::async, ask, server->port(), path));
        for (auto& [path, seen] : asked) {
            SCOPED_TRACE(path);
            EXPECT_EQ(seen.get(), cases.at(path).seen);
            if (cases.at(path).seen.status == 502) expect_released(answers, split, path);
        }
    }
}

// A gateway that answers from the request's head and never reads its body: whatever it answers,
// the client has it at once, and the connection, which cannot carry another request, is closed.
TEST_F(ProxyTest, AnswerWhileTheRequestIsStillGoingOutEndsItAndClosesTheConnection) {
    struct Early {
        std::string answer;
        Seen seen;
    };
    const std::vector<Early> cases = {
        {"HTTP/1.1 000 X\r\n\r\n", own_reply(502, kInvalid)},
        {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", own_reply(502, kInvalid)},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello", own_reply(502, kInvalid)},
        {"HTTP/1.1 413 Too Large\r\nContent-Length: 8\r\n\r\ntoo much", own_reply(413, "too much")},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\n", cut_body("ok")},
    };
    for (const Early& c : cases) {
        SCOPED_TRACE(c.answer);
        Socket listener = listen_on(0);
        std::promise<bool> released;
        std::thread gateway([&] {
            if (!wait_readable(listener.fd(), kPatience)) return released.set_value(false);
            Socket conn(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            Reader in(conn.fd());
            while (in.buffer.find("\r\n\r\n") == std::string::npos && in.fill(kPatience)) {
            }
            send_all(conn.fd(), c.answer);
            // Never reads the body: the proxy's write stalls once the socket buffers are full.
            pollfd p{conn.fd(), POLLRDHUP, 0};
            released.set_value(::poll(&p, 1, int(kPatience.count())) > 0);
        });
        auto server = start("http://127.0.0.1:" + std::to_string(port_of(listener)) + "/v1");
        ASSERT_TRUE(server);
        const std::string body(16 << 20, 'b');
        RawClient client(server->port());
        client.send(request_head("POST", "/early", server->port(), {{"Content-Length", std::to_string(body.size())}}) + body);
        Seen seen;
        if (wait_readable(client.fd(), kPatience)) {
            RawResponse r = client.read();
            const bool chunked = value_of(r.headers, "transfer-encoding").has_value();
            seen = {r.ok, r.status, r.body, !chunked || r.chunked.complete};
            seen.carries_on = seen.whole || client.closed(kPatience);  // the next request would find no gateway
        }
        EXPECT_EQ(seen, c.seen);
        auto closed = released.get_future();
        EXPECT_TRUE(closed.get()) << "the gateway connection is still held";
        gateway.join();
    }
}

}  // namespace
}  // namespace velnor::proxy
