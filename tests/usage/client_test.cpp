/*
 * Runs the usage client against loopback servers that answer, stall or stay silent. `fetch` asks
 * for a key's quota and `model_ids` for the model list, each with a base address, a key and a time
 * limit; `detect_vendor` boils a model list down to one vendor. Failures come back as a
 * `FetchError`, and the tests compare its `code()` text. The last two tests check the vendor rule
 * and the code texts without a server.
 */
#include "usage/client.hpp"

#include <gtest/gtest.h>

#include "support/loopback_http.hpp"

namespace velnor::usage {
namespace {

using namespace std::chrono_literals;
using secrets::Vendor;
using testing::LoopbackServer;
using testing::Reply;

// A complete quota object, pasted in as the envelope's `data`. The success case reads `name` and
// `total_used` back from it.
const std::string kData =
    R"({"name":"tok","total_granted":1000000,"total_used":250000,"total_available":750000,)"
    R"("unlimited_quota":false,"expires_at":86400})";

// The status is judged before the body: a 401 carrying valid data is still `invalid_api_key`, and
// a 503 whose body never ends is `server_error:503`, not a time-out. Only a 200 gets as far as the
// envelope, where `code` must be true and `data` present and not null.
TEST(UsageClient, MapsEveryAnswerToItsCode) {
    struct Case {
        const char* name;
        Reply reply;
        std::string code;  // empty: success
    };
    const std::vector<Case> cases = {
        {"401 with any body", Reply::json(401, R"({"code":true,"data":)" + kData + "}"), "invalid_api_key"},
        {"403", Reply::empty(403), "http_status:403"},
        {"404", Reply::empty(404), "endpoint_missing"},
        {"429", Reply::empty(429), "rate_limited"},
        {"500", Reply::empty(500), "server_error:500"},
        {"503 with a stalled body", Reply::stall_body(503, "{"), "server_error:503"},
        {"302 without a target", Reply::empty(302), "http_status:302"},
        {"an empty envelope", Reply::json(200, "{}"), "bad_response:gateway code=false: "},
        {"code false with data", Reply::json(200, R"({"code":false,"message":"quota gone","data":)" + kData + "}"),
         "bad_response:gateway code=false: quota gone"},
        {"code true without data", Reply::json(200, R"({"code":true,"message":"ok"})"),
         "bad_response:missing data field"},
        {"code true with null data", Reply::json(200, R"({"code":true,"data":null})"),
         "bad_response:missing data field"},
        {"not JSON", Reply::json(200, "<html>busy</html>"), "bad_response:decode: "},
        {"data lacking a required key", Reply::json(200, R"({"code":true,"data":{"name":"x"}})"),
         "bad_response:decode: missing field `total_granted`"},
        {"code of the wrong type", Reply::json(200, R"({"code":"yes"})"), "bad_response:decode: "},
        {"success", Reply::json(200, R"({"code":true,"message":"","data":)" + kData + "}"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer gateway([&](const auto&) { return c.reply; });
        auto r = fetch(gateway.url(), "sk-live", 3s);
        if (c.code.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().code();
            EXPECT_EQ(r->name, "tok");
            EXPECT_EQ(r->total_used, 250000);
        } else {
            ASSERT_FALSE(r.has_value());
            // `rfind(..., 0) == 0` tests for a prefix. That lets a case such as
            // `bad_response:decode: ` leave the JSON library's own message open.
            EXPECT_EQ(r.error().code().rfind(c.code, 0), 0u) << r.error().code();
        }
        // Checked for failures too: the request went to the right path with the key as bearer
        // token, whatever came back.
        const auto seen = gateway.requests().at(0);
        EXPECT_EQ(seen.target, "/api/usage/token/");
        EXPECT_EQ(seen.header("authorization"), "Bearer sk-live");
    }
}

// A time-out gets the same code before and after the head arrives, but only the earlier one is
// logged as a transport error.
TEST(UsageClient, TimeOutsAndTransportFailures) {
    // Sends the head and the start of a JSON text, then nothing, so the limit runs out while the
    // body is being read.
    LoopbackServer stalls([](const auto&) { return Reply::stall_body(200, R"({"code":tr)"); });
    ::testing::internal::CaptureStderr();
    auto in_body = fetch(stalls.url(), "k", 2s);  // time enough for the head to arrive
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // not a transport failure
    ASSERT_FALSE(in_body.has_value());
    EXPECT_EQ(in_body.error().code(), "timeout");

    // Sends no head at all, so a short limit is enough here.
    LoopbackServer silent([](const auto&) { return Reply::silent(); });
    ::testing::internal::CaptureStderr();
    auto before_head = fetch(silent.url(), "k", 300ms);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("usage: transport error: ", 0), 0u);
    ASSERT_FALSE(before_head.has_value());
    EXPECT_EQ(before_head.error().code(), "timeout");

    // An empty base and a port with no listener end the same way: one logged transport error and
    // `network_unreachable`.
    for (std::string base : {std::string(""), std::string("http://127.0.0.1:1")}) {
        SCOPED_TRACE(base);
        ::testing::internal::CaptureStderr();
        auto r = fetch(base, "k", 3s);
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.rfind("usage: transport error: ", 0), 0u) << log;
        EXPECT_EQ(log.back(), '\n');
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code(), "network_unreachable");
    }

