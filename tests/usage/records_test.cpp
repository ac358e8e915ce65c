/*
 * Checks how usage records are read from JSON, written back and kept in one cache file per vendor.
 * The record tests send text through parse_document and then from_json, so a failure of either
 * step arrives as one string. The cache test works in a temporary directory and follows one record
 * from a hand-written file through read_cache and write_cache to a second vendor's file, which is
 * then spoiled and deleted, so its steps build on one another. Freshness is tested against fixed
 * times, without the system clock.
 */
#include "usage/records.hpp"

#include <gtest/gtest.h>

#include "support/temp.hpp"

namespace velnor::usage {
namespace {

using namespace std::chrono_literals;
using secrets::Vendor;
using testing::TempDir;

// with() builds on this text, so it has to stay a non-empty object whose last character is the
// closing brace. It leaves out subscriptions and subscription to let the tests see their defaults.
constexpr const char* kMinimal =
    R"({"name":"t","total_granted":1,"total_used":2,"total_available":3,"unlimited_quota":false,"expires_at":4})";

std::expected<TokenUsageData, std::string> read_data(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return std::unexpected(doc.error());
    return TokenUsageData::from_json(*doc);
}

// Inserts the member in front of the final brace, after the existing ones. A name that kMinimal
// already holds is therefore given twice, not replaced, and the duplicate case relies on that.
std::string with(std::string_view member) {
    std::string text = kMinimal;
    text.insert(text.size() - 1, std::string(",") + std::string(member));
    return text;
}

TEST(TokenUsageDataRecord, StrictIntegersAndDefaults) {
    auto minimal = read_data(kMinimal);
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_TRUE(minimal->subscriptions.empty());
    EXPECT_EQ(minimal->subscription, std::nullopt);
    // A null subscription reads like an absent one, whereas a null subscriptions list is refused
    // in the cases below.
    EXPECT_EQ(read_data(with(R"("subscription":null)"))->subscription, std::nullopt);

    // Amounts and times are signed, so -5 and -1 are valid input, and an unknown member is skipped
    // even when it holds nested values.
    auto negative = read_data(R"({"name":"t","total_granted":1,"total_used":-5,"total_available":3,
                                  "unlimited_quota":true,"expires_at":-1,"unknown":{"x":[1]}})");
    ASSERT_TRUE(negative.has_value()) << negative.error();
    EXPECT_EQ(negative->total_used, -5);

    struct Case {
        std::string json;
        std::string error_part;
    };
    // Integers must be written as integers: 12.0 and 1e3 are whole numbers but still fail.
    // 9223372036854775808 is 2^63, one more than a signed 64-bit value can hold. A plan_name may
    // be left out, but not given as null.
    const std::vector<Case> cases = {
        {R"({"name":"t","total_granted":1,"total_used":12.0,"total_available":3,"unlimited_quota":false,"expires_at":4})",
         "total_used"},
        {R"({"name":"t","total_granted":1,"total_used":"12","total_available":3,"unlimited_quota":false,"expires_at":4})",
         "total_used"},
        {R"({"name":"t","total_granted":1e3,"total_used":1,"total_available":3,"unlimited_quota":false,"expires_at":4})",
         "total_granted"},
        {R"({"name":"t","total_granted":9223372036854775808,"total_used":1,"total_available":3,"unlimited_quota":false,"expires_at":4})",
         "total_granted"},
        {R"({"name":"t","total_granted":1,"total_used":1,"total_available":3,"unlimited_quota":0,"expires_at":4})",
         "unlimited_quota"},
        {R"({"total_granted":1,"total_used":1,"total_available":3,"unlimited_quota":false})", "missing field `name`"},
        {with(R"("name":"again")"), "duplicate field `name`"},
        {with(R"("subscriptions":null)"), "subscriptions"},
        {with(R"("subscriptions":[{"plan_id":1}])"), "missing field `amount_total`"},
        {with(R"("subscription":{"plan_id":1,"plan_name":null,"amount_total":1,"amount_used":1,)"
              R"("next_reset_time":1,"end_time":1,"status":"s"})"),
         "plan_name"},
        {"[1]", "struct TokenUsageData"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = read_data(c.json);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
}

TEST(TokenUsageDataRecord, PlansReadWithDefaultsAndWriteEveryKey) {
    // The credits object names m twice and the later entry wins, giving a limit of 30 instead of
    // 3, although a repeated field of the record itself is an error. The first plan omits
    // plan_name, daily_cap and model_credits to show their defaults.
    auto r = read_data(with(R"("subscriptions":[{"plan_id":7,"amount_total":10,"amount_used":2,"next_reset_time":0,
        "end_time":99,"status":"active","surprise":true}],"subscription":{"plan_id":8,"amount_total":1,
        "amount_used":1,"next_reset_time":1,"end_time":1,"status":"s","daily_cap":{"quota":5,"used":1,"reset_at":9},
        "model_credits":{"m":{"limit":3,"used":1,"remaining":2},"m":{"limit":30,"used":10,"remaining":20,
        "reset_period":"day","reset_at":5,"expires_at":6}}})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->subscriptions.size(), 1u);
    const SubscriptionInfo& plan = r->subscriptions[0];
    EXPECT_EQ(plan.plan_name, "");
    EXPECT_EQ(plan.daily_cap, std::nullopt);
    EXPECT_TRUE(plan.model_credits.empty());
    ASSERT_TRUE(r->subscription);
    EXPECT_EQ(r->subscription->daily_cap, (DailyCapInfo{5, 1, 9}));
    EXPECT_EQ(r->subscription->model_credits.at("m"), (ModelCreditInfo{30, 10, 20, "day", 5, 6}));

