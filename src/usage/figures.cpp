/*
 * Gets one vendor's figures from the cache or the gateway, then folds several vendors' results
 * into one. A gateway failure other than a rejected key is returned as data beside the error code,
 * so old figures can still be shown.
 */
#include "usage/figures.hpp"

#include <cstdio>

namespace velnor::usage {

std::expected<VendorFigures, std::string> vendor_figures(const std::filesystem::path& data_dir,
                                                         secrets::Vendor vendor, std::string_view base_url,
                                                         std::string_view key, bool force_refresh,
                                                         std::chrono::milliseconds timeout) {
    auto cached = read_cache(data_dir, vendor);
    // An unreadable cache ends the call before the gateway is asked, even with force_refresh set.
    if (!cached) return std::unexpected(cached.error().display());
    if (*cached && !force_refresh && is_fresh(**cached, util::time::now())) return VendorFigures{(*cached)->data, false, {}};

    auto fetched = fetch(base_url, key, timeout);
    if (fetched) {
        // Timed after the reply arrives, so freshness counts from then.
        CachedUsage record{std::move(*fetched), util::time::now()};
        if (auto w = write_cache(data_dir, vendor, record); !w)
            std::fprintf(stderr, "get_usage: cache write failed: %s\n", w.error().display().c_str());
        return VendorFigures{std::move(record.data), true, {}};
    }
    // A rejected key gets no cached figures.
    if (fetched.error().kind == FetchError::Kind::InvalidApiKey) return std::unexpected(fetched.error().code());
    std::string code = fetched.error().code();
    std::fprintf(stderr, "get_usage: fetch failed (%s); serving stale cache\n", code.c_str());
    std::optional<TokenUsageData> stale;
    // Age is not checked here; without a cache, data stays empty and only the error is given.
    if (*cached) stale = std::move((*cached)->data);
    return VendorFigures{std::move(stale), false, std::move(code)};
}

UsageFetch usage_fetch(const std::vector<VendorFigures>& vendors) {
    UsageFetch result;
    std::vector<UsageSummary> summaries;
    for (const VendorFigures& v : vendors) {
        if (v.data) summaries.push_back(to_summary(*v.data));
        result.live = result.live || v.live;
        // The first error wins: "timeout" followed by "rate_limited" reports "timeout".
        if (v.error && !result.error) result.error = v.error;
    }
    result.summary = merge_summaries(std::move(summaries));
    return result;
}

}  // namespace velnor::usage
