/*
 * Checks the way from a usage record to what the user is shown. to_summary turns raw amounts into
 * dollars and zero times into absent ones, and merge_summaries joins the vendors' summaries and
 * sorts their plans. vendor_figures chooses between the cache and the gateway, played here by
 * loopback servers, and usage_fetch merges its results into the command's answer. Within a test
 * the cache directory and the servers' request logs carry over from one step to the next, so the
 * order of the steps matters.
 */
#include "usage/summary.hpp"

#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/temp.hpp"
#include "usage/figures.hpp"

namespace velnor::usage {
namespace {

using namespace std::chrono_literals;
using secrets::Vendor;
using testing::LoopbackServer;
using testing::Reply;
using testing::TempDir;

SubscriptionInfo plan(std::int64_t id, std::int64_t end_time) {
    SubscriptionInfo p;
    p.plan_id = id;
    p.plan_name = "plan " + std::to_string(id);
    p.end_time = end_time;
    return p;
}

// An empty end stands for a plan without an end time, which the merge sorts behind the dated ones.
PlanSummary plan_ending(std::int64_t id, std::optional<std::int64_t> end) {
    PlanSummary p;
    p.plan_id = id;
    p.end_at = end;
    return p;
}

// Reduces a summary to its plan order, so that the tests can compare order without spelling out
// whole plans.
std::vector<std::int64_t> plan_ids(const UsageSummary& s) {
    std::vector<std::int64_t> ids;
    for (const auto& p : s.plans) ids.push_back(p.plan_id);
    return ids;
}

TEST(UsageSummaries, DollarsAndOptionalTimes) {
    TokenUsageData d;
    d.name = "tok";
    // 500000 units make one dollar: 250000 becomes 0.5, 1000000 becomes 2.0 and 1234567 becomes
    // 2.469134. Negative amounts convert in the same way.
    d.total_used = 250000;
    d.total_granted = 1000000;
    d.expires_at = 86400;
    UsageSummary s = to_summary(d);
    EXPECT_EQ(s.token_name, "tok");
    EXPECT_EQ(s.total_used_usd, 0.5);
    EXPECT_EQ(s.total_granted_usd, 2.0);
    EXPECT_EQ(s.expires_at, 86400);
    EXPECT_EQ(to_dollars(1234567), 2.469134);
    EXPECT_EQ(to_dollars(-250000), -0.5);
    // Zero and negative times mean that no time is set; 1 is the smallest value that counts as
    // one.
    for (std::int64_t none : {std::int64_t(0), std::int64_t(-1), INT64_MIN}) EXPECT_EQ(optional_time(none), std::nullopt);
    EXPECT_EQ(optional_time(1), 1);

    EXPECT_EQ(to_json(s).dump(),
              R"({"token_name":"tok","total_used_usd":0.5,"total_granted_usd":2.0,"unlimited_quota":false,)"
              R"("expires_at":86400,"plans":[]})");
}

TEST(UsageSummaries, PlansCapsAndCredits) {
    SubscriptionInfo p = plan(3, 0);
    p.amount_used = 500000;
    p.amount_total = 1234567;
    p.next_reset_time = -1;
    // A cap that is present with zero amounts must show as 0.0 dollars, unlike a missing cap,
    // which leaves today's figures empty as in the uncapped plan below. Its reset time of 0 still
    // becomes no time.
    p.daily_cap = DailyCapInfo{0, 0, 0};
    p.model_credits = {{"b-model", {1, 0, 1, "", 0, 9}}, {"a-model", {2, 1, 1, "", 5, 0}}, {"A-model", {3, 3, 0, "", 0, 0}}};
    PlanSummary s = plan_summary(p);
    EXPECT_EQ(s.period_used_usd, 1.0);
    EXPECT_EQ(s.period_total_usd, 2.469134);
    EXPECT_EQ(s.next_reset_at, std::nullopt);
    EXPECT_EQ(s.end_at, std::nullopt);
    EXPECT_EQ(s.today_used_usd, 0.0);
    EXPECT_EQ(s.today_total_usd, 0.0);
    EXPECT_EQ(s.today_reset_at, std::nullopt);
    std::vector<std::string> keys;
    for (const auto& c : s.credits) keys.push_back(c.model_key);
    // Credits are ordered by the bytes of their key, which puts upper case first: A-model, then
    // a-model, then b-model.
    EXPECT_EQ(keys, (std::vector<std::string>{"A-model", "a-model", "b-model"}));
    // The reset time 5 is kept while the expiry of 0 becomes empty, so the two times are converted
    // independently.
    EXPECT_EQ(s.credits[1], (CreditSummary{"a-model", 2, 1, 1, 5, std::nullopt}));
    EXPECT_EQ(to_json(s).dump(),
              R"({"plan_id":3,"plan_name":"plan 3","period_used_usd":1.0,"period_total_usd":2.469134,)"
              R"("next_reset_at":null,"end_at":null,"today_used_usd":0.0,"today_total_usd":0.0,"today_reset_at":null,)"
              R"("credits":[{"model_key":"A-model","total_calls":3,"used_calls":3,"remaining_calls":0,)"
              R"("next_reset_at":null,"expires_at":null},{"model_key":"a-model","total_calls":2,"used_calls":1,)"
              R"("remaining_calls":1,"next_reset_at":5,"expires_at":null},{"model_key":"b-model","total_calls":1,)"
              R"("used_calls":0,"remaining_calls":1,"next_reset_at":null,"expires_at":9}]})");

    PlanSummary uncapped = plan_summary(plan(4, 10));
    EXPECT_EQ(uncapped.today_used_usd, std::nullopt);
    EXPECT_EQ(uncapped.today_total_usd, std::nullopt);

    TokenUsageData d;
    // The single subscription counts when the list is empty. Once the list has entries they
    // replace it: plan 9 no longer appears beside 2 and 1.
    d.subscription = plan(9, 1);
    EXPECT_EQ(plan_ids(to_summary(d)), std::vector<std::int64_t>{9});
    d.subscriptions = {plan(2, 5), plan(1, 3)};
    EXPECT_EQ(plan_ids(to_summary(d)), (std::vector<std::int64_t>{2, 1}));  // the gateway's order
    EXPECT_TRUE(to_summary(TokenUsageData{}).plans.empty());
}

TEST(UsageSummaries, Merge) {
    EXPECT_EQ(merge_summaries({}), std::nullopt);

    // The amounts add up (1.5 + 0.25 = 1.75) and the first summary gives the name. Because the
    // second one has no expiry, the merged one has none either, rather than 100. The plans of both
    // are sorted by end time: 200, 300, then the one without an end.
    UsageSummary codex{"codex key", 1.5, 10.0, false, 100, {plan_ending(1, 300), plan_ending(2, std::nullopt)}};
    UsageSummary claude{"claude key", 0.25, 5.0, false, std::nullopt, {plan_ending(3, 200)}};
    auto merged = merge_summaries({codex, claude});
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->token_name, "codex key");
    EXPECT_EQ(merged->total_used_usd, 1.75);
    EXPECT_EQ(merged->total_granted_usd, 15.0);
    EXPECT_EQ(merged->expires_at, std::nullopt);
    EXPECT_EQ(plan_ids(*merged), (std::vector<std::int64_t>{3, 1, 2}));