    // A key that would break the request line never reaches the wire, and is no valid key.
    LoopbackServer gateway([](const auto&) { return Reply::empty(200); });
    ::testing::internal::CaptureStderr();
    // The server would answer 200 with an empty body, so `invalid_api_key` together with an empty
    // request list shows that the client refused the key itself.
    auto injected = fetch(gateway.url(), "sk\r\nX-Evil: 1", 3s);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("sk\r\n"), std::string::npos);
    ASSERT_FALSE(injected.has_value());
    EXPECT_EQ(injected.error().code(), "invalid_api_key");
    EXPECT_TRUE(gateway.requests().empty());
}

// Slashes at the end of the base are dropped before the fixed path is added: `/gw/` becomes `/gw`,
// then `/gw/api/usage/token/`, while `///` leaves nothing.
TEST(UsageClient, TrailingSlashesGoAndAPathStays) {
    LoopbackServer gateway([](const auto&) { return Reply::empty(404); });
    // Only the targets matter, so the results are discarded. The calls run one after another,
    // which keeps the recorded order equal to the order of the suffixes.
    for (std::string suffix : {"", "/", "///", "/gw", "/gw/"}) (void)fetch(gateway.url(suffix), "k", 3s);
    std::vector<std::string> targets;
    for (const auto& r : gateway.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/usage/token/", "/api/usage/token/", "/api/usage/token/",
                                                 "/gw/api/usage/token/", "/gw/api/usage/token/"}));
}

// Covers the model list and the vendor drawn from it, then the list's own failures.
TEST(UsageClient, ModelListAndVendor) {
    LoopbackServer gateway([](const testing::ReceivedRequest&) {
        return Reply::json(200, R"({"object":"list","data":[{"id":"Claude-Sonnet","owned_by":"x"},{"id":"claude-3"},)"
                                R"({"id":""},{"id":"claude-3"}]})");
    });
    auto ids = model_ids(gateway.url("/"), "k", 3s);
    ASSERT_TRUE(ids.has_value()) << ids.error().code();
    // Ids come back as sent: order, letter case, the empty id and the duplicate are all kept.
    EXPECT_EQ(*ids, (std::vector<std::string>{"Claude-Sonnet", "claude-3", "", "claude-3"}));
    EXPECT_EQ(gateway.requests().at(0).target, "/v1/models");
    auto vendor = detect_vendor(gateway.url(), "k", 3s);
    ASSERT_TRUE(vendor.has_value());
    // The empty id doesn't spoil the verdict, and the capital in `Claude-Sonnet` makes no
    // difference.
    EXPECT_EQ(*vendor, Vendor::Claude);

    struct Case {
        const char* body;
        const char* code;
    };
    // One entry without an `id` fails the whole list, even after a good one. A null `data` or `id`
    // is a decode error as well.
    for (const Case& c : {Case{R"({"data":[{"id":"gpt-5"},{"name":"no id"}]})", "bad_response:decode: missing field `id`"},
                          Case{R"({"data":null})", "bad_response:decode: "},
                          Case{R"({"data":[{"id":null}]})", "bad_response:decode: "}}) {
        SCOPED_TRACE(c.body);
        LoopbackServer bad([&](const auto&) { return Reply::json(200, c.body); });
        auto r = model_ids(bad.url(), "k", 3s);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code().rfind(c.code, 0), 0u) << r.error().code();
    }
    // A missing `data` is an empty list, unlike a null one. `fetch` is stricter and turns the same
    // `{}` into an error.
    LoopbackServer empty([](const auto&) { return Reply::json(200, "{}"); });
    EXPECT_EQ(model_ids(empty.url(), "k", 3s), std::vector<std::string>{});
    LoopbackServer refused([](const auto&) { return Reply::empty(401); });
    // A refusal while listing the models passes through with its code unchanged.
    EXPECT_EQ(detect_vendor(refused.url(), "k", 3s).error().code(), "invalid_api_key");
}

// Letter case is ignored and the ids must agree: Claude and GPT names together give no vendor.
// `chatgpt-4o` gives none either, so containing `gpt` is not enough, and neither does an empty
// list.
TEST(UsageVendor, FromModelIdentifiers) {
    struct Case {
        std::vector<std::string> ids;
        std::optional<Vendor> vendor;
    };
    for (const Case& c : {Case{{"ClAuDe-opus", "claude-haiku"}, Vendor::Claude},
                          Case{{"GPT-5", "o3-mini"}, Vendor::Codex},
                          Case{{"gpt-4o", "claude-3"}, std::nullopt},
                          Case{{"chatgpt-4o"}, std::nullopt},
                          Case{{"text-embedding"}, std::nullopt},
                          Case{{}, std::nullopt}}) {
        EXPECT_EQ(vendor_from_model_ids(c.ids), c.vendor) << ::testing::PrintToString(c.ids);
    }
}

// Pins the full texts, as the server tests above mostly compare prefixes. The kinds made with a
// status append it after a colon, as in `server_error:502`, and a bad response appends its detail.
TEST(UsageFetchError, CodeTexts) {
    using K = FetchError::Kind;
    EXPECT_EQ(FetchError::of(K::InvalidApiKey).code(), "invalid_api_key");
    EXPECT_EQ(FetchError::of(K::RateLimited).code(), "rate_limited");
    EXPECT_EQ(FetchError::with_status(K::ServerError, 502).code(), "server_error:502");
    EXPECT_EQ(FetchError::of(K::EndpointMissing).code(), "endpoint_missing");
    EXPECT_EQ(FetchError::with_status(K::HttpStatus, 418).code(), "http_status:418");
    EXPECT_EQ(FetchError::of(K::Timeout).code(), "timeout");
    EXPECT_EQ(FetchError::of(K::NetworkUnreachable).code(), "network_unreachable");
    EXPECT_EQ(FetchError::bad_response("x").code(), "bad_response:x");
}

}  // namespace
}  // namespace velnor::usage
