/*
 * Asks the gateway for a key's usage figures or model list and turns each way this can fail into a
 * FetchError. Both calls take the same path: endpoint builds the address, get_checked sends the
 * request and sorts the status, and decode turns a successful body into a record. The vendor of a
 * key is then judged from the model list alone. No state is kept between calls.
 */
#include "usage/client.hpp"

#include <cstdio>

#include "util/text.hpp"

namespace velnor::usage {
namespace {

namespace http = platform::http;
using util::json::Reader;

// Drops every trailing slash of the base, so "base//" with "/v1/models" gives "base/v1/models".
// The path must bring its own leading slash.
std::string endpoint(std::string_view base_url, std::string_view path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url) + std::string(path);
}

// The body of a successful reply as one record of type T.
template <class T>
std::expected<T, FetchError> decode(const http::Response& response) {
    // A success status can still come with a body that failed to arrive. This is checked before
    // parsing, so that a broken transfer is not reported as a JSON error and a timeout keeps its
    // own kind.
    if (response.body_failure) {
        if (response.body_failure->timed_out) return std::unexpected(FetchError::of(FetchError::Kind::Timeout));
        return std::unexpected(FetchError::bad_response("decode: " + response.body_failure->message));
    }
    auto doc = parse_document(response.body);
    if (!doc) return std::unexpected(FetchError::bad_response("decode: " + doc.error()));
    auto record = T::from_json(*doc);
    if (!record) return std::unexpected(FetchError::bad_response("decode: " + record.error()));
    return std::move(*record);
}

}  // namespace

std::string FetchError::code() const {
    // Only the two status kinds and BadResponse carry a value after the colon: ServerError with
    // status 503 gives "server_error:503".
    switch (kind) {
        case Kind::InvalidApiKey: return "invalid_api_key";
        case Kind::RateLimited: return "rate_limited";
        case Kind::ServerError: return "server_error:" + std::to_string(status);
        case Kind::EndpointMissing: return "endpoint_missing";
        case Kind::HttpStatus: return "http_status:" + std::to_string(status);
        case Kind::Timeout: return "timeout";
        case Kind::NetworkUnreachable: return "network_unreachable";
        case Kind::BadResponse: return "bad_response:" + detail;
    }
    // Reached only when kind holds a value outside the enumeration.
    return "network_unreachable";
}

std::expected<UsageApiResponse, std::string> UsageApiResponse::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "struct UsageApiResponse");
    if (!r) return std::unexpected(r.error());
    UsageApiResponse u;
    r->defaulted("code", u.code).defaulted("message", u.message).optional("data", u.data);
    // The fields are read in one chain and finish gives the verdict on it, so the record is handed
    // out only after finish succeeds.
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return u;
}

std::expected<ModelEntry, std::string> ModelEntry::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "struct ModelEntry");
    if (!r) return std::unexpected(r.error());
    ModelEntry m;
    r->required("id", m.id);
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return m;
}

std::expected<ModelList, std::string> ModelList::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "struct ModelList");
    if (!r) return std::unexpected(r.error());
    ModelList m;
    r->defaulted("data", m.data);
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return m;
}

std::expected<http::Response, FetchError> get_checked(const std::string& url, std::string_view key,
                                                      std::chrono::milliseconds timeout) {
    // A key that cannot stand in a header (a line break in it, say) is no key the gateway gave.
    if (!http::is_header_value(key)) return std::unexpected(FetchError::of(FetchError::Kind::InvalidApiKey));
    // A client that cannot be built is reported as a bad response, though no request has been
    // sent.
    auto client = http::Client::build(timeout);
    if (!client) return std::unexpected(FetchError::bad_response("client build: " + client.error()));
    http::Request request;
    request.url = url;
    request.bearer = std::string(key);
    auto outcome = client->send(request);
    if (!outcome) {
        // The transport's message goes to stderr only; the returned error keeps just the timeout
        // or unreachable kind, with an empty detail.
        std::fprintf(stderr, "usage: transport error: %s\n", outcome.error().message.c_str());
        return std::unexpected(
            FetchError::of(outcome.error().timed_out ? FetchError::Kind::Timeout : FetchError::Kind::NetworkUnreachable));
    }
    int status = outcome->status;
    using K = FetchError::Kind;
    // The statuses with a kind of their own come before the ranges. Whatever is left, such as 403
    // or an unfollowed 302, falls through to HttpStatus with its number.
    if (status == 401) return std::unexpected(FetchError::of(K::InvalidApiKey));
    if (status == 404) return std::unexpected(FetchError::of(K::EndpointMissing));
    if (status == 429) return std::unexpected(FetchError::of(K::RateLimited));
    if (status >= 500 && status <= 599) return std::unexpected(FetchError::with_status(K::ServerError, status));
    if (status >= 200 && status <= 299) return std::move(*outcome);
    return std::unexpected(FetchError::with_status(K::HttpStatus, status));
}

std::expected<TokenUsageData, FetchError> fetch(std::string_view base_url, std::string_view key,
                                                std::chrono::milliseconds timeout) {
    auto response = get_checked(endpoint(base_url, "/api/usage/token/"), key, timeout);
    if (!response) return std::unexpected(response.error());
    auto envelope = decode<UsageApiResponse>(*response);
    if (!envelope) return std::unexpected(envelope.error());
    // A 2xx status is not enough: the envelope has its own success flag, and its message becomes
    // the detail of the error.
    if (!envelope->code) return std::unexpected(FetchError::bad_response("gateway code=false: " + envelope->message));
    // An envelope that reports success without figures is still a failure, so a caller with a
    // value always has data.
    if (!envelope->data) return std::unexpected(FetchError::bad_response("missing data field"));
    return std::move(*envelope->data);
}

std::expected<std::vector<std::string>, FetchError> model_ids(std::string_view base_url, std::string_view key,
                                                              std::chrono::milliseconds timeout) {
    auto response = get_checked(endpoint(base_url, "/v1/models"), key, timeout);
    if (!response) return std::unexpected(response.error());
    auto list = decode<ModelList>(*response);
    if (!list) return std::unexpected(list.error());
    std::vector<std::string> ids;
    ids.reserve(list->data.size());
    // The list is local and not used again, so the identifiers are moved out rather than copied.
    for (auto& entry : list->data) ids.push_back(std::move(entry.id));
    return ids;
}

std::expected<std::optional<secrets::Vendor>, FetchError> detect_vendor(std::string_view base_url,
                                                                        std::string_view key,
                                                                        std::chrono::milliseconds timeout) {
    // An error here means the list could not be had; an empty optional means it was read but does
    // not settle the vendor.
    auto ids = model_ids(base_url, key, timeout);
    if (!ids) return std::unexpected(ids.error());
    return vendor_from_model_ids(*ids);
}

// Compares prefixes without regard to ASCII case. Identifiers with neither prefix are ignored:
// "Claude-a" with "other" gives Claude, while "claude-a" with "gpt-b", or an empty list, gives
// none.
std::optional<secrets::Vendor> vendor_from_model_ids(const std::vector<std::string>& ids) {
    bool claude = false, gpt = false;
    for (const std::string& id : ids) {
        std::string lower = util::text::ascii_lower(id);
        claude = claude || lower.starts_with("claude");
        gpt = gpt || lower.starts_with("gpt");
    }
    if (claude && !gpt) return secrets::Vendor::Claude;
    if (gpt && !claude) return secrets::Vendor::Codex;
    return std::nullopt;
}

}  // namespace velnor::usage