    // When both have an expiry the later one is taken, here 100 over 50, whatever the order of the
    // arguments might suggest. One unlimited quota makes the whole unlimited.
    UsageSummary later{"a", 0, 0, false, 100, {}};
    UsageSummary earlier{"b", 0, 0, true, 50, {}};
    auto both = merge_summaries({later, earlier});
    EXPECT_EQ(both->expires_at, 100);
    EXPECT_TRUE(both->unlimited_quota);

    // Even a lone summary is sorted, and ties keep their order: plans 2 and 4 both end at 100 and
    // come first, then 1 at 500, then 3 and 5 without an end.
    UsageSummary single{"s", 0, 0, false, 1,
                        {plan_ending(1, 500), plan_ending(2, 100), plan_ending(3, std::nullopt), plan_ending(4, 100),
                         plan_ending(5, std::nullopt)}};
    EXPECT_EQ(plan_ids(*merge_summaries({single})), (std::vector<std::int64_t>{2, 4, 1, 3, 5}));
}

TEST(UsageProbe, ConnectionTestAnswers) {
    TokenUsageData d;
    d.name = "tok";
    d.subscriptions = {plan(2, 5), plan(1, 3)};
    ProbeResult ok = probe_result(d);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.status, 200);
    ASSERT_TRUE(ok.usage);
    // The probe does not merge, so the plans stay in the gateway's order.
    EXPECT_EQ(plan_ids(*ok.usage), (std::vector<std::int64_t>{2, 1}));

