/*
 * Turns the gateway's usage records into figures for display and writes those figures as JSON.
 * to_summary converts one record and calls plan_summary for its plans, merge_summaries joins
 * several results into one, and probe_result sorts a request's outcome into success, bad key,
 * tolerated failure or other failure. Quota units become dollars and times of 0 or less become
 * absent during conversion, so the to_json overloads only have to write absent values as null.
 * Nothing here keeps state between calls.
 */
#include "usage/summary.hpp"

#include <algorithm>
#include <cstdio>

namespace velnor::usage {
namespace {

// An absent value is written as null rather than left out, so the JSON has the same members each
// time.
ordered_json or_null(const auto& value) {
    if (!value) return nullptr;
    return ordered_json(*value);
}

// The record form of or_null: the type of `*value` picks the to_json overload.
ordered_json record_or_null(const auto& value) {
    if (!value) return nullptr;
    return to_json(*value);
}

}  // namespace

ordered_json to_json(const CreditSummary& c) {
    ordered_json j = ordered_json::object();
    j["model_key"] = c.model_key;
    j["total_calls"] = c.total_calls;
    j["used_calls"] = c.used_calls;
    j["remaining_calls"] = c.remaining_calls;
    j["next_reset_at"] = or_null(c.next_reset_at);
    j["expires_at"] = or_null(c.expires_at);
    return j;
}

ordered_json to_json(const PlanSummary& p) {
    ordered_json j = ordered_json::object();
    j["plan_id"] = p.plan_id;
    j["plan_name"] = p.plan_name;
    j["period_used_usd"] = p.period_used_usd;
    j["period_total_usd"] = p.period_total_usd;
    j["next_reset_at"] = or_null(p.next_reset_at);
    j["end_at"] = or_null(p.end_at);
    j["today_used_usd"] = or_null(p.today_used_usd);
    j["today_total_usd"] = or_null(p.today_total_usd);
    j["today_reset_at"] = or_null(p.today_reset_at);
    ordered_json credits = ordered_json::array();
    for (const auto& c : p.credits) credits.push_back(to_json(c));
    j["credits"] = std::move(credits);
    return j;
}

ordered_json to_json(const UsageSummary& s) {
    ordered_json j = ordered_json::object();
    j["token_name"] = s.token_name;
    j["total_used_usd"] = s.total_used_usd;
    j["total_granted_usd"] = s.total_granted_usd;
    j["unlimited_quota"] = s.unlimited_quota;
    j["expires_at"] = or_null(s.expires_at);
    ordered_json plans = ordered_json::array();
    for (const auto& p : s.plans) plans.push_back(to_json(p));
    j["plans"] = std::move(plans);
    return j;
}

ordered_json to_json(const UsageFetch& f) {
    ordered_json j = ordered_json::object();
    j["summary"] = record_or_null(f.summary);
    j["live"] = f.live;
    j["error"] = or_null(f.error);
    return j;
}

ordered_json to_json(const ProbeResult& p) {
    ordered_json j = ordered_json::object();
    j["ok"] = p.ok;
    j["status"] = or_null(p.status);
    j["error"] = or_null(p.error);
    j["usage"] = record_or_null(p.usage);
    return j;
}

// 750000 units give 1.5.
double to_dollars(std::int64_t units) { return static_cast<double>(units) / kUnitsPerDollar; }

std::optional<std::int64_t> optional_time(std::int64_t seconds) {
    if (seconds > 0) return seconds;
    return std::nullopt;
}

UsageSummary to_summary(const TokenUsageData& d) {
    UsageSummary s;
    s.token_name = d.name;
    s.total_used_usd = to_dollars(d.total_used);
    s.total_granted_usd = to_dollars(d.total_granted);
    s.unlimited_quota = d.unlimited_quota;
    s.expires_at = optional_time(d.expires_at);
    // A filled list wins even when the single plan is present too; with neither, `plans` stays
    // empty.
    if (!d.subscriptions.empty()) {
        for (const auto& plan : d.subscriptions) s.plans.push_back(plan_summary(plan));
    } else if (d.subscription) {
        s.plans.push_back(plan_summary(*d.subscription));
    }
    return s;
}

PlanSummary plan_summary(const SubscriptionInfo& plan) {
    PlanSummary p;
    p.plan_id = plan.plan_id;
    p.plan_name = plan.plan_name;
    p.period_used_usd = to_dollars(plan.amount_used);
    p.period_total_usd = to_dollars(plan.amount_total);
    p.next_reset_at = optional_time(plan.next_reset_time);
    p.end_at = optional_time(plan.end_time);
    // Without a daily cap all three stay absent, which differs from a cap with 0 used. A cap whose
    // reset time is 0 still gives both amounts.
    if (plan.daily_cap) {
        p.today_used_usd = to_dollars(plan.daily_cap->used);
        p.today_total_usd = to_dollars(plan.daily_cap->quota);
        p.today_reset_at = optional_time(plan.daily_cap->reset_at);
    }
    // A std::map of strings already walks its keys in byte order.
    for (const auto& [model, credit] : plan.model_credits) {
        // Filled by position: the three counts share a type, so reordering CreditSummary's fields
        // would swap figures without a compile error. Counts are not turned into dollars.
        p.credits.push_back({model, credit.limit, credit.used, credit.remaining, optional_time(credit.reset_at),
                             optional_time(credit.expires_at)});
    }
    return p;
}

std::optional<UsageSummary> merge_summaries(std::vector<UsageSummary> summaries) {
    // An empty list must leave before front is called. The first summary then becomes the base,
    // which is why its name is the one kept.
    if (summaries.empty()) return std::nullopt;
    UsageSummary merged = std::move(summaries.front());
    for (std::size_t i = 1; i < summaries.size(); ++i) {
        UsageSummary& next = summaries[i];
        merged.total_used_usd += next.total_used_usd;
        merged.total_granted_usd += next.total_granted_usd;
        merged.unlimited_quota = merged.unlimited_quota || next.unlimited_quota;
        // Expiries 100 and 200 give 200; 100 and none give none. Once absent it stays absent,
        // since later rounds need both sides.
        if (merged.expires_at && next.expires_at) {
            merged.expires_at = std::max(*merged.expires_at, *next.expires_at);
        } else {
            merged.expires_at.reset();
        }
        std::move(next.plans.begin(), next.plans.end(), std::back_inserter(merged.plans));
    }
    // Ends 30, none, 10 come out as 10, 30, none. Testing `a` first makes two plans without an end
    // compare equal, as the sort requires, and stability keeps equal ones in the order of the
    // summaries.
    std::stable_sort(merged.plans.begin(), merged.plans.end(), [](const PlanSummary& a, const PlanSummary& b) {
        if (!a.end_at) return false;
        if (!b.end_at) return true;
        return *a.end_at < *b.end_at;
    });
    return merged;
}

ProbeResult probe_result(const std::expected<TokenUsageData, FetchError>& outcome) {
    // The results here are filled by position: ok, status, error, usage.
    if (outcome) return {true, 200, std::nullopt, to_summary(*outcome)};
    const FetchError& e = outcome.error();
    switch (e.kind) {
        case FetchError::Kind::InvalidApiKey: return {false, 401, e.code(), std::nullopt};
        // These count as a working connection but carry neither status nor usage; the code goes
        // only to standard error.
        case FetchError::Kind::EndpointMissing:
        case FetchError::Kind::HttpStatus:
            std::fprintf(stderr, "usage::probe: endpoint unavailable (suppressed in UI): %s\n", e.code().c_str());
            return {true, std::nullopt, std::nullopt, std::nullopt};
        // Kinds not named above, including ones added later, fail the test with their code and no
        // status.
        default: return {false, std::nullopt, e.code(), std::nullopt};
    }
}

}  // namespace velnor::usage
