/*
 * Holds the steps both ways of carrying a request share: recording the answer in TransferState,
 * waking the reader and rewriting a request for a redirect. When a response head is complete,
 * on_head_end either leaves it for a following one or publishes it; end then marks the transfer
 * done. Both finish in wake_reader, which goes through WakesAfter, so the reader resumes once the
 * outermost code of a handler has unwound or from a posted task.
 */
#include "proxy/transfer.hpp"

#include <initializer_list>
#include <utility>

#include "util/text.hpp"

namespace velnor::proxy {

namespace {

struct UrlParts {
    std::string scheme, host, port;
};

std::optional<UrlParts> url_parts(CURLU* u) {
    UrlParts parts;
    const std::initializer_list<std::pair<CURLUPart, std::string*>> wanted = {
        {CURLUPART_SCHEME, &parts.scheme}, {CURLUPART_HOST, &parts.host}, {CURLUPART_PORT, &parts.port}};
    for (const auto& [part, out] : wanted) {
        char* text = nullptr;
        if (curl_url_get(u, part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK)
            return std::nullopt;
        *out = util::text::ascii_lower(text);
        curl_free(text);
    }
    return parts;
}

}  // namespace

thread_local WakesAfter* WakesAfter::current = nullptr;

WakesAfter::~WakesAfter() {
    // Restored before the readers run, so a wake they cause goes to the outer scope or is posted,
    // not added to the list being walked.
    current = outer_;
    // A waker can be listed twice, since queueing leaves its continuation parked; the test skips
    // an entry whose continuation has already been taken.
    for (auto& waker : wakers_)
        if (waker->parked) std::exchange(waker->parked, nullptr)();
}

void WakesAfter::wake(std::shared_ptr<Waker> waker) {
    if (!waker->parked) return;
    if (current) return current->wakers_.push_back(std::move(waker));
    asio::post(waker->executor, std::exchange(waker->parked, nullptr));
}

void wake_reader(TransferState& st) {
    if (!st.armed || st.abandoned) return;
    // One wake for each arming: further events do nothing until the reader arms again.
    st.armed = false;
    if (auto w = st.waker.lock()) WakesAfter::wake(std::move(w));
}

bool is_answerable_status(unsigned status) {
    return status >= 100 && status <= 599 && status != 101;
}

void on_head_end(TransferState& st) {
    unsigned code = st.pending_status;
    if (code >= 100 && code < 200) return;
    if (code >= 300 && code < 400 && st.saw_location) return;  // followed, or failed as too many
    st.head_final = true;
    st.head = UpstreamHead{code, std::move(st.pending_headers)};
    wake_reader(st);
}

void fail_now(TransferState& st, std::string text) {
    st.done = true;
    st.failure = UpstreamFailure{FailureKind::Other, std::move(text)};
    wake_reader(st);
}

void end(TransferState& st, std::optional<UpstreamFailure> failure) {
    st.engine = nullptr;
    if (!failure && !st.head_final) {
        // A redirect still pending here was not followed, so clearing the flag lets on_head_end
        // publish, say, a 302 as the final answer.
        st.saw_location = false;
        on_head_end(st);
    }
    st.done = true;
    st.failure = std::move(failure);
    wake_reader(st);
}

bool is_idempotent(std::string_view method) {
    for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
        if (method == m) return true;
    return false;
}

std::expected<void, std::string> follow_redirect(UpstreamRequest& r, unsigned status, std::string_view location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    const std::string next(location);
    std::optional<UrlParts> from, to;
    char* text = nullptr;
    if (!u || curl_url_set(u.get(), CURLUPART_URL, r.url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK ||
        !(from = url_parts(u.get())))
        return std::unexpected(std::string("the gateway's redirect cannot be followed"));
    if (curl_url_set(u.get(), CURLUPART_URL, next.c_str(),
                     CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) != CURLUE_OK ||
        !(to = url_parts(u.get())) || curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
        return std::unexpected(std::string("the gateway redirected to an address that is not a URL"));
    r.url = text;
    curl_free(text);
    if (to->scheme != "http" && to->scheme != "https")
        return std::unexpected(std::string("the gateway redirected to a scheme other than http and https"));
    // A 303 turns PUT into GET without its body, while a 307 keeps both method and body.
    if ((status == 303 && r.method != "GET" && r.method != "HEAD") ||
        ((status == 301 || status == 302) && r.method == "POST")) {
        r.method = "GET";
        r.body.reset();
    }
    if (from->scheme != to->scheme || from->host != to->host || from->port != to->port)
        std::erase_if(r.headers,
                      [](const Header& h) { return util::text::ascii_iequals(h.first, "authorization"); });
    return {};
}

}  // namespace velnor::proxy