    using K = FetchError::Kind;
    EXPECT_EQ(to_json(probe_result(std::unexpected(FetchError::of(K::InvalidApiKey)))).dump(),
              R"({"ok":false,"status":401,"error":"invalid_api_key","usage":null})");
    // A missing endpoint and status 403 tell nothing about whether the key is good, so the probe
    // answers ok with neither status nor usage and leaves the reason on stderr.
    for (FetchError suppressed : {FetchError::of(K::EndpointMissing), FetchError::with_status(K::HttpStatus, 403)}) {
        ::testing::internal::CaptureStderr();
        auto r = probe_result(std::unexpected(suppressed));
        // Fetching the text also ends the capture, which has to happen before the next round
        // starts another one.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "usage::probe: endpoint unavailable (suppressed in UI): " + suppressed.code() + "\n");
        EXPECT_EQ(to_json(r).dump(), R"({"ok":true,"status":null,"error":null,"usage":null})");
    }
    // These failures are reported by their code alone; even the server error made with 500 leaves
    // status empty.
    for (FetchError failure : {FetchError::of(K::RateLimited), FetchError::with_status(K::ServerError, 500),
                               FetchError::of(K::Timeout), FetchError::of(K::NetworkUnreachable),
                               FetchError::bad_response("decode: x")}) {
        auto r = probe_result(std::unexpected(failure));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status, std::nullopt);
        EXPECT_EQ(r.error, failure.code());
    }
}

// Plan 1 has no end and plan 2 ends at 7, so the gateway's order 1, 2 differs from the merged
// order 2, 1. That lets a test tell whether the merge has sorted.
const std::string kEnvelope =
    R"({"code":true,"data":{"name":"live","total_granted":500000,"total_used":0,"total_available":0,)"
    R"("unlimited_quota":false,"expires_at":0,"subscriptions":[{"plan_id":1,"amount_total":0,"amount_used":0,)"
    R"("next_reset_time":0,"end_time":0,"status":"s"},{"plan_id":2,"amount_total":0,"amount_used":0,)"
    R"("next_reset_time":0,"end_time":7,"status":"s"}]}})";

CachedUsage cached(std::string name, util::time::Timestamp at) {
    TokenUsageData d;
    d.name = std::move(name);
    return {d, at};
}

TEST(UsageFigures, FreshCacheElseGatewayElseStale) {
    TempDir dir;
    LoopbackServer ok([](const auto&) { return Reply::json(200, kEnvelope); });
    LoopbackServer busy([](const auto&) { return Reply::empty(429); });
    // Taken once before any request, so that the record ages below and the later check on the
    // stored time share one reference.
    const auto now = util::time::now();

    // Fresh: no request.
    ASSERT_TRUE(write_cache(dir.path(), Vendor::Codex, cached("cached", now - 119s)).has_value());
    // 119 seconds is just inside the two-minute limit. The empty request log below proves that the
    // gateway was not asked.
    auto fresh = vendor_figures(dir.path(), Vendor::Codex, ok.url(), "k", false);
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_EQ(fresh->data->name, "cached");
    EXPECT_FALSE(fresh->live);
    EXPECT_TRUE(ok.requests().empty());

    // Forced: the gateway is asked; its failure serves the fresh record as stale figures.
    ::testing::internal::CaptureStderr();
    // The last argument skips the freshness check. The record is still the fallback when the
    // gateway fails, and the error then travels together with the data.
    auto forced = vendor_figures(dir.path(), Vendor::Codex, busy.url(), "k", true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "get_usage: fetch failed (rate_limited); serving stale cache\n");
    ASSERT_TRUE(forced.has_value());
    EXPECT_EQ(forced->data->name, "cached");
    EXPECT_EQ(forced->error, "rate_limited");
    EXPECT_FALSE(forced->live);

    // Stale: the gateway's answer is used and cached.
    ASSERT_TRUE(write_cache(dir.path(), Vendor::Codex, cached("old", now - 120s)).has_value());
    // 120 seconds is the first age that no longer counts as fresh, so this call goes to the
    // gateway without being forced.
    auto refreshed = vendor_figures(dir.path(), Vendor::Codex, ok.url(), "sk-codex", false);
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ(refreshed->data->name, "live");
    EXPECT_TRUE(refreshed->live);
    // Index 0 is this request because the fresh case above sent none to the same server.
    EXPECT_EQ(ok.requests().at(0).header("authorization"), "Bearer sk-codex");
    auto stored = read_cache(dir.path(), Vendor::Codex);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->data, *refreshed->data);
    // The stored time must be that of the fetch, not the one of the record it replaced.
    EXPECT_GE((*stored)->fetched_at, now);

    // No record and a failing gateway: nothing to show, the failure reported.
    ::testing::internal::CaptureStderr();
    // The earlier steps wrote for Codex alone, so Claude has no record to fall back on. The call
    // still succeeds, with empty data and the error inside the result.
    auto nothing = vendor_figures(dir.path(), Vendor::Claude, busy.url(), "k", false);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(nothing->data, std::nullopt);
    EXPECT_EQ(nothing->error, "rate_limited");
}

