/*
 * Converts usage records between JSON and their structs, and keeps one vendor's figures in a cache
 * file with the time they were fetched. Reading goes from bytes through parse_document to the
 * from_json methods, and the to_json overloads build the same keys in the other direction. The key
 * names in each pair must therefore stay in step, or a cache written here could no longer be read
 * back.
 */
#include "usage/records.hpp"

#include "codex/atomic.hpp"
#include "state.hpp"

namespace velnor::usage {
namespace {

using util::json::Reader;

// An empty optional becomes an explicit null, so the key stays in the object. For a held value,
// its type picks the to_json overload.
ordered_json or_null(const auto& value) {
    if (!value) return nullptr;
    return to_json(*value);
}

}  // namespace

std::expected<DailyCapInfo, std::string> DailyCapInfo::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "struct DailyCapInfo");
    if (!r) return std::unexpected(r.error());
    DailyCapInfo c;
    r->required("quota", c.quota).required("used", c.used).required("reset_at", c.reset_at);
    // The reader's verdict comes from finish, after the whole chain; a failure there returns the
    // error text and drops the partly filled record. The other from_json methods follow the same
    // pattern.
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return c;
}

std::expected<ModelCreditInfo, std::string> ModelCreditInfo::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "struct ModelCreditInfo");
    if (!r) return std::unexpected(r.error());
    ModelCreditInfo c;
    // The three amounts are required, while the reset and expiry details go through defaulted.
    r->required("limit", c.limit)
        .required("used", c.used)
        .required("remaining", c.remaining)
        .defaulted("reset_period", c.reset_period)
        .defaulted("reset_at", c.reset_at)
        .defaulted("expires_at", c.expires_at);
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return c;
}

std::expected<SubscriptionInfo, std::string> SubscriptionInfo::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "struct SubscriptionInfo");
    if (!r) return std::unexpected(r.error());
    SubscriptionInfo s;
    // The plan's identifier, amounts, times and status are required. The name, daily cap and
    // per-model credits are read by the more lenient calls, so they are the parts a reply may
    // lack.
    r->required("plan_id", s.plan_id)
        .defaulted("plan_name", s.plan_name)
        .required("amount_total", s.amount_total)
        .required("amount_used", s.amount_used)
        .required("next_reset_time", s.next_reset_time)
        .required("end_time", s.end_time)
        .required("status", s.status)
        .optional("daily_cap", s.daily_cap)
        .defaulted("model_credits", s.model_credits);
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return s;
}

std::expected<TokenUsageData, std::string> TokenUsageData::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "struct TokenUsageData");
    if (!r) return std::unexpected(r.error());
    TokenUsageData d;
    // The list "subscriptions" and the single "subscription" are separate fields, and neither is
    // worked out from the other here.
    r->required("name", d.name)
        .required("total_granted", d.total_granted)
        .required("total_used", d.total_used)
        .required("total_available", d.total_available)
        .required("unlimited_quota", d.unlimited_quota)
        .required("expires_at", d.expires_at)
        .defaulted("subscriptions", d.subscriptions)
        .optional("subscription", d.subscription);
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return d;
}

std::expected<CachedUsage, std::string> CachedUsage::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "struct CachedUsage");
    if (!r) return std::unexpected(r.error());
    CachedUsage c;
    // Both parts are required: figures without a fetch time could not be judged for freshness.
    r->required("data", c.data).required("fetched_at", c.fetched_at);
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return c;
}

ordered_json to_json(const DailyCapInfo& c) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output. That holds for the overloads below too.
    ordered_json j = ordered_json::object();
    j["quota"] = c.quota;
    j["used"] = c.used;
    j["reset_at"] = c.reset_at;
    return j;
}

ordered_json to_json(const ModelCreditInfo& c) {
    ordered_json j = ordered_json::object();
    j["limit"] = c.limit;
    j["used"] = c.used;
    j["remaining"] = c.remaining;
    j["reset_period"] = c.reset_period;
    j["reset_at"] = c.reset_at;
    j["expires_at"] = c.expires_at;
    return j;
}

