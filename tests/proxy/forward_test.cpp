/*
 * Checks, without opening a socket, what the proxy decides about a request before passing it on:
 * whether it asks for a websocket, which headers stay behind, which gateway URL it goes to and
 * whether it is refused, plus the shape of the proxy's own error reply. Each test feeds plain
 * values or a hand-built RequestHead to the functions under test and compares the results. The
 * tests share no state, so their order does not matter. Table rows carry a SCOPED_TRACE, so a
 * failure names its input.
 */
#include "proxy/forward.hpp"

#include <gtest/gtest.h>

namespace velnor::proxy {
namespace {

RequestHead head_with(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    RequestHead head;
    head.method(http::verb::get);
    head.target("/v1/responses");
    for (const auto& [name, value] : fields) head.insert(name, value);
    return head;
}

TEST(ProxyWebsocketCheck, NamesWebsocketInAnyCaseInTheFirstUpgradeHeaderOnly) {
    struct Case {
        std::vector<std::pair<std::string_view, std::string_view>> fields;
        bool expected;
    };
    // The word may sit anywhere in the value, as in "h2c, WEBSOCKET/13", and a tab before it is
    // fine. A DEL or non-ASCII byte makes the answer false even though "websocket" is there. With
    // two Upgrade fields only the first counts, so h2c followed by websocket is false.
    const Case cases[] = {
        {{{"Upgrade", "websocket"}}, true},
        {{{"upgrade", "WebSocket"}}, true},
        {{{"Upgrade", "h2c, WEBSOCKET/13"}}, true},
        {{{"Upgrade", "\twebsocket"}}, true},
        {{{"Upgrade", "h2c"}}, false},
        {{{"Upgrade", "web socket"}}, false},
        {{{"Upgrade", "websocket\x7f"}}, false},
        {{{"Upgrade", "websocket \xc3\xa9"}}, false},
        {{{"Upgrade", "h2c"}, {"Upgrade", "websocket"}}, false},
        {{{"Connection", "upgrade"}}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        RequestHead head;
        // insert keeps an earlier field of the same name, which the row with two Upgrade fields
        // depends on; set would replace it.
        for (const auto& [n, v] : c.fields) head.insert(n, v);
        // front() on an empty vector is undefined, hence the separate label for the row without
        // fields.
        SCOPED_TRACE(c.fields.empty() ? "none" : std::string(c.fields.front().second));
        EXPECT_EQ(wants_websocket(head), c.expected);
    }
}

TEST(ProxyHeaderLists, TwelveRequestAndNineConnectionNamesExactly) {
    const std::vector<std::string_view> managed = {"te",         "trailer",        "upgrade",
                                                   "connection", "keep-alive",     "content-length",
                                                   "transfer-encoding", "proxy-authenticate", "proxy-authorization"};
    for (auto name : managed) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(is_connection_managed(name));
        EXPECT_TRUE(skip_request_header(name));
    }
    // These three names, two of them repeated in capitals, are skipped on requests without being
    // connection-managed: nine plus three gives the twelve.
    for (auto name : {"host", "authorization", "accept-encoding", "Host", "Accept-Encoding"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(skip_request_header(name));
        EXPECT_FALSE(is_connection_managed(name));
    }
    EXPECT_TRUE(is_connection_managed("Transfer-Encoding"));
    // Near misses such as "te2", "x-host" and "authorizations" show that the whole name must
    // match, not a prefix or suffix.
    for (auto name : {"accept", "content-type", "x-host", "authorizations", "te2", "date", "cookie", "origin", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(skip_request_header(name));
        EXPECT_FALSE(is_connection_managed(name));
    }
}

TEST(ProxyTargetUrl, BaseLosesEveryTrailingSlashAndTargetKeepsItsBytes) {
    struct Case {
        std::string_view base, target, url;
    };
    const Case cases[] = {
        {"https://gw.example/v1", "/responses", "https://gw.example/v1/responses"},
        {"https://gw.example/v1///", "/responses?a=%2F&b=%20x", "https://gw.example/v1/responses?a=%2F&b=%20x"},
        {"https://gw.example/", "/v1/models", "https://gw.example/v1/models"},
        {"https://gw.example/v1", "/a/../b//c?q=%zz", "https://gw.example/v1/a/../b//c?q=%zz"},
        {"https://gw.example/v1", "http://other.example:8080/chat?x=1", "https://gw.example/v1/chat?x=1"},
        {"https://gw.example/v1", "http://other.example", "https://gw.example/v1/"},
        {"https://gw.example/v1", "http://other.example?x=1", "https://gw.example/v1/?x=1"},
        {"https://gw.example/v1", "other.example:443", "https://gw.example/v1/"},
        {"https://gw.example/v1", "*", "https://gw.example/v1/"},
        {"", "/v1/responses", "/v1/responses"},
        {"///", "/x", "/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.target));
        EXPECT_EQ(target_url(c.base, c.target), c.url);
    }
}

TEST(ProxyRefusal, OnlyTheProxysOwnHostAndNoBrowserHeaders) {
    struct Case {
        std::vector<std::pair<std::string_view, std::string_view>> fields;
        bool refused;
    };
    // Exactly one Host is required, so even two identical ones are refused. Origin and
    // Sec-Fetch-Site refuse by being present, whatever their value: "null" and the empty string
    // count too.
    const Case cases[] = {
        {{{"Host", "127.0.0.1:18737"}}, false},
        {{{"Host", "localhost:18737"}}, false},
        {{{"Host", "LocalHost:18737"}}, false},
        {{{"Host", "127.0.0.1"}}, true},
        {{{"Host", "127.0.0.1:18738"}}, true},
        {{{"Host", "evil.example:18737"}}, true},
        {{{"Host", "127.0.0.1:18737.evil.example"}}, true},
        {{{"Host", "[::1]:18737"}}, true},
        {{}, true},
        {{{"Host", "127.0.0.1:18737"}, {"Host", "127.0.0.1:18737"}}, true},
        {{{"Host", "127.0.0.1:18737"}, {"Origin", "https://evil.example"}}, true},
        {{{"Host", "127.0.0.1:18737"}, {"Origin", "null"}}, true},
        {{{"Host", "127.0.0.1:18737"}, {"Sec-Fetch-Site", "same-origin"}}, true},
        {{{"Host", "127.0.0.1:18737"}, {"sec-fetch-site", ""}}, true},
        {{{"Host", "127.0.0.1:18737"}, {"Sec-Fetch-Mode", "cors"}}, false},
    };
    for (const Case& c : cases) {
        RequestHead head;
        std::string trace;
        for (const auto& [n, v] : c.fields) {
            head.insert(n, v);
            trace += std::string(n) + ": " + std::string(v) + "; ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(refusal(head, 18737).has_value(), c.refused);
    }
    // The ports in the message come from the argument, 18737, not from the port 1 the client sent.
    EXPECT_EQ(refusal(head_with({{"Host", "localhost:1"}}), 18737),
              "request refused: Host must be 127.0.0.1:18737 or localhost:18737");
    EXPECT_EQ(refusal(head_with({{"Host", "127.0.0.1:18737"}, {"Origin", "x"}}), 18737),
              "request refused: requests from web pages are not served");
}

TEST(ProxyErrorResponse, PrefixesTheMessageAndAddsNoHeaders) {
    Response r = error_response(401, "no gateway API key set in Kestrune Switch");
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, "kestrune-switch proxy: no gateway API key set in Kestrune Switch");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_FALSE(r.stream.has_value());
}

}  // namespace
}  // namespace velnor::proxy
