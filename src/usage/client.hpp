#pragma once
// The gateway's own API read with a user's key: the usage endpoint and the model list.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "secrets.hpp"
#include "usage/records.hpp"

namespace velnor::usage {

// A failed request to the gateway, as the user interface is told it.
struct FetchError {
    enum class Kind { InvalidApiKey, RateLimited, ServerError, EndpointMissing, HttpStatus, Timeout, NetworkUnreachable, BadResponse };
    Kind kind = Kind::NetworkUnreachable;
    std::uint16_t status = 0;  // ServerError and HttpStatus
    std::string detail;        // BadResponse

    static FetchError of(Kind kind) { return {kind, 0, {}}; }
    static FetchError with_status(Kind kind, int status) { return {kind, std::uint16_t(status), {}}; }
    static FetchError bad_response(std::string detail) { return {Kind::BadResponse, 0, std::move(detail)}; }

    // "invalid_api_key", "rate_limited", "server_error:{}", "endpoint_missing", "http_status:{}",
    // "timeout", "network_unreachable" or "bad_response:{}".
    std::string code() const;
    bool operator==(const FetchError&) const = default;
};

// The usage endpoint's envelope.
struct UsageApiResponse {
    bool code = false;
    std::string message;
    std::optional<TokenUsageData> data;

    static std::expected<UsageApiResponse, std::string> from_json(const ordered_json& j);
};

struct ModelEntry {
    std::string id;
    static std::expected<ModelEntry, std::string> from_json(const ordered_json& j);
};

struct ModelList {
    std::vector<ModelEntry> data;
    static std::expected<ModelList, std::string> from_json(const ordered_json& j);
};

inline constexpr std::chrono::milliseconds kRequestTimeout{10000};

// The authenticated GET with the status mapping; a new client for every request. A key that
// cannot be sent as a header is `invalid_api_key`, without a request.
std::expected<platform::http::Response, FetchError> get_checked(const std::string& url, std::string_view key,
                                                                std::chrono::milliseconds timeout = kRequestTimeout);

// The figures inside the usage endpoint's envelope.
std::expected<TokenUsageData, FetchError> fetch(std::string_view base_url, std::string_view key,
                                                std::chrono::milliseconds timeout = kRequestTimeout);

// The model identifiers in the order of the reply.
std::expected<std::vector<std::string>, FetchError> model_ids(std::string_view base_url, std::string_view key,
                                                              std::chrono::milliseconds timeout = kRequestTimeout);

// Which tool a key belongs to, by its model list; none when the list does not tell.
std::expected<std::optional<secrets::Vendor>, FetchError> detect_vendor(
    std::string_view base_url, std::string_view key, std::chrono::milliseconds timeout = kRequestTimeout);

// Claude identifiers alone give Claude, GPT identifiers alone give Codex; anything else none.
std::optional<secrets::Vendor> vendor_from_model_ids(const std::vector<std::string>& ids);

}  // namespace velnor::usage