ordered_json to_json(const SubscriptionInfo& s) {
    ordered_json j = ordered_json::object();
    j["plan_id"] = s.plan_id;
    j["plan_name"] = s.plan_name;
    j["amount_total"] = s.amount_total;
    j["amount_used"] = s.amount_used;
    j["next_reset_time"] = s.next_reset_time;
    j["end_time"] = s.end_time;
    j["status"] = s.status;
    j["daily_cap"] = or_null(s.daily_cap);
    // Starts as an object rather than null, so a plan without model credits is written as {}.
    ordered_json credits = ordered_json::object();
    for (const auto& [model, credit] : s.model_credits) credits[model] = to_json(credit);
    j["model_credits"] = std::move(credits);
    return j;
}

ordered_json to_json(const TokenUsageData& d) {
    ordered_json j = ordered_json::object();
    j["name"] = d.name;
    j["total_granted"] = d.total_granted;
    j["total_used"] = d.total_used;
    j["total_available"] = d.total_available;
    j["unlimited_quota"] = d.unlimited_quota;
    j["expires_at"] = d.expires_at;
    // Made an array up front for the same reason: no plans gives [] and not null.
    ordered_json plans = ordered_json::array();
    for (const auto& plan : d.subscriptions) plans.push_back(to_json(plan));
    j["subscriptions"] = std::move(plans);
    j["subscription"] = or_null(d.subscription);
    return j;
}

ordered_json to_json(const CachedUsage& c) {
    ordered_json j = ordered_json::object();
    j["data"] = to_json(c.data);
    // The time is stored as RFC 3339 text, under the key that CachedUsage::from_json requires.
    j["fetched_at"] = util::time::to_rfc3339(c.fetched_at);
    return j;
}

// Gateway replies and the cache file both come through here, so a change to the duplicate-key
// setting affects both.
std::expected<ordered_json, std::string> parse_document(std::string_view bytes) {
    return util::json::parse(bytes, util::json::Duplicates::Reject, "model_credits");
}

bool is_fresh(const CachedUsage& cached, util::time::Timestamp now) {
    // The cast drops part seconds. A fetch time a second or more in the future, as after the clock
    // is set back, gives a negative age and counts as stale. An age of exactly kFreshFor is stale
    // as well.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - cached.fetched_at);
    return age.count() >= 0 && age < kFreshFor;
}

std::filesystem::path cache_file(const std::filesystem::path& data_dir, secrets::Vendor vendor) {
    return state::AppPaths{data_dir}.usage_cache_for(vendor);
}

// Has three outcomes: an error when the file cannot be read or understood, an empty optional when
// there is no file, and otherwise the record. Age plays no part; callers use is_fresh for that.
std::expected<std::optional<CachedUsage>, error::Error> read_cache(const std::filesystem::path& data_dir,
                                                                   secrets::Vendor vendor) {
    auto path = cache_file(data_dir, vendor);
    auto bytes = codex::atomic::read_bytes_if_exists(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<CachedUsage>{};
    auto doc = parse_document(**bytes);
    // Syntax errors and wrong fields are both reported with the path, so the message names the
    // file at fault.
    if (!doc) return std::unexpected(error::Error::json(path, doc.error()));
    auto cached = CachedUsage::from_json(*doc);
    if (!cached) return std::unexpected(error::Error::json(path, cached.error()));
    return std::optional<CachedUsage>(std::move(*cached));
}

std::expected<void, error::Error> write_cache(const std::filesystem::path& data_dir, secrets::Vendor vendor,
                                              const CachedUsage& cached) {
    return codex::atomic::write_json_pretty(cache_file(data_dir, vendor), cached);
}

// The result of the removal is discarded, so a caller is not told when the file could not be
// deleted.
void delete_cache(const std::filesystem::path& data_dir, secrets::Vendor vendor) {
    (void)codex::atomic::remove_if_exists(cache_file(data_dir, vendor));
}

}  // namespace velnor::usage
