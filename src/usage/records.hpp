#pragma once
// What the gateway says about one key's usage, and the per-vendor cache of its last answer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "secrets.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace velnor::usage {

using util::json::ordered_json;

// Amounts are quota units, times Unix seconds (0 or less: none), credits plain counts.
struct DailyCapInfo {
    std::int64_t quota = 0;
    std::int64_t used = 0;
    std::int64_t reset_at = 0;

    static std::expected<DailyCapInfo, std::string> from_json(const ordered_json& j);
    bool operator==(const DailyCapInfo&) const = default;
};

struct ModelCreditInfo {
    std::int64_t limit = 0;
    std::int64_t used = 0;
    std::int64_t remaining = 0;
    std::string reset_period;
    std::int64_t reset_at = 0;
    std::int64_t expires_at = 0;

    static std::expected<ModelCreditInfo, std::string> from_json(const ordered_json& j);
    bool operator==(const ModelCreditInfo&) const = default;
};

struct SubscriptionInfo {
    std::int64_t plan_id = 0;
    std::string plan_name;
    std::int64_t amount_total = 0;
    std::int64_t amount_used = 0;
    std::int64_t next_reset_time = 0;
    std::int64_t end_time = 0;
    std::string status;
    std::optional<DailyCapInfo> daily_cap;
    std::map<std::string, ModelCreditInfo> model_credits;

    static std::expected<SubscriptionInfo, std::string> from_json(const ordered_json& j);
    bool operator==(const SubscriptionInfo&) const = default;
};

struct TokenUsageData {
    std::string name;
    std::int64_t total_granted = 0;
    std::int64_t total_used = 0;
    std::int64_t total_available = 0;
    bool unlimited_quota = false;
    std::int64_t expires_at = 0;
    std::vector<SubscriptionInfo> subscriptions;
    std::optional<SubscriptionInfo> subscription;  // looked at only when `subscriptions` is empty

    static std::expected<TokenUsageData, std::string> from_json(const ordered_json& j);
    bool operator==(const TokenUsageData&) const = default;
};

// The content of usage.cache.{vendor}.json.
struct CachedUsage {
    TokenUsageData data;
    util::time::Timestamp fetched_at;

    static std::expected<CachedUsage, std::string> from_json(const ordered_json& j);
    bool operator==(const CachedUsage&) const = default;
};

ordered_json to_json(const DailyCapInfo& cap);
ordered_json to_json(const ModelCreditInfo& credit);
ordered_json to_json(const SubscriptionInfo& plan);
ordered_json to_json(const TokenUsageData& data);
ordered_json to_json(const CachedUsage& cached);

// One JSON document of these records: a member given twice is rejected, except a model key
// in `model_credits`, where the later value counts.
std::expected<ordered_json, std::string> parse_document(std::string_view bytes);

inline constexpr std::chrono::seconds kFreshFor{120};

// Fresh while `now` minus `fetched_at`, in whole seconds truncated toward zero, is 0 to 119.
bool is_fresh(const CachedUsage& cached, util::time::Timestamp now);

std::filesystem::path cache_file(const std::filesystem::path& data_dir, secrets::Vendor vendor);

// None when the file is missing; an unreadable or invalid file is an error naming it.
std::expected<std::optional<CachedUsage>, error::Error> read_cache(const std::filesystem::path& data_dir,
                                                                   secrets::Vendor vendor);
std::expected<void, error::Error> write_cache(const std::filesystem::path& data_dir, secrets::Vendor vendor,
                                              const CachedUsage& cached);
// A newly stored key must never be shown an older key's figures; any failure is ignored.
void delete_cache(const std::filesystem::path& data_dir, secrets::Vendor vendor);

}  // namespace velnor::usage
