#pragma once
// The local proxy's request handler: each request the Codex CLI sends goes to the gateway base
// URL in force with the stored key as a bearer token, and the answer streams back unchanged but
// for connection-level headers. A few cases get a short reply of the proxy's own instead.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/asio.hpp"
#include "proxy/upstream.hpp"

namespace velnor::proxy {

// Gives the stored gateway key, none when none is stored, or why it could not be read; asked once
// for every forwarded request.
using KeySource = std::function<std::expected<std::optional<std::string>, std::string>()>;

// The status and message of a reply of the proxy's own.
using OwnReply = std::pair<unsigned, std::string>;

// The gateway base URL in force, shared by the server and every request.
struct BaseUrlCell {
    std::mutex mutex;
    std::string text;
};

// What every request is handled with; shared by all connections and never changed.
struct ProxyContext {
    std::shared_ptr<UpstreamClient> client;
    KeySource key_source;
    std::shared_ptr<BaseUrlCell> base_url;
    std::uint16_t port = 0;         // the port bound: the only one a request's Host may name
    std::function<bool()> chinese;  // the system language, asked when a failure is explained
};

using RequestHead = http::request_header<>;

// One request as the server hands it over: the head, read; the body, not yet.
struct Request {
    const RequestHead& head;
    // Reads the whole body; the error is the reply the client gets instead.
    std::function<asio::awaitable<std::expected<std::string, OwnReply>>()> read_body;
    // Told when the request first waits on the gateway, with a way to end it should the client
    // leave meanwhile. An answer that is there at once never waits.
    std::function<void(std::function<void()> abandon)> waiting;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;                // a reply of the proxy's own
    std::optional<Transfer> stream;  // or the gateway's body, as it arrives
};

// The status passed in and "kestrune-switch proxy: {message}" as the whole body; no headers.
Response error_response(unsigned status, std::string_view message);

// Never fails: every outcome is a response.
asio::awaitable<Response> handle(Request& request, const ProxyContext& ctx);

// The forwarding proper; an error is the status and message of the proxy's own reply.
asio::awaitable<std::expected<Response, OwnReply>> forward(Request& request, const ProxyContext& ctx);

// Whether the first `upgrade` header names websocket, in any letter case.
bool wants_websocket(const RequestHead& head);

// Why a request that a web page could have sent is refused: a Host other than this proxy's own
// address, or an Origin or Sec-Fetch-Site header. None for a request from a local program.
std::optional<std::string> refusal(const RequestHead& head, std::uint16_t port);

// The twelve request headers never sent upstream.
bool skip_request_header(std::string_view name);

// The nine connection-level headers dropped in both directions.
bool is_connection_managed(std::string_view name);

// The base URL without its trailing slashes, then the request target's path and query as received.
std::string target_url(std::string_view base_url, std::string_view target);

// The first part of a 502 for an upstream failure.
std::string_view failure_hint(FailureKind kind, bool chinese);

}  // namespace velnor::proxy