TEST(UsageFigures, RejectedKeyAndBadCacheEndTheCommand) {
    TempDir dir;
    LoopbackServer refused([](const auto&) { return Reply::empty(401); });
    const auto path = cache_file(dir.path(), Vendor::Claude);
    // The record is an hour old so that the gateway is asked. A refused key must then end in an
    // error instead of stale figures, with the file left byte for byte as it was.
    ASSERT_TRUE(write_cache(dir.path(), Vendor::Claude, cached("kept", util::time::now() - 1h)).has_value());
    const std::string before = testing::read_file(path);
    auto r = vendor_figures(dir.path(), Vendor::Claude, refused.url(), "k", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid_api_key");
    EXPECT_EQ(testing::read_file(path), before);

    testing::write_file(path, "{}");
    auto bad = vendor_figures(dir.path(), Vendor::Claude, refused.url(), "k", false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "invalid JSON in " + path.string() + ": missing field `data`");
    // The count is still 1 from the first call: the unreadable cache ended the second one before
    // any request was sent.
    EXPECT_EQ(refused.requests().size(), 1u);
}

TEST(UsageFigures, MergedIntoTheCommandResult) {
    EXPECT_EQ(to_json(usage_fetch({})).dump(), R"({"summary":null,"live":false,"error":null})");

    TempDir dir;
    LoopbackServer slow([](const auto&) { return Reply::silent(); });
    LoopbackServer ok([](const auto&) { return Reply::json(200, kEnvelope); });
    ::testing::internal::CaptureStderr();
    // The server accepts the request but stays silent, so the short limit of 200 ms makes the call
    // end in a timeout without a long wait.
    auto codex = vendor_figures(dir.path(), Vendor::Codex, slow.url(), "a", false, 200ms);
    ::testing::internal::GetCapturedStderr();
    auto claude = vendor_figures(dir.path(), Vendor::Claude, ok.url(), "b", false);
    ASSERT_TRUE(codex.has_value() && claude.has_value());
    // One vendor failed and one answered: the summary comes from the answer alone and counts as
    // live, while the other's error is still passed on.
    UsageFetch result = usage_fetch({*codex, *claude});
    ASSERT_TRUE(result.summary);
    EXPECT_EQ(result.summary->token_name, "live");
    EXPECT_EQ(plan_ids(*result.summary), (std::vector<std::int64_t>{2, 1}));  // sorted by the merge
    EXPECT_TRUE(result.live);
    EXPECT_EQ(result.error, "timeout");

    // With two failures the error of the first entry is reported.
    UsageFetch two_failures = usage_fetch({{std::nullopt, false, "rate_limited"}, {std::nullopt, false, "timeout"}});
    EXPECT_EQ(to_json(two_failures).dump(), R"({"summary":null,"live":false,"error":"rate_limited"})");
}

}  // namespace
}  // namespace velnor::usage
