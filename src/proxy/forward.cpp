/*
 * Turns one incoming request into one response: handle() turns away websocket upgrades and
 * requests that fail the Host and browser-header checks, then hands the rest to forward(). That
 * settles the key, the base URL and the headers before it reads the body, starts the transfer and
 * waits just for the gateway's head; the body stays in the Response as a stream. Early exits
 * travel as a status and message pair, which handle() makes into a reply. The base URL is shared
 * and read under its mutex.
 */
#include "proxy/forward.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "lang.hpp"
#include "platform/http.hpp"
#include "util/text.hpp"

namespace velnor::proxy {

namespace {

constexpr std::string_view kTimeoutZh = "连接 Velnor 服务器超时,请稍后重试;持续超时请检查网络或代理。";
constexpr std::string_view kTimeoutEn = "timed out reaching the Velnor server. Retry; if it persists, check your network or proxy.";
constexpr std::string_view kConnectZh = "本机连不上 Velnor 服务器(不是服务器故障)。请检查代理 / VPN —— 用 Clash 的话,试试关掉 TUN / 增强模式 / 穿透模式。";
constexpr std::string_view kConnectEn = "this machine cannot reach the Velnor server (the server itself is not the problem). Check your proxy / VPN — with Clash, try turning off TUN / enhanced mode.";
constexpr std::string_view kOtherHint = "upstream request failed.";

using util::text::ascii_iequals;

template <class List>
bool in_list(std::string_view name, const List& list) {
    return std::any_of(list.begin(), list.end(), [name](std::string_view n) { return ascii_iequals(name, n); });
}

constexpr std::array<std::string_view, 9> kConnectionManaged = {
    "te", "trailer", "upgrade", "connection", "keep-alive", "content-length", "transfer-encoding",
    "proxy-authenticate", "proxy-authorization"};

// A scheme ("http", "svn+ssh") followed by "://": the absolute form of a request target.
size_t authority_start(std::string_view target) {
    size_t i = 0;
    if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return 0;
    while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.'))
        ++i;
    return target.substr(i).starts_with("://") ? i + 3 : 0;
}

std::string path_and_query(std::string_view target) {
    if (target.starts_with('/')) return std::string(target);
    if (size_t start = authority_start(target)) {
        std::string_view rest = target.substr(start);
        // Without a match find_first_of gives npos, and substr would throw on it; the min turns
        // that into an empty rest.
        rest = rest.substr(std::min(rest.find_first_of("/?#"), rest.size()));
        std::string out;
        if (rest.empty() || rest.front() != '/') out += '/';
        out += rest;
        return out;
    }
    return "/";  // host and port (CONNECT), or "*"
}

bool has_http_scheme(std::string_view url) {
    auto lower = util::text::ascii_lower(url.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

Response error_response(unsigned status, std::string_view message) {
    Response r;
    r.status = status;
    r.body = "kestrune-switch proxy: ";
    r.body += message;
    return r;
}

asio::awaitable<Response> handle(Request& request, const ProxyContext& ctx) {
    // Before anything else: the Codex CLI falls back to plain HTTP on this reply.
    if (wants_websocket(request.head)) co_return error_response(426, "WebSocket not supported here; use HTTP");
    // Checked before forward(), so a refused request causes neither a key lookup nor a read of its
    // body.
    if (auto why = refusal(request.head, ctx.port)) co_return error_response(403, *why);
    auto forwarded = co_await forward(request, ctx);
    if (!forwarded) co_return error_response(forwarded.error().first, forwarded.error().second);
    co_return std::move(*forwarded);
}

asio::awaitable<std::expected<Response, OwnReply>> forward(Request& request, const ProxyContext& ctx) {
    using Failure = OwnReply;
    auto failed = [&ctx](FailureKind kind, std::string_view detail) {
        bool chinese = ctx.chinese ? ctx.chinese() : lang::detect();
        std::string text(failure_hint(kind, chinese));
        text += " (detail: ";
        text += detail;
        text += ")";
        return std::unexpected(Failure{502, std::move(text)});
    };
    // Two layers: the outer one says whether the key could be read, the inner one whether there is
    // a key. With no key_source the inner one is empty, which ends in the 401 below.
    auto stored = ctx.key_source ? ctx.key_source() : std::optional<std::string>{};
    // A key that is stored but cannot be read now (descriptors run out, say) is not "no key".
    if (!stored) co_return failed(FailureKind::Other, "the stored gateway key could not be read: " + stored.error());
    std::optional<std::string>& key = *stored;
    if (!key) co_return std::unexpected(Failure{401, "no gateway API key set in Kestrune Switch"});

    std::string base;
    {
        // Held just for the copy, never across a co_await; a base URL changed later does not
        // affect this request.
        std::lock_guard lock(ctx.base_url->mutex);
        base = ctx.base_url->text;
    }
    std::string url = target_url(base, request.head.target());

    // Taken before the body is read, so that chunked trailers stay out.
    Headers headers;
    bool has_body = false;
    for (const auto& field : request.head) {
        std::string_view name = field.name_string();
        // Must come before the skip below, which drops both of these names. It also keeps
        // "Content-Length: 0" apart from no body at all: the first goes upstream as an empty body,
        // the second as none.
        if (in_list(name, std::array<std::string_view, 2>{"content-length", "transfer-encoding"})) has_body = true;
        if (skip_request_header(name)) continue;
        headers.emplace_back(std::string(name), std::string(field.value()));
    }

    auto body = co_await request.read_body();
    // The error already carries its own status, so it is passed on as it is and not made a 502 by
    // failed().
    if (!body) co_return std::unexpected(std::move(body.error()));

    // A key with a line break in it would otherwise add headers of its own choosing.
    if (!platform::http::is_header_value(*key)) co_return failed(FailureKind::Other, "the stored gateway key is not a valid header value");
    // Tested on the joined URL, so an empty base is caught too: it leaves just the path, such as
    // "/v1/x".
    if (!has_http_scheme(url))
        co_return failed(FailureKind::Other, "the gateway URL must begin with http:// or https://");
    // The client's own authorization header was skipped in the loop above, so the stored key's is
    // the only one sent.
    headers.emplace_back("authorization", "Bearer " + *key);

    UpstreamRequest upstream{std::string(request.head.method_string()), std::move(url), std::move(headers),
                             has_body ? std::optional(std::move(*body)) : std::nullopt};
    Transfer transfer = ctx.client->start(std::move(upstream), co_await asio::this_coro::executor);
    // Registered before head() is awaited, since that is where the wait on the gateway begins. The
    // callback holds its own copy of `waiting`, not a reference to the request.
    if (request.waiting)
        transfer.before_waiting([waiting = request.waiting, abandon = transfer.abandoner()] { waiting(abandon); });
    auto head = co_await transfer.head();
    // The last point at which an upstream failure can become a 502; from here on the reply has the
    // gateway's status.
    if (!head) co_return failed(head.error().kind, head.error().text);

    Response response;
    response.status = head->status;
    for (auto& h : head->headers)
        if (!is_connection_managed(h.first)) response.headers.push_back(std::move(h));
    response.stream = std::move(transfer);
    co_return response;
}

bool wants_websocket(const RequestHead& head) {
    auto it = head.find(http::field::upgrade);
    if (it == head.end()) return false;
    std::string_view value = it->value();
    // A value with control or non-ASCII bytes counts as no websocket request; the request goes on,
    // and its upgrade header is dropped before sending.
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    // A substring search, so a list such as "h2c, WebSocket" matches too.
    return util::text::ascii_lower(value).find("websocket") != std::string::npos;
}

std::optional<std::string> refusal(const RequestHead& head, std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    auto hosts = head.equal_range(http::field::host);
    bool own_host = false;
    // A missing Host and a repeated one are both refused, as own_host stays false.
    if (std::distance(hosts.first, hosts.second) == 1) {
        std::string_view host = hosts.first->value();
        // The port is compared as text and must be present: for port 8080, "localhost:8080"
        // passes, while "localhost" and "localhost:08080" do not.
        auto colon = host.rfind(':');
        own_host = colon != std::string_view::npos && host.substr(colon + 1) == port_text &&
                   (host.substr(0, colon) == "127.0.0.1" || ascii_iequals(host.substr(0, colon), "localhost"));
    }
    if (!own_host) {
        std::string text = "request refused: Host must be 127.0.0.1:";
        text += port_text;
        text += " or localhost:";
        text += port_text;
        return text;
    }
    // Presence alone decides; the values are not looked at.
    if (head.find("origin") != head.end() || head.find("sec-fetch-site") != head.end())
        return std::string("request refused: requests from web pages are not served");
    return std::nullopt;
}

bool skip_request_header(std::string_view name) {
    return is_connection_managed(name) || in_list(name, std::array<std::string_view, 3>{"host", "authorization", "accept-encoding"});
}

bool is_connection_managed(std::string_view name) {
    return in_list(name, kConnectionManaged);
}

std::string target_url(std::string_view base_url, std::string_view target) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    // The base's own path is kept in front: a base ending in "/api//" with the target "/v1/x?y=1"
    // gives a URL ending in "/api/v1/x?y=1".
    return std::string(base_url) + path_and_query(target);
}

std::string_view failure_hint(FailureKind kind, bool chinese) {
    switch (kind) {
        case FailureKind::Timeout:
            return chinese ? kTimeoutZh : kTimeoutEn;
        case FailureKind::Connect:
            return chinese ? kConnectZh : kConnectEn;
        case FailureKind::Other:
            break;
    }
    // Has no translation, so `chinese` makes no difference here. Each view returned points to a
    // constant and stays valid for the whole run.
    return kOtherHint;
}

}  // namespace velnor::proxy