    // Writing fills in what the input left out and drops the unknown surprise member.
    EXPECT_EQ(to_json(plan).dump(),
              R"({"plan_id":7,"plan_name":"","amount_total":10,"amount_used":2,"next_reset_time":0,"end_time":99,)"
              R"("status":"active","daily_cap":null,"model_credits":{}})");
    auto without = *read_data(kMinimal);
    EXPECT_EQ(to_json(without).dump(),
              R"({"name":"t","total_granted":1,"total_used":2,"total_available":3,"unlimited_quota":false,)"
              R"("expires_at":4,"subscriptions":[],"subscription":null})");
}

TEST(UsageCache, ReadsWritesAndReportsBadFiles) {
    TempDir dir;
    // The result has two layers: the outer one fails on an unusable file, the inner one is empty
    // when there is no file, which is not an error.
    auto none = read_cache(dir.path(), Vendor::Codex);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, std::nullopt);

    // 03:04:05 at +08:00 is 19:04:05 UTC on the day before, so the date has to shift along with
    // the hour.
    const std::string file = R"({"fetched_at":"2025-01-02T03:04:05+08:00","data":)" + std::string(kMinimal) + "}";
    testing::write_file(dir / "usage.cache.claude.json", file);
    auto read = read_cache(dir.path(), Vendor::Claude);
    ASSERT_TRUE(read.has_value() && read->has_value()) << (read ? "" : read.error().display());
    EXPECT_EQ(util::time::to_rfc3339((*read)->fetched_at), "2025-01-01T19:04:05Z");
    EXPECT_EQ((*read)->data.name, "t");

    // The record read for Claude is stored under Codex: the vendor decides the file name, and the
    // record must come back equal.
    ASSERT_TRUE(write_cache(dir.path(), Vendor::Codex, **read).has_value());
    const auto path = dir / "usage.cache.codex.json";
    const std::string written = testing::read_file(path);
    EXPECT_EQ(written.rfind("{\n  \"data\": {\n    \"name\": \"t\",", 0), 0u) << written;
    EXPECT_NE(written.find("\"fetched_at\": \"2025-01-01T19:04:05Z\"\n}\n"), std::string::npos) << written;
    EXPECT_EQ(testing::mode_of(path), 0600u);
    auto again = read_cache(dir.path(), Vendor::Codex);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *read);

    // The first text is valid JSON without the needed fields, the second is cut off; both are
    // reported with the same prefix and the file's path.
    for (const char* bad : {"{}", R"({"data":)"}) {
        SCOPED_TRACE(bad);
        testing::write_file(path, bad);
        auto r = read_cache(dir.path(), Vendor::Codex);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display().rfind("invalid JSON in " + path.string() + ": ", 0), 0u) << r.error().display();
    }
    delete_cache(dir.path(), Vendor::Codex);
    // The second delete finds no file and must pass quietly.
    delete_cache(dir.path(), Vendor::Codex);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(UsageCache, FreshForJustUnderTwoMinutes) {
    const auto fetched = *util::time::parse_rfc3339("2025-06-01T12:00:00Z");
    CachedUsage cached{*read_data(kMinimal), fetched};
    struct Case {
        std::chrono::milliseconds age;
        bool fresh;
    };
    // The expected values fit an age cut to whole seconds toward zero and accepted from 0 to 119.
    // 119900 ms gives 119 and is fresh, 120000 ms gives 120 and is not; -999 ms gives 0 and
    // passes, while -1000 ms gives -1 and fails.
    for (const Case& c : {Case{0ms, true}, Case{119900ms, true}, Case{120000ms, false}, Case{600000ms, false},
                          Case{-500ms, true}, Case{-999ms, true}, Case{-1000ms, false}, Case{-2000ms, false}}) {
        SCOPED_TRACE(c.age.count());
        EXPECT_EQ(is_fresh(cached, fetched + c.age), c.fresh);
    }
}

}  // namespace
}  // namespace velnor::usage
