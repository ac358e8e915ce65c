#pragma once
// The usage command's work for each vendor: the cache while it is fresh, else the gateway,
// and the last known figures when the gateway fails.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets.hpp"
#include "usage/client.hpp"
#include "usage/records.hpp"
#include "usage/summary.hpp"

namespace velnor::usage {

struct VendorFigures {
    std::optional<TokenUsageData> data;
    bool live = false;                 // fetched from the gateway in this call
    std::optional<std::string> error;  // the gateway's failure code
};

// One vendor's figures. Fails with "invalid_api_key", or with the display text of a cache
// file that cannot be read.
std::expected<VendorFigures, std::string> vendor_figures(const std::filesystem::path& data_dir,
                                                         secrets::Vendor vendor, std::string_view base_url,
                                                         std::string_view key, bool force_refresh,
                                                         std::chrono::milliseconds timeout = kRequestTimeout);

// The vendors' figures in the order they were handled, merged into the command's result.
UsageFetch usage_fetch(const std::vector<VendorFigures>& vendors);

}  // namespace velnor::usage
