/*
 * Runs the HTTP client against small servers on the loopback interface, each given a function that
 * produces its reply. A test builds a client with a time-out, sends a request, then compares both
 * the outcome and what the server recorded. Failure has two shapes: before the response head, send
 * returns an error; after it, send returns a response whose body_failure is set. The Multi tests
 * run several exchanges from one object through repeated calls to wait.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include "support/loopback_http.hpp"

namespace velnor::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::Reply;

// EXPECT is used because the ASSERT macros return without a value, which a function returning a
// Client cannot do.
Client client_with(std::chrono::milliseconds timeout) {
    auto client = Client::build(timeout);
    EXPECT_TRUE(client.has_value());
    return *client;
}

// Fields other than the address keep their defaults, so each test sets just what it is about.
Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

TEST(HttpClient, ReadsStatusHeadersAndBody) {
    LoopbackServer server([](const auto&) {
        Reply r = Reply::json(200, R"({"a":1})");
        // The blanks around the value must be gone when the header is read back, while the quotes
        // belong to the value and stay. The lookup below uses another letter case on purpose.
        r.headers.emplace_back("ETag", "  \"v1\"  ");
        return r;
    });
    auto out = client_with(5s).send(get(server.url("/x?y=1")));
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->body, R"({"a":1})");
    EXPECT_EQ(out->header("etag"), "\"v1\"");
    EXPECT_FALSE(out->body_failure);
    EXPECT_EQ(server.requests().at(0).target, "/x?y=1");
}

TEST(HttpClient, FollowsRedirectsAndKeepsTheKeyFromAnotherHost) {
    // Declared before origin because origin's reply function refers to it; destruction in reverse
    // order then ends origin first.
    LoopbackServer target([](const auto&) { return Reply::json(200, "moved here"); });
    LoopbackServer origin([&](const auto&) {
        Reply r = Reply::empty(302);
        r.headers.emplace_back("Location", target.url("/there"));
        return r;
    });
    Request request = get(origin.url("/here"));
    request.bearer = "sk-secret";
    auto out = client_with(5s).send(request);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->body, "moved here");
    // The first server must get the key, or its absence at the second would prove nothing.
    EXPECT_EQ(origin.requests().at(0).header("authorization"), "Bearer sk-secret");
    EXPECT_EQ(target.requests().at(0).header("authorization"), std::nullopt);
}

TEST(HttpClient, EndsAtTheHeadOfAnUnsuccessfulStatus) {
    // The body never comes; a client that waited for it would run into its time-out.
    LoopbackServer server([](const auto&) { return Reply::stall_body(500, "partial"); });
    auto started = std::chrono::steady_clock::now();
    // The time-out of 60 s is twice the bound checked below, so a slow machine still passes while
    // a client that waits for the body cannot.
    auto out = client_with(60s).send(get(server.url()));
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->status, 500);
    EXPECT_EQ(out->body, "");
    EXPECT_FALSE(out->body_failure);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(HttpClient, TellsTimeOutsApartFromOtherFailures) {
    LoopbackServer silent([](const auto&) { return Reply::silent(); });
    // No head arrives here, so the whole send fails and there is no status to report.
    auto before_head = client_with(200ms).send(get(silent.url()));
    ASSERT_FALSE(before_head.has_value());
    EXPECT_TRUE(before_head.error().timed_out) << before_head.error().message;

    LoopbackServer stalling([](const auto&) { return Reply::stall_body(200, "{\"par"); });
    auto in_body = client_with(2s).send(get(stalling.url()));  // time enough for the head
    ASSERT_TRUE(in_body.has_value()) << in_body.error().message;
    EXPECT_EQ(in_body->status, 200);
    // The head did arrive, so the status stands and the time-out is reported beside it.
    ASSERT_TRUE(in_body->body_failure);
    EXPECT_TRUE(in_body->body_failure->timed_out);

    // The head promises 50 bytes, but the connection closes after the 5 of "short". That is a
    // failed body, yet not a time-out.
    LoopbackServer cut([](const auto&) {
        return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\nshort");
    });
    auto cut_short = client_with(5s).send(get(cut.url()));
    ASSERT_TRUE(cut_short.has_value());
    ASSERT_TRUE(cut_short->body_failure);
    EXPECT_FALSE(cut_short->body_failure->timed_out);

    // The address is copied out of the block because the server ends with it; connecting
    // afterwards finds no listener on that port.
    std::string refused_url;
    {
        LoopbackServer gone([](const auto&) { return Reply::empty(200); });
        refused_url = gone.url();
    }
    Request request = get(refused_url);
    request.bearer = "sk-secret";
    auto refused = client_with(5s).send(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().timed_out);
    // Failure messages may end up in logs or on screen, so the key must not appear in them.
    EXPECT_EQ(refused.error().message.find("sk-secret"), std::string::npos);

    auto no_address = client_with(5s).send(get("not a url"));
    ASSERT_FALSE(no_address.has_value());
    EXPECT_FALSE(no_address.error().timed_out);
}

TEST(HttpClient, StreamsAndCapsTheBody) {
    // With 1000 bytes, a cap of 1000 fits and 999 does not: the cap itself is still allowed.
    const std::string body(1000, 'b');
    // With a length announced, and delimited by the end of the connection.
    LoopbackServer sized([&](const auto&) { return Reply{200, {}, body, Reply::Mode::Normal}; });
    LoopbackServer unsized(
        [&](const auto&) { return Reply::raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body); });
    struct Case {
        const char* name;
        const LoopbackServer& server;
        std::uint64_t cap;
        bool fits;
    };
    const Case cases[] = {{"announced, fits", sized, 1000, true},
                          {"announced, too long", sized, 999, false},
                          {"unannounced, fits", unsized, 1000, true},
                          {"unannounced, too long", unsized, 999, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string streamed;
        Request request = get(c.server.url());
        request.max_body = c.cap;
        // The comma expression appends the piece and then returns true, which asks for more.
        // streamed is captured by reference and so has to outlive the send.
        request.on_body = [&](std::string_view piece) { return streamed.append(piece), true; };
        auto out = client_with(5s).send(request);
        // A body that is too long may be refused from its announced length or while it arrives, so
        // the failure is taken from whichever place holds it.
        std::optional<Failure> failure = out ? out->body_failure : out.error();
        if (c.fits) {
            // The streamed part of the macro is evaluated only when the check fails, and then
            // failure holds a value, so the dereference is valid.
            EXPECT_FALSE(failure) << failure->message;
            EXPECT_EQ(streamed, body);
            // Pieces handed to on_body are not also collected in the response.
            EXPECT_EQ(out->body, "");
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->message, "the response body is larger than 999 bytes");
        }
    }

    Request refusing = get(sized.url());
    // Returning false stops the transfer. The status has already been received, so this too is a
    // body failure and not a failed send.
    refusing.on_body = [](std::string_view) { return false; };
    auto out = client_with(5s).send(refusing);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->body_failure);
    EXPECT_EQ(out->body_failure->message, "the response body was refused");
}

TEST(HttpClient, HttpsOnlyRefusesPlainHttp) {
    LoopbackServer server([](const auto&) { return Reply::empty(200); });
    Request request = get(server.url());
    request.https_only = true;
    EXPECT_FALSE(client_with(5s).send(request).has_value());
    // An empty request list shows that the refusal came before anything was sent, not after a
    // reply.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, SendsHeaderValuesExactly) {
    LoopbackServer server([](const auto&) { return Reply::empty(200); });
    Request request = get(server.url());
    request.headers = {{"X-Padded", "  both ends  "}, {"X-Blank", "   "}};
    request.bearer = "sk-key";
    ASSERT_TRUE(client_with(5s).send(request).has_value());
    const auto seen = server.requests().at(0);
    // Optionals keep a header that never arrived distinct from one that arrived empty.
    std::optional<std::string> padded, blank;
    // The raw list is walked because it keeps the blank after the colon and those around the
    // value, which this test has to see.
    for (const auto& [name, value] : seen.headers) {
        if (name == "X-Padded") padded = value;
        if (name == "X-Blank") blank = value;
    }
    EXPECT_EQ(padded, "   both ends  ");  // ": " then the value as given
    EXPECT_EQ(blank, "");                 // present, with the empty value HTTP makes of blanks
    EXPECT_EQ(seen.header("authorization"), "Bearer sk-key");
}

TEST(HttpClient, RefusesHeaderValuesThatCouldSplitTheRequest) {
    LoopbackServer server([](const auto&) { return Reply::empty(200); });
    // The NUL string needs its length of 8 given, since a conversion from the literal alone would
    // stop after "nul".
    for (const std::string& bad :
         std::vector<std::string>{"a\r\nX-Injected: 1", std::string("nul\0byte", 8), "del\x7f"}) {
        Request request = get(server.url());
        request.bearer = bad;
        auto out = client_with(5s).send(request);
        ASSERT_FALSE(out.has_value());
        EXPECT_FALSE(out.error().timed_out);
        // The message names the header but not its value, which here is the key.
        EXPECT_EQ(out.error().message, "invalid value for header `authorization`");
    }
    EXPECT_TRUE(server.requests().empty());
    // Tabs and bytes above 0x7F, such as the two of a UTF-8 letter, are accepted; the refusal
    // covers control characters, not everything outside printable ASCII.
    EXPECT_TRUE(is_header_value("tab\tand \xC3\xA9 are fine"));
}

TEST(HttpClient, PostsWithAndWithoutABody) {
    LoopbackServer server([](const auto&) { return Reply::json(200, "{}"); });
    Request empty;
    empty.method = "POST";
    empty.url = server.url("/start");
    ASSERT_TRUE(client_with(5s).send(empty).has_value());
    // Copying the first request keeps the method and address the same, so the two differ only in
    // body and content type.
    Request json = empty;
    json.body = R"({"k":"v"})";
    json.headers = {{"Content-Type", "application/json"}};
    ASSERT_TRUE(client_with(5s).send(json).has_value());

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    // A POST without a body still states a length of 0, so the server need not guess whether one
    // follows.
    EXPECT_EQ(seen[0].header("content-length"), "0");
    EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
    EXPECT_EQ(seen[1].body, R"({"k":"v"})");
    EXPECT_EQ(seen[1].header("content-type"), "application/json");
}

TEST(HttpMulti, RunsExchangesSideBySideAndAbandonsOne) {
    LoopbackServer slow([](const auto&) { return Reply::silent(); });
    LoopbackServer quick([](const auto&) { return Reply::json(200, "quick"); });
    Client client = client_with(30s);  // the held exchange must not end on its own before it is abandoned
    Multi multi(client);
    // The loop below waits in slices of 10 ms until the slow server has this request. Only then is
    // the second started, which ensures that both are open together. No slice may report a
    // finished exchange.
    Multi::Id held = multi.start(get(slow.url()));
    while (slow.requests().empty()) ASSERT_TRUE(multi.wait(std::chrono::steady_clock::now() + 10ms).empty());
    Multi::Id answered = multi.start(get(quick.url()));
    // wait may return nothing at its deadline, so it is called again until something is done.
    std::vector<Multi::Done> done;
    while (done.empty()) done = multi.wait(std::chrono::steady_clock::now() + 5s);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].id, answered);
    // The answered exchange has already been handed out by wait, so dropping this one must leave
    // nothing running. The server then confirms that its connection was really closed.
    multi.abandon(held);
    EXPECT_TRUE(multi.idle());
    EXPECT_TRUE(slow.wait_for_abandoned(1));
}

TEST(HttpMulti, WaitReturnsAtItsDeadline) {
    LoopbackServer slow([](const auto&) { return Reply::silent(); });
    Client client = client_with(5s);
    Multi multi(client);
    multi.start(get(slow.url()));
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(multi.wait(started + 100ms).empty());
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 100ms);
    // Staying under the client's own 5 s time-out shows that the deadline ended the wait.
    EXPECT_LT(waited, 5s);
}

TEST(HttpUrls, KeysStayOnPrivateChannels) {
    struct Case {
        const char* url;
        bool private_channel;
    };
    // Any https address counts as private, whatever the scheme's letter case. Plain http does only
    // for loopback: 127.x.x.x, localhost and ::1. The host has to be compared whole, because
    // 127.0.0.1.example.com merely begins like a loopback address.
    for (const Case& c : {Case{"https://api.example.com/x", true}, Case{"HTTPS://api.example.com", true},
                          Case{"http://127.0.0.1:8080/x", true}, Case{"http://127.9.9.9/", true},
                          Case{"http://localhost:1/", true}, Case{"http://[::1]:9/", true},
                          Case{"http://api.example.com/x", false}, Case{"http://128.0.0.1/", false},
                          Case{"http://127.0.0.1.example.com/", false}, Case{"ftp://127.0.0.1/", false},
                          Case{"not a url", false}, Case{"", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(keeps_credentials_private(c.url), c.private_channel);
    }
}

TEST(HttpStatus, StandardReasonPhrases) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    // A code without a standard phrase still gives a readable text with its number.
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace velnor::platform::http
