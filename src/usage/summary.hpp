#pragma once
// Usage figures as the user interface shows them: US dollars, optional times, merged vendors.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "usage/client.hpp"
#include "usage/records.hpp"

namespace velnor::usage {

inline constexpr double kUnitsPerDollar = 500000.0;

struct CreditSummary {
    std::string model_key;
    std::int64_t total_calls = 0;
    std::int64_t used_calls = 0;
    std::int64_t remaining_calls = 0;
    std::optional<std::int64_t> next_reset_at;
    std::optional<std::int64_t> expires_at;
    bool operator==(const CreditSummary&) const = default;
};

struct PlanSummary {
    std::int64_t plan_id = 0;
    std::string plan_name;
    double period_used_usd = 0;
    double period_total_usd = 0;
    std::optional<std::int64_t> next_reset_at;
    std::optional<std::int64_t> end_at;
    std::optional<double> today_used_usd;
    std::optional<double> today_total_usd;
    std::optional<std::int64_t> today_reset_at;
    std::vector<CreditSummary> credits;  // by model key, byte order
    bool operator==(const PlanSummary&) const = default;
};

struct UsageSummary {
    std::string token_name;
    double total_used_usd = 0;
    double total_granted_usd = 0;
    bool unlimited_quota = false;
    std::optional<std::int64_t> expires_at;
    std::vector<PlanSummary> plans;
    bool operator==(const UsageSummary&) const = default;
};

// The result of the usage command.
struct UsageFetch {
    std::optional<UsageSummary> summary;
    bool live = false;                 // some figures came from the gateway during this call
    std::optional<std::string> error;  // the first failing vendor's code, Codex before Claude
};

// The result of the connection test.
struct ProbeResult {
    bool ok = false;
    std::optional<std::uint16_t> status;
    std::optional<std::string> error;
    std::optional<UsageSummary> usage;
};

ordered_json to_json(const CreditSummary& credit);
ordered_json to_json(const PlanSummary& plan);
ordered_json to_json(const UsageSummary& summary);
ordered_json to_json(const UsageFetch& fetch);
ordered_json to_json(const ProbeResult& probe);

// Quota units in US dollars.
double to_dollars(std::int64_t units);
// A Unix time, or none for 0 and below.
std::optional<std::int64_t> optional_time(std::int64_t seconds);

// The plans are `subscriptions`, else the single `subscription`, in the gateway's order.
UsageSummary to_summary(const TokenUsageData& data);
PlanSummary plan_summary(const SubscriptionInfo& plan);

// The first summary's name, summed dollars, unlimited when any is, the latest expiry only
// when every summary has one, and all plans ordered by their end (plans without one last).
std::optional<UsageSummary> merge_summaries(std::vector<UsageSummary> summaries);

// The connection test's answer to one usage request: a gateway without the usage endpoint
// still counts as a working connection.
ProbeResult probe_result(const std::expected<TokenUsageData, FetchError>& outcome);

}  // namespace velnor::usage
