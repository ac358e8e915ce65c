#include "proxy/upstream.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/ssl.hpp>

#include "platform/http.hpp"
#include "util/text.hpp"

namespace velnor::proxy {

struct PlainConnection;

// A connection's wake-up: the reader parks its continuation here and the engine posts it. (A timer
// would do as well, but setting one that is the loop's earliest costs a system call.)
struct Waker {
    explicit Waker(const asio::any_io_executor& executor) : executor(executor) {}
    asio::any_io_executor executor;
    std::move_only_function<void()> parked;
};

// Readers woken while one of the engine's handlers runs resume when that handler is done, on the
// loop, without another turn of it. A reader never resumes inside the engine's own code.
class WakesAfter {
  public:
    WakesAfter() : outer_(current) { current = this; }
    ~WakesAfter() {
        current = outer_;
        for (auto& waker : wakers_)
            if (waker->parked) std::exchange(waker->parked, nullptr)();
    }
    WakesAfter(const WakesAfter&) = delete;
    WakesAfter& operator=(const WakesAfter&) = delete;

    static void wake(std::shared_ptr<Waker> waker) {
        if (!waker->parked) return;
        if (current) return current->wakers_.push_back(std::move(waker));
        asio::post(waker->executor, std::exchange(waker->parked, nullptr));
    }

  private:
    static thread_local WakesAfter* current;
    WakesAfter* outer_;
    std::vector<std::shared_ptr<Waker>> wakers_;
};

thread_local WakesAfter* WakesAfter::current = nullptr;

// Everything here is touched on the event loop of the connection that started the transfer.
struct TransferState {
    // Fixed when the transfer starts.
    std::weak_ptr<Waker> waker;
    UpstreamRequest request;
    std::size_t high_water = 0;

    // While the transfer is in its engine: carried by libcurl, or on a connection of our own.
    UpstreamClient::Engine* engine = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::shared_ptr<PlainConnection> plain;
    std::string plain_head;  // the request's head as our own connection sends it
    bool body_in_head = false;  // a small body sent with the head, in one TLS record
    bool retried = false;    // sent again on a fresh connection
    long redirects_left = 10;
    char error_buffer[CURL_ERROR_SIZE] = {};
    unsigned pending_status = 0;
    Headers pending_headers;
    std::size_t pending_bytes = 0;  // of the response head being read
    bool saw_location = false;
    bool head_final = false;
    bool sent = false;      // the request went out on a connection
    bool answered = false;  // and a response head began to come back on it
    std::optional<std::string> refused;  // why the transfer was stopped from one of its callbacks

    // What the reader takes.
    bool armed = false;  // the reader waits and wants a wake-up
    bool abandoned = false;
    std::optional<UpstreamHead> head;
    bool head_taken = false;
    BodyPieces pieces;
    std::size_t buffered = 0;
    bool paused = false;
    bool done = false;
    std::optional<UpstreamFailure> failure;
};

namespace {

using platform::http::trim_blanks;

void wake_reader(TransferState& st) {
    if (!st.armed || st.abandoned) return;
    st.armed = false;
    if (auto w = st.waker.lock()) WakesAfter::wake(std::move(w));
}

FailureKind classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::Timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_PROXY:
            return FailureKind::Connect;
        default:
            return FailureKind::Other;
    }
}

// The end of a response head: the final one unless curl goes on to another (interim or redirect).
void on_head_end(TransferState& st) {
    unsigned code = st.pending_status;
    if (code >= 100 && code < 200) return;
    if (code >= 300 && code < 400 && st.saw_location) return;  // followed, or failed as too many
    st.head_final = true;
    st.head = UpstreamHead{code, std::move(st.pending_headers)};
    wake_reader(st);
}

// The response head as a whole; libcurl has a limit of its own for a single line.
constexpr std::size_t kResponseHeadLimit = 64 * 1024;
constexpr std::string_view kHeadTooLarge = "the gateway's response head is too large";
constexpr std::string_view kInvalidHead = "the gateway's response head is not valid HTTP";

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos))
            return false;
    return true;
}

// Field text: no control byte but the tab, so no CR or LF that could begin a line of its own.
bool is_field_text(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool is_status_line(std::string_view line) {
    // "HTTP/1.1 200 OK", the reason optional
    return line.size() >= 12 && line.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(line[5])) &&
           line[6] == '.' && std::isdigit(static_cast<unsigned char>(line[7])) && line[8] == ' ' &&
           std::isdigit(static_cast<unsigned char>(line[9])) && std::isdigit(static_cast<unsigned char>(line[10])) &&
           std::isdigit(static_cast<unsigned char>(line[11])) && (line.size() == 12 || line[12] == ' ') &&
           is_field_text(line);
}

// One line of a response head, as libcurl hands it over. A head the proxy would not take as
// HTTP itself is refused whole: passing it on could split one header into two for the client.
bool read_head_line(TransferState& st, std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
        on_head_end(st);
        return true;
    }
    if (line.starts_with("HTTP/")) {
        if (!is_status_line(line)) return false;
        st.pending_status = unsigned(line[9] - '0') * 100 + unsigned(line[10] - '0') * 10 + unsigned(line[11] - '0');
        st.pending_headers.clear();
        st.pending_bytes = 0;
        st.saw_location = false;
        st.answered = true;
        return true;
    }
    if (!is_field_text(line)) return false;
    if (line.front() == ' ' || line.front() == '\t') {  // a folded line goes on the one before
        if (st.pending_headers.empty()) return false;
        st.pending_headers.back().second += ' ';
        st.pending_headers.back().second += trim_blanks(line);
        return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
        return false;
    std::string_view name = line.substr(0, colon), value = trim_blanks(line.substr(colon + 1));
    if (!value.empty() && util::text::ascii_iequals(name, "location")) st.saw_location = true;
    st.pending_headers.emplace_back(std::string(name), std::string(value));
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& st = *static_cast<TransferState*>(user);
    size_t len = size * count;
    if (st.head_final) return len;  // trailers are not passed on
    st.pending_bytes += len;
    if (st.pending_bytes > kResponseHeadLimit) {
        st.refused = std::string(kHeadTooLarge);
        return 0;
    }
    try {
        if (read_head_line(st, std::string_view(data, len))) return len;
        st.refused = std::string(kInvalidHead);
        return 0;
    } catch (const std::bad_alloc&) {
        st.refused = std::string(kHeadTooLarge);  // what would not fit is the head
        return 0;
    }
}

// Called before the request goes out on a connection. A request that is not idempotent goes out
// once: when the gateway drops it unanswered on a reused connection, libcurl would send it again.
int on_prereq(void* user, char*, char*, int, int) {
    auto& st = *static_cast<TransferState*>(user);
    if (st.sent && !st.answered) {
        st.refused = "the gateway closed the connection without answering; the request was not sent again";
        return CURL_PREREQFUNC_ABORT;
    }
    st.sent = true;
    st.answered = false;
    return CURL_PREREQFUNC_OK;
}

bool is_idempotent(std::string_view method) {
    for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
        if (method == m) return true;
    return false;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& st = *static_cast<TransferState*>(user);
    size_t len = size * count;
    if (!st.head_final) {
        st.saw_location = false;
        on_head_end(st);
    }
    if (st.abandoned) return 0;
    if (st.buffered >= st.high_water) {
        st.paused = true;
        return CURL_WRITEFUNC_PAUSE;  // curl keeps this piece and hands it over again on resume
    }
    try {
        st.pieces.data.append(data, len);
        st.pieces.sizes.push_back(len);
    } catch (const std::bad_alloc&) {
        st.refused = "out of memory";
        return 0;
    }
    st.buffered += len;
    wake_reader(st);
    return len;
}

// A gateway address carried on connections of our own: HTTP straight to the host, in the clear or
// over TLS, in the simple form gateway addresses take. Anything else (a proxy on the way, user
// names, bytes that libcurl would rewrite) stays with libcurl.
struct PlainTarget {
    bool tls = false;
    std::string host;  // a name or an address, without brackets
    std::uint16_t port = 80;
    std::string authority;  // the Host header
    std::string origin;     // what a pooled connection is matched by
    std::string path;       // path and query
};

std::optional<PlainTarget> plain_target(std::string_view url) {
    const bool tls = url.size() >= 8 && util::text::ascii_iequals(url.substr(0, 8), "https://");
    if (!tls && (url.size() < 7 || !util::text::ascii_iequals(url.substr(0, 7), "http://")))
        return std::nullopt;
    std::string_view rest = url.substr(tls ? 8 : 7);
    size_t end = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view authority = rest.substr(0, end), path = rest.substr(end);
    for (unsigned char c : path)
        if (c <= 0x20 || c >= 0x7f || c == '#') return std::nullopt;
    std::string_view host = authority, port;
    bool bracketed = authority.starts_with('[');
    if (bracketed) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || after.size() == 1)) return std::nullopt;
        if (!after.empty()) port = after.substr(1);
        boost::system::error_code ec;
        asio::ip::make_address_v6(host, ec);
        if (ec || host.find('%') != std::string_view::npos) return std::nullopt;
    } else {
        size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            host = authority.substr(0, colon);
            if (port.empty()) return std::nullopt;
        }
        if (host.empty()) return std::nullopt;
        for (unsigned char c : host)
            if (!std::isalnum(c) && c != '-' && c != '.') return std::nullopt;
    }
    PlainTarget t;
    t.tls = tls;
    t.port = tls ? 443 : 80;
    if (!port.empty()) {
        unsigned value = 0;
        if (port.size() > 5) return std::nullopt;
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            value = value * 10 + unsigned(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        t.port = std::uint16_t(value);
    }
    t.host = host;
    t.authority = bracketed ? "[" + t.host + "]" : t.host;
    if (t.port != (tls ? 443 : 80)) t.authority += ":" + std::to_string(t.port);
    t.origin =
        (tls ? "https://" : "http://") + util::text::ascii_lower(t.host) + ":" + std::to_string(t.port);
    t.path = path.empty() ? "/" : path.front() == '?' ? "/" + std::string(path) : std::string(path);
    return t;
}

// The request as our own connection sends it: what libcurl would send, less what it adds of its own.
std::string plain_request_head(const UpstreamRequest& r, const PlainTarget& t) {
    std::string out;
    out.reserve(128 + r.url.size() + r.headers.size() * 48);
    out += r.method;
    out += ' ';
    out += t.path;
    out += " HTTP/1.1\r\nHost: ";
    out += t.authority;
    out += "\r\n";
    if (!has_header(r.headers, "accept")) out += "Accept: */*\r\n";
    for (const auto& [name, value] : r.headers) {
        out += name;
        out += value.empty() ? ":" : ": ";
        out += value;
        out += "\r\n";
    }
    if (r.body && r.method != "HEAD") {
        out += "Content-Length: ";
        out += std::to_string(r.body->size());
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// Where the blank line that ends a response head ends, searched from `from`; npos before it came.
size_t head_end(std::string_view data, size_t from) {
    for (size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
        if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
        if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    }
    return std::string_view::npos;
}

// A whole response head, line by line, under the rules libcurl's lines are held to.
bool read_plain_head(TransferState& st, std::string_view head) {
    for (size_t pos = 0, lf; pos < head.size(); pos = lf + 1) {
        lf = head.find('\n', pos);
        std::string_view line = head.substr(pos, lf + 1 - pos);
        if (pos == 0 && !line.starts_with("HTTP/")) return false;
        if (line == "\n" || line == "\r\n") break;  // the end, taken by the caller
        if (!read_head_line(st, line)) return false;
    }
    return true;
}

// How the body of an answer is delimited, and whether the connection may carry another request.
struct Framing {
    enum class Kind { None, Length, Chunked, UntilClose } kind = Kind::None;
    std::uint64_t length = 0;
    bool reusable = false;
};

template <class Each>
void for_each_item(std::string_view list, Each each) {
    while (!list.empty()) {
        size_t comma = std::min(list.find(','), list.size());
        std::string_view item = util::text::trim(list.substr(0, comma));
        list.remove_prefix(std::min(comma + 1, list.size()));
        if (!item.empty()) each(item);
    }
}

// None when the head frames its body in a way that cannot be trusted.
std::optional<Framing> framing_of(const Headers& headers, unsigned status, bool head_request, bool http10) {
    bool coded = false, chunked = false, close = false, keep_alive = false;
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
        using util::text::ascii_iequals;
        if (ascii_iequals(name, "transfer-encoding")) {
            coded = true;
            for_each_item(value,
                          [&](std::string_view coding) { chunked = ascii_iequals(coding, "chunked"); });
        } else if (ascii_iequals(name, "content-length")) {
            std::string_view digits = util::text::trim(value);
            if (digits.empty() || digits.size() > 18) return std::nullopt;
            std::uint64_t n = 0;
            for (char c : digits) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
                n = n * 10 + std::uint64_t(c - '0');
            }
            if (length && *length != n) return std::nullopt;
            length = n;
        } else if (ascii_iequals(name, "connection")) {
            for_each_item(value, [&](std::string_view option) {
                if (ascii_iequals(option, "close")) close = true;
                if (ascii_iequals(option, "keep-alive")) keep_alive = true;
            });
        }
    }
    Framing f;
    f.reusable = !close && (!http10 || keep_alive) && !head_request;
    if (head_request || status == 204 || status == 304) return f;
    if (coded) {
        // A length beside a coding is a smuggler's mark: the coding wins, the connection goes.
        f.kind = chunked ? Framing::Kind::Chunked : Framing::Kind::UntilClose;
        f.reusable = f.reusable && chunked && !length;
    } else if (length) {
        f.kind = Framing::Kind::Length;
        f.length = *length;
    } else {
        f.kind = Framing::Kind::UntilClose;
        f.reusable = false;
    }
    return f;
}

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

// The next request of a redirect, as libcurl makes it: the Location taken against the URL that
// answered, POST turned into GET where browsers do so (anything but HEAD after a 303), and the
// key kept only for the same scheme, host and port.
std::expected<void, std::string> follow_redirect(UpstreamRequest& r, unsigned status,
                                                 std::string_view location) {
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

void fail_now(TransferState& st, std::string text) {
    st.done = true;
    st.failure = UpstreamFailure{FailureKind::Other, std::move(text)};
    wake_reader(st);
}

}  // namespace

// A gateway connection of our own, in the clear or over TLS, and the one transfer it carries, if
// any. Its handlers run on its engine's loop, and do nothing once the connection is closed or the
// engine is gone.
struct PlainConnection {
    enum class Phase { Head, Length, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailers };
    static constexpr std::size_t kReadSize = 16 * 1024;

    PlainConnection(UpstreamClient::Engine* e, const asio::any_io_executor& executor)
        : engine(e), socket(executor) {}
    ~PlainConnection();

    UpstreamClient::Engine* engine;
    asio::ip::tcp::socket socket;
    std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls;  // over `socket`, for an https gateway
    PlainTarget target;
    beast::flat_buffer in{kResponseHeadLimit + kReadSize};
    std::shared_ptr<TransferState> st;
    bool closed = false, reading = false, writing = false;
    bool reused = false;            // it answered a request before this one
    bool answered = false;          // a byte of this request's answer came
    bool keep = false;              // it may carry another request after this answer
    bool pool_after_write = false;  // answered while its request was still going out
    Phase phase = Phase::Head;
    std::uint64_t left = 0;   // of the body, or of the chunk
    std::size_t scanned = 0;  // of the head so far, searched for its end
    std::size_t trailer_bytes = 0;
    // While connecting.
    bool connecting = false;
    std::optional<asio::steady_timer> deadline;
    std::optional<asio::ip::tcp::resolver> resolver;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::size_t next_endpoint = 0;
    std::string connect_error;
};

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (util::text::ascii_iequals(h.first, name)) return true;
    return false;
}

// What every engine shares: the settings, and the name cache and TLS sessions behind the locks
// that libcurl asks for, one per kind of data.
struct UpstreamClient::Shared {
    UpstreamOptions options;
    CURLSH* share = nullptr;
    // TLS on connections of our own, checked as libcurl checks it; none: libcurl carries https.
    // Made for the first https request, since loading the trust store costs memory. The last
    // session each gateway gave, for a new connection to resume.
    std::once_flag tls_made;
    std::optional<asio::ssl::context> tls;
    std::mutex sessions_mutex;
    std::unordered_map<std::string, SSL_SESSION*> sessions;
    std::uint64_t id = 0;  // never the same for two clients of the process
    // The environment's proxy settings, read when the client is made; empty: none.
    std::string http_proxy, https_proxy, no_proxy;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    std::mutex mutex;  // guards `engines` and `stopping`
    std::vector<std::unique_ptr<Engine>> engines;
    bool stopping = false;

    ~Shared();

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[size_t(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[size_t(data)].unlock();
    }
};

namespace {
int connection_index();
}  // namespace

// One event loop's transfers: a multi handle driven by the loop through curl's socket interface.
// libcurl is never entered from one of its own callbacks, and those callbacks only record what
// happened and cancel timers, so a reader always resumes from the loop itself.
struct UpstreamClient::Engine {
    static constexpr std::size_t kIdleConnections = 8;

    // A socket libcurl watches. The descriptor only registers it with the loop: the socket is
    // libcurl's, which says so before closing it. A connection socket of our own opening stays
    // registered while it waits in the pool, and leaves through the close callback; any other
    // (the name resolver's) leaves when libcurl stops watching it.
    struct Watch {
        explicit Watch(const asio::any_io_executor& executor) : descriptor(executor) {}
        asio::posix::stream_descriptor descriptor;
        int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
        bool reading = false, writing = false;
        bool live = true;
        bool own = false;
        bool watched_out = false;  // the loop watches it for writing too, once asked to
    };

    Shared& shared;
    asio::execution_context* context;
    asio::any_io_executor executor;
    CURLM* multi = nullptr;
    asio::steady_timer timer;
    bool timer_set = false;
    std::optional<asio::steady_timer::time_point> due;  // when libcurl wants to be called, if at all
    bool due_now = false;  // libcurl wants to be called at once
    bool due_posted = false;
    bool acting = false;  // inside a call of libcurl's
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
    std::unordered_set<curl_socket_t> opened;  // connection sockets of our own opening, still open
    std::unordered_set<curl_socket_t> shed;    // of those, shut as surplus and left for libcurl to close
    std::unordered_map<CURL*, std::shared_ptr<TransferState>> live;
    std::vector<CURL*> spare;  // handles kept for reuse
    // Connections of our own: every open one, and the idle ones ready for another request.
    using PlainPtr = std::shared_ptr<PlainConnection>;
    std::unordered_set<PlainConnection*> plain_open;
    std::vector<PlainPtr> plain_idle;

    Engine(Shared& s, asio::any_io_executor ex)
        : shared(s), context(&asio::query(ex, asio::execution::context)), executor(ex), timer(ex) {}

    ~Engine() {
        for (PlainConnection* c : std::vector<PlainConnection*>(plain_open.begin(), plain_open.end())) {
            PlainPtr held = c->st ? c->st->plain : nullptr;
            std::shared_ptr<TransferState> sp = held ? detach(held) : nullptr;
            close(*c);
            if (sp) end(*sp, UpstreamFailure{FailureKind::Other, "the proxy is shutting down"});
        }
        plain_idle.clear();
        while (!live.empty()) finish(live.begin()->first, UpstreamFailure{FailureKind::Other, "the proxy is shutting down"});
        for (CURL* e : spare) curl_easy_cleanup(e);
        if (multi) curl_multi_cleanup(multi);  // closes the pooled connections through the callbacks below
        for (auto& entry : watches) forget_watch(*entry.second);
        timer.cancel();
    }

    bool init() {
        multi = static_cast<CURLM*>(platform::http::new_multi());
        if (!multi) return false;
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        return true;
    }

    static void forget_watch(Watch& w) {
        w.live = false;
        boost::system::error_code ec;
        w.descriptor.cancel(ec);
        if (w.descriptor.is_open()) w.descriptor.release();
    }

    void forget(curl_socket_t s) {
        auto it = watches.find(s);
        if (it == watches.end()) return;
        forget_watch(*it->second);
        watches.erase(it);
    }

    static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
        auto& engine = *static_cast<Engine*>(user);
        if (what == CURL_POLL_REMOVE) {
            auto it = engine.watches.find(s);
            if (it != engine.watches.end() && it->second->own) {
                it->second->wanted = 0;
            } else {
                engine.forget(s);
            }
            return 0;
        }
        try {
            auto& slot = engine.watches[s];
            // Once watched for writing (while connecting), a socket would wake the loop as
            // writable with every later wait for reading: registered afresh, it does not.
            if (slot && slot->watched_out && !(what & CURL_POLL_OUT)) {
                forget_watch(*slot);
                slot.reset();
            }
            if (!slot) {
                slot = std::make_shared<Watch>(engine.executor);
                boost::system::error_code ec;
                slot->descriptor.assign(s, ec);
                if (ec) {
                    engine.watches.erase(s);
                    return -1;  // libcurl fails the transfers on this socket
                }
                slot->own = engine.opened.contains(s);
            }
            slot->wanted = what;
            engine.arm(slot);
            return 0;
        } catch (const std::bad_alloc&) {
            engine.forget(s);
            return -1;
        }
    }

    // Connection sockets are opened close-on-exec, so that programs the application starts never
    // hold a gateway connection open.
    static curl_socket_t on_open(void* user, curlsocktype, curl_sockaddr* address) {
        auto& engine = *static_cast<Engine*>(user);
        curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (s == CURL_SOCKET_BAD) return s;
        engine.forget(s);  // a number closed behind our back, were that ever to happen
        try {
            engine.opened.insert(s);
        } catch (const std::bad_alloc&) {
            ::close(s);
            return CURL_SOCKET_BAD;
        }
        return s;
    }

    static int on_close(void* user, curl_socket_t s) {
        auto& engine = *static_cast<Engine*>(user);
        engine.forget(s);
        engine.opened.erase(s);
        engine.shed.erase(s);
        return ::close(s);
    }

    // libcurl names the one time at which it wants to be called next, and tells again only when
    // that time changes. Setting the loop's clock is a system call, so a clock already set for no
    // later than the time asked stays as it is; firing early, it is set again for that time.
    static int on_timer(CURLM*, long ms, void* user) {
        auto& engine = *static_cast<Engine*>(user);
        engine.due.reset();
        engine.due_now = ms == 0;
        if (ms < 0) return 0;
        if (ms == 0) {
            if (engine.acting) return 0;  // the action under way calls again before it ends
            try {
                engine.post_due();
            } catch (const std::bad_alloc&) {
                return -1;
            }
            return 0;
        }
        engine.due = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(ms);
        if (!engine.timer_set || engine.timer.expiry() > *engine.due) engine.set_timer(*engine.due);
        return 0;
    }

    void set_timer(asio::steady_timer::time_point when) {
        timer_set = true;
        timer.expires_at(when);
        timer.async_wait([this](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted) return;  // set anew meanwhile
            WakesAfter wakes;
            timer_set = false;
            if (!due) return;
            if (*due > asio::steady_timer::clock_type::now()) return set_timer(*due);
            due.reset();
            act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    // Waits for what libcurl wants of the socket, one wait per direction at a time.
    void arm(const std::shared_ptr<Watch>& w) {
        if ((w->wanted & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                     [this, w](boost::system::error_code ec) {
                                         WakesAfter wakes;
                                         ready(w, ec, CURL_POLL_IN);
                                     });
        }
        if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->watched_out = true;
            w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                     [this, w](boost::system::error_code ec) {
                                         WakesAfter wakes;
                                         ready(w, ec, CURL_POLL_OUT);
                                     });
        }
    }

    void ready(const std::shared_ptr<Watch>& w, boost::system::error_code ec, int direction) {
        (direction == CURL_POLL_IN ? w->reading : w->writing) = false;
        if (!w->live || ec == asio::error::operation_aborted || !(w->wanted & direction)) return;
        int mask = ec ? CURL_CSELECT_ERR : direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
        act(w->descriptor.native_handle(), mask);
        if (w->live) arm(w);
    }

    void act(curl_socket_t s, int mask) {
        int running = 0;
        acting = true;
        curl_multi_socket_action(multi, s, mask, &running);
        // Asked meanwhile to be called again at once: done here rather than on another turn of the loop.
        for (int again = 0; due_now && again < 4; ++again) {
            due_now = false;
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        acting = false;
        if (due_now) post_due();
        collect();
    }

    void post_due() {
        if (due_posted) return;
        asio::post(executor, [this] {
            WakesAfter wakes;
            due_posted = false;
            if (due_now) act(CURL_SOCKET_TIMEOUT, 0);  // unless run meanwhile
        });
        due_posted = true;
    }

    // Hands every finished transfer back to its reader.
    void collect() {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURLcode code = msg->data.result;
            std::optional<UpstreamFailure> failure;
            if (code != CURLE_OK) {
                auto it = live.find(msg->easy_handle);
                TransferState* st = it != live.end() ? it->second.get() : nullptr;
                std::string text;
                if (st && st->refused) {
                    text = *st->refused;
                } else if (code == CURLE_OUT_OF_MEMORY && st && !st->head_final) {
                    text = kHeadTooLarge;  // libcurl's limit for one line of the head
                } else {
                    text = st && st->error_buffer[0] ? std::string(st->error_buffer) : curl_easy_strerror(code);
                }
                failure = UpstreamFailure{st && st->refused ? FailureKind::Other : classify(code), std::move(text)};
            }
            finish(msg->easy_handle, std::move(failure));
        }
        if (live.empty()) shed_surplus();
    }

    // With no transfer left, every connection is idle: those beyond a few are shut at once. libcurl
    // sees them dead and closes them the next time it looks at its pool.
    void shed_surplus() {
        if (opened.size() <= shed.size() + kIdleConnections) return;
        size_t keep = kIdleConnections;
        for (curl_socket_t s : opened) {
            if (shed.contains(s)) continue;
            if (keep > 0) {
                --keep;
                continue;
            }
            ::shutdown(s, SHUT_RDWR);
            shed.insert(s);
        }
    }

    // A handle with the settings every transfer shares; kept for reuse with them in place.
    CURL* make_handle() {
        CURL* e = curl_easy_init();
        if (!e) return nullptr;
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(shared.options.connect_timeout.count()));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // The body is already here: a client's Expect goes on, but nothing waits for its answer.
        curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
        curl_easy_setopt(e, CURLOPT_SHARE, shared.share);
        if (shared.options.ca_file) {
            curl_easy_setopt(e, CURLOPT_CAINFO, shared.options.ca_file->c_str());
            curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        }
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        return e;
    }

    // What differs from one transfer to the next; everything a transfer before may have set.
    void configure(CURL* e, TransferState& st) {
        const UpstreamRequest& r = st.request;
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, st.redirects_left);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, st.error_buffer);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION,
                         is_idempotent(r.method) ? curl_prereq_callback(nullptr) : curl_prereq_callback(on_prereq));
        curl_easy_setopt(e, CURLOPT_PREREQDATA, &st);
        // The proxy settings of the environment, as libcurl would read them, but read only once.
        const std::string& proxy = util::text::ascii_lower(std::string_view(r.url).substr(0, 6)) == "https:"
                                       ? shared.https_proxy
                                       : shared.http_proxy;
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, shared.no_proxy.c_str());
        // A gateway that sends a body after a reply to HEAD would leave it to be read as the next answer.
        bool head = r.method == "HEAD";
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, long(head));
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
        if (head) {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (r.body) {
            curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body->size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
            // Plain POST stays curl's POST, so a 301/302/303 turns it into a GET as browsers do.
            if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            if (r.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
    }

    void add(const std::shared_ptr<TransferState>& sp) {
        TransferState& st = *sp;
        CURL* e = spare.empty() ? make_handle() : spare.back();
        if (!e) return fail_now(st, "curl_easy_init failed");
        if (!spare.empty()) spare.pop_back();
        configure(e, st);
        const UpstreamRequest& r = st.request;
        curl_slist* list = nullptr;
        auto append = [&list](const std::string& line) {
            if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
        };
        for (const auto& [name, value] : r.headers) append(value.empty() ? name + ";" : name + ": " + value);
        // curl would otherwise add headers of its own that the client never sent.
        if (r.body && !has_header(r.headers, "content-type")) append("Content-Type:");
        if (!has_header(r.headers, "expect")) append("Expect:");
        st.header_list = list;
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

        acting = true;  // the call to come right after it takes a wish to be called at once
        CURLMcode added = curl_multi_add_handle(multi, e);
        acting = false;
        if (added != CURLM_OK) {
            spare.push_back(e);
            curl_slist_free_all(list);
            st.header_list = nullptr;
            return fail_now(st, "cannot start the upstream request");
        }
        st.engine = this;
        st.easy = e;
        live.emplace(e, sp);
        fit_pool();
        // Started now rather than on the timer's next turn: a pooled connection sends at once.
        act(CURL_SOCKET_TIMEOUT, 0);
    }

    // Takes the transfer out of the engine; `failure` when it ended before its body did.
    void finish(CURL* e, std::optional<UpstreamFailure> failure) {
        auto it = live.find(e);
        if (it == live.end()) return;
        std::shared_ptr<TransferState> sp = std::move(it->second);
        live.erase(it);
        curl_multi_remove_handle(multi, e);
        fit_pool();
        if (spare.size() < 64) {
            spare.push_back(e);  // its settings stay; the next transfer sets all that differs
        } else {
            curl_easy_cleanup(e);
        }
        curl_slist_free_all(sp->header_list);
        sp->easy = nullptr;
        sp->header_list = nullptr;
        end(*sp, std::move(failure));
    }

    // The transfer has left its engine: the reader takes the rest and the end.
    static void end(TransferState& st, std::optional<UpstreamFailure> failure) {
        st.engine = nullptr;
        if (!failure && !st.head_final) {
            st.saw_location = false;
            on_head_end(st);
        }
        st.done = true;
        st.failure = std::move(failure);
        wake_reader(st);
    }

    // The reader is gone, at whatever stage the transfer is.
    void cancel(TransferState& st, UpstreamFailure failure) {
        if (st.easy) return finish(st.easy, std::move(failure));
        if (PlainPtr c = st.plain) {
            detach(c);
            close(*c);
            end(st, std::move(failure));
        }
    }

    // Connections beyond those in use and a few idle ones are closed as transfers end, so a burst
    // of requests leaves no crowd of idle gateway connections behind.
    void fit_pool() {
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(live.size() + kIdleConnections));
    }

    void resume(TransferState& st) {
        st.paused = false;
        if (PlainPtr c = st.plain) return digest(c);
        acting = true;
        curl_easy_pause(st.easy, CURLPAUSE_CONT);  // may call on_body at once
        acting = false;
        if (due_now) post_due();
        collect();
    }

    // Plain HTTP on connections of our own: a pooled connection when one to the same place is
    // idle, else a new one.
    void add_plain(const std::shared_ptr<TransferState>& sp, PlainTarget target) {
        sp->plain_head = plain_request_head(sp->request, target);
        const UpstreamRequest& r = sp->request;
        // Over TLS each write is a record of its own: a small body goes in the head's.
        if (target.tls && r.body && r.method != "HEAD" && r.body->size() <= 16 * 1024) {
            sp->plain_head += *r.body;
            sp->body_in_head = true;
        }
        sp->engine = this;
        for (size_t i = plain_idle.size(); i-- > 0;) {
            if (plain_idle[i]->target.origin != target.origin) continue;
            PlainPtr c = std::move(plain_idle[i]);
            plain_idle.erase(plain_idle.begin() + std::ptrdiff_t(i));
            attach(c, sp);
            return send(c);
        }
        connect(sp, std::move(target));
    }

    static Engine* serving(const PlainConnection& c) { return c.closed ? nullptr : c.engine; }

    // Runs a handler's work unless the connection is done with; memory running out fails the transfer.
    template <class Work>
    static void guarded(const PlainPtr& c, Work work) {
        Engine* e = serving(*c);
        if (!e) return;
        WakesAfter wakes;
        try {
            work(*e);
        } catch (const std::bad_alloc&) {
            if ((e = serving(*c)) && c->st) e->fail(c, FailureKind::Other, "out of memory");
        }
    }

    static void attach(const PlainPtr& c, const std::shared_ptr<TransferState>& sp) {
        c->st = sp;
        sp->plain = c;
        c->answered = false;
        c->keep = false;
        c->phase = PlainConnection::Phase::Head;
        c->scanned = 0;
    }

    // Parts the transfer from its connection, which is then closed or pooled.
    static std::shared_ptr<TransferState> detach(const PlainPtr& c) {
        std::shared_ptr<TransferState> sp = std::move(c->st);
        if (sp) sp->plain.reset();
        return sp;
    }

    void close(PlainConnection& c) {
        if (c.closed) return;
        c.closed = true;
        boost::system::error_code ec;
        c.socket.close(ec);
        if (c.deadline) c.deadline->cancel();
        if (c.resolver) c.resolver->cancel();
        plain_open.erase(&c);
        c.engine = nullptr;  // its handlers may outlive the engine
    }

    static std::string where(const PlainTarget& t) { return t.host + " port " + std::to_string(t.port); }

    void connect(const std::shared_ptr<TransferState>& sp, PlainTarget target) {
        auto c = std::make_shared<PlainConnection>(this, executor);
        plain_open.insert(c.get());
        c->target = std::move(target);
        attach(c, sp);
        c->connecting = true;
        c->deadline.emplace(executor);
        c->deadline->expires_after(shared.options.connect_timeout);
        c->deadline->async_wait(
            [c, ms = shared.options.connect_timeout.count()](boost::system::error_code ec) {
                guarded(c, [&](Engine& e) {
                    if (!ec && c->connecting)
                        e.fail(c, FailureKind::Timeout,
                               "connecting to " + where(c->target) + " timed out after " +
                                   std::to_string(ms) + " ms");
                });
            });
        boost::system::error_code ec;
        asio::ip::address address = asio::ip::make_address(c->target.host, ec);
        if (!ec) {
            c->endpoints.emplace_back(address, c->target.port);
            return try_next(c);
        }
        c->resolver.emplace(executor);
        c->resolver->async_resolve(
            c->target.host, std::to_string(c->target.port), asio::ip::tcp::resolver::numeric_service,
            [c](boost::system::error_code ec, asio::ip::tcp::resolver::results_type found) {
                guarded(c, [&](Engine& e) {
                    if (ec == asio::error::operation_aborted) return;
                    if (ec)
                        return e.fail(
                            c, FailureKind::Connect,
                            "cannot resolve the gateway's host " + c->target.host + ": " + ec.message());
                    for (const auto& entry : found) c->endpoints.push_back(entry.endpoint());
                    e.try_next(c);
                });
            });
    }

    void try_next(const PlainPtr& c) {
        if (c->next_endpoint >= c->endpoints.size())
            return fail(c, FailureKind::Connect,
                        "cannot connect to " + where(c->target) + ": " + c->connect_error);
        const asio::ip::tcp::endpoint to = c->endpoints[c->next_endpoint++];
        boost::system::error_code ec;
        c->socket.close(ec);
        // Close-on-exec, as libcurl's are here: programs the application starts never hold one.
        int fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            c->connect_error = boost::system::error_code(errno, boost::system::system_category()).message();
            return try_next(c);
        }
        c->socket.assign(to.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            c->connect_error = ec.message();
            return try_next(c);
        }
        c->socket.async_connect(
            to, [c](boost::system::error_code ec) { guarded(c, [&](Engine& e) { e.connected(c, ec); }); });
    }

    void connected(const PlainPtr& c, boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted || !c->connecting) return;
        if (ec) {
            c->connect_error = ec.message();
            return try_next(c);
        }
        c->socket.set_option(asio::ip::tcp::no_delay(true), ec);
        if (c->target.tls) return handshake(c);
        established(c);
    }

    // The host name (or address) is checked against the certificate, a name is sent for the
    // gateway to choose its certificate by, and the gateway's last session is offered. The
    // connect time-out holds until the handshake is done.
    void handshake(const PlainPtr& c) {
        c->tls.emplace(c->socket, *shared.tls);
        SSL* ssl = c->tls->native_handle();
        const std::string& host = c->target.host;
        boost::system::error_code not_address;
        asio::ip::make_address(host, not_address);
        bool ok = SSL_set_ex_data(ssl, connection_index(), c.get()) == 1;
        if (!not_address) {
            ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
        } else {
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = ok && SSL_set1_host(ssl, host.c_str()) == 1 &&
                 SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
        }
        if (!ok) {
            ERR_clear_error();
            return fail(c, FailureKind::Connect, "cannot set up TLS to " + where(c->target));
        }
        {
            std::lock_guard lock(shared.sessions_mutex);
            if (auto it = shared.sessions.find(c->target.origin); it != shared.sessions.end())
                SSL_set_session(ssl, it->second);
        }
        c->tls->async_handshake(asio::ssl::stream_base::client, [c](boost::system::error_code ec) {
            guarded(c, [&](Engine& e) { e.handshaken(c, ec); });
        });
    }

    void handshaken(const PlainPtr& c, boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted || !c->connecting) return;
        if (!ec) return established(c);
        long verified = SSL_get_verify_result(c->tls->native_handle());
        ERR_clear_error();
        if (verified != X509_V_OK)
            return fail(c, FailureKind::Connect,
                        std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verified) +
                            " (" + where(c->target) + ")");
        fail(c, FailureKind::Connect, "TLS with " + where(c->target) + " failed: " + ec.message());
    }

    void established(const PlainPtr& c) {
        c->connecting = false;
        c->deadline.reset();
        c->resolver.reset();
        boost::system::error_code ec;
        c->socket.non_blocking(true, ec);  // see send()
        send(c);
    }

    // The request in one write; the answer is read meanwhile, since a gateway may answer early.
    void send(const PlainPtr& c) {
        std::shared_ptr<TransferState> sp = c->st;
        const UpstreamRequest& r = sp->request;
        std::array<asio::const_buffer, 2> out = {
            asio::buffer(sp->plain_head),
            r.body && r.method != "HEAD" && !sp->body_in_head ? asio::buffer(*r.body) : asio::const_buffer()};
        if (c->tls) {
            c->writing = true;
            asio::async_write(*c->tls, out, [c, sp](boost::system::error_code ec, size_t) {
                c->writing = false;
                guarded(c, [&](Engine& e) { e.written(c, ec); });
            });
            return read(c);
        }
        // Most requests go out in this one call; only the rest of a large one waits for the loop.
        boost::system::error_code ec;
        size_t sent = c->socket.write_some(out, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        if (ec) return lost(c, ec);
        if (sent < asio::buffer_size(out)) {
            beast::buffers_suffix<decltype(out)> rest(out);
            rest.consume(sent);
            c->writing = true;
            // The transfer's state holds what is being sent, so it stays while the write runs.
            asio::async_write(c->socket, rest, [c, sp](boost::system::error_code ec, size_t) {
                c->writing = false;
                guarded(c, [&](Engine& e) { e.written(c, ec); });
            });
        }
        read(c);
    }

    void written(const PlainPtr& c, boost::system::error_code ec) {
        if (std::exchange(c->pool_after_write, false)) return ec ? close(*c) : pool(c);
        if (!ec) return;
        c->keep = false;
        if (c->st && !c->answered) lost(c, ec);
    }

    void read(const PlainPtr& c) {
        if (c->reading || c->closed) return;
        size_t room = std::min(PlainConnection::kReadSize, c->in.max_size() - c->in.size());
        if (room == 0)
            return fail(c, FailureKind::Other, std::string(kHeadTooLarge));  // never: each limit is lower
        c->reading = true;
        auto on_read = [c](boost::system::error_code ec, size_t n) {
            c->reading = false;
            guarded(c, [&](Engine& e) { e.received(c, ec, n); });
        };
        if (c->tls) return c->tls->async_read_some(c->in.prepare(room), std::move(on_read));
        c->socket.async_read_some(c->in.prepare(room), std::move(on_read));
    }

    void received(const PlainPtr& c, boost::system::error_code ec, size_t n) {
        if (!c->st) {  // idle: the gateway closed it, or sent what nobody asked for
            std::erase(plain_idle, c);
            return close(*c);
        }
        if (ec) return lost(c, ec);
        c->in.commit(n);
        digest(c);
    }

    // With a transfer paused, whatever it has not taken waits in the connection's buffer.
    static bool deliver(TransferState& st, std::string_view bytes) {
        if (st.buffered >= st.high_water) {
            st.paused = true;
            return false;
        }
        st.pieces.data.append(bytes);
        st.pieces.sizes.push_back(bytes.size());
        st.buffered += bytes.size();
        wake_reader(st);
        return true;
    }

    void digest(const PlainPtr& c) {
        try {
            take_answer(c);
        } catch (const std::bad_alloc&) {
            if (serving(*c) && c->st) fail(c, FailureKind::Other, "out of memory");
        }
    }

    // Takes what has come of the answer; reads on while more is needed and the reader keeps up.
    void take_answer(const PlainPtr& c) {
        using Phase = PlainConnection::Phase;
        std::shared_ptr<TransferState> sp = c->st;
        TransferState& st = *sp;
        while (!c->closed && c->st == sp) {
            std::string_view data(static_cast<const char*>(c->in.data().data()), c->in.size());
            switch (c->phase) {
                case Phase::Head: {
                    if (data.empty()) return read(c);
                    c->answered = true;
                    if (std::string_view("HTTP/").substr(0, data.size()) != data.substr(0, 5))
                        return fail(c, FailureKind::Other, std::string(kInvalidHead));
                    size_t end = head_end(data, c->scanned);
                    if (end == std::string_view::npos && data.size() <= kResponseHeadLimit) {
                        c->scanned = data.size() < 2 ? 0 : data.size() - 2;
                        return read(c);
                    }
                    if (end == std::string_view::npos || end > kResponseHeadLimit)
                        return fail(c, FailureKind::Other, std::string(kHeadTooLarge));
                    if (!read_plain_head(st, data.substr(0, end)))
                        return fail(c, FailureKind::Other, std::string(kInvalidHead));
                    bool http10 = data.starts_with("HTTP/1.0");
                    c->in.consume(end);
                    c->scanned = 0;
                    unsigned status = st.pending_status;
                    if (status < 200) break;  // interim: the answer proper follows
                    auto framing =
                        framing_of(st.pending_headers, status, st.request.method == "HEAD", http10);
                    if (!framing) return fail(c, FailureKind::Other, std::string(kInvalidHead));
                    if (status >= 300 && status < 400 && st.saw_location) return redirect(c);
                    c->keep = framing->reusable;
                    on_head_end(st);
                    if (framing->kind == Framing::Kind::None) return complete(c);
                    if (framing->kind == Framing::Kind::Length && framing->length == 0) return complete(c);
                    c->left = framing->length;
                    c->phase = framing->kind == Framing::Kind::Length    ? Phase::Length
                               : framing->kind == Framing::Kind::Chunked ? Phase::ChunkSize
                                                                         : Phase::UntilClose;
                    break;
                }
                case Phase::Length:
                case Phase::ChunkData: {
                    if (data.empty()) return read(c);
                    size_t n = size_t(std::min<std::uint64_t>(c->left, data.size()));
                    if (!deliver(st, data.substr(0, n))) return;  // the reader's next take resumes it
                    c->in.consume(n);
                    c->left -= n;
                    if (c->left > 0) break;
                    if (c->phase == Phase::Length) return complete(c);
                    c->phase = Phase::ChunkEnd;
                    break;
                }
                case Phase::UntilClose:
                    if (data.empty()) return read(c);
                    if (!deliver(st, data)) return;
                    c->in.consume(data.size());
                    break;
                case Phase::ChunkSize: {
                    size_t lf = data.find('\n');
                    if (lf == std::string_view::npos) {
                        if (data.size() > kResponseHeadLimit)
                            return fail(c, FailureKind::Other, "the gateway's chunk-size line is too long");
                        return read(c);
                    }
                    // Hex digits, then extensions up to the line's end, which are not looked at.
                    std::uint64_t size = 0;
                    size_t digits = 0;
                    for (; digits < lf && std::isxdigit(static_cast<unsigned char>(data[digits])); ++digits) {
                        if (digits == 16)
                            return fail(c, FailureKind::Other, "the gateway's chunked body is malformed");
                        size =
                            size * 16 + std::uint64_t(std::isdigit(static_cast<unsigned char>(data[digits]))
                                                          ? data[digits] - '0'
                                                          : (data[digits] | 0x20) - 'a' + 10);
                    }
                    if (digits == 0)
                        return fail(c, FailureKind::Other, "the gateway's chunked body is malformed");
                    c->in.consume(lf + 1);
                    c->left = size;
                    c->trailer_bytes = 0;
                    c->phase = size > 0 ? Phase::ChunkData : Phase::Trailers;
                    break;
                }
                case Phase::ChunkEnd: {
                    if (data.empty() || data == "\r") return read(c);
                    size_t crlf = data.front() == '\n' ? 1 : data.starts_with("\r\n") ? 2 : 0;
                    if (crlf == 0)
                        return fail(c, FailureKind::Other, "the gateway's chunked body is malformed");
                    c->in.consume(crlf);
                    c->phase = Phase::ChunkSize;
                    break;
                }
                case Phase::Trailers: {  // read to their end, never passed on
                    size_t lf = data.find('\n');
                    if (c->trailer_bytes + (lf == std::string_view::npos ? data.size() : lf + 1) >
                        kResponseHeadLimit)
                        return fail(c, FailureKind::Other, "the gateway's trailers are too large");
                    if (lf == std::string_view::npos) return read(c);
                    bool last = lf == 0 || (lf == 1 && data.front() == '\r');
                    c->in.consume(lf + 1);
                    c->trailer_bytes += lf + 1;
                    if (last) return complete(c);
                    break;
                }
            }
        }
    }

    // The gateway closed the connection, or it failed, before the answer was complete.
    void lost(const PlainPtr& c, boost::system::error_code ec) {
        using Phase = PlainConnection::Phase;
        const bool eof = ec == asio::error::eof;
        const std::string failed = "the gateway connection failed: " + ec.message();
        TransferState& st = *c->st;
        switch (c->phase) {
            case Phase::Head:
                if (!c->answered && c->reused) {
                    // A pooled connection the gateway had given up on: sent again on a fresh one,
                    // unless it may not be sent twice.
                    if (!is_idempotent(st.request.method))
                        return fail(c, FailureKind::Other,
                                    "the gateway closed the connection without answering; the request was "
                                    "not sent again");
                    if (!st.retried) return retry(c);
                }
                if (!eof) return fail(c, FailureKind::Other, failed);
                return fail(c, FailureKind::Other,
                            c->answered
                                ? "the gateway closed the connection in the middle of its response head"
                                : "the gateway closed the connection without answering");
            case Phase::UntilClose:
                if (!eof) break;
                c->keep = false;
                return complete(c);
            case Phase::Length:
                if (!eof) break;
                return fail(c, FailureKind::Other,
                            "the gateway closed the connection with " + std::to_string(c->left) +
                                " bytes of the body still to come");
            default:
                if (!eof) break;
                return fail(c, FailureKind::Other,
                            "the gateway closed the connection before the end of its chunked body");
        }
        fail(c, FailureKind::Other, failed);
    }

    void retry(const PlainPtr& c) {
        std::shared_ptr<TransferState> sp = detach(c);
        close(*c);
        sp->retried = true;
        connect(sp, c->target);
    }

    void fail(const PlainPtr& c, FailureKind kind, std::string text) {
        std::shared_ptr<TransferState> sp = detach(c);
        close(*c);
        if (sp) end(*sp, UpstreamFailure{kind, std::move(text)});
    }

    // The answer is whole: the connection waits for the next request, unless it cannot carry one.
    void complete(const PlainPtr& c) {
        std::shared_ptr<TransferState> sp = detach(c);
        if (!c->keep || c->in.size() > 0) {
            close(*c);
        } else if (c->writing) {
            c->pool_after_write = true;
        } else {
            pool(c);
        }
        end(*sp, std::nullopt);
    }

    // Kept with a read under way, so that a gateway closing it is seen at once, not at the next
    // request. The most recently used are kept.
    void pool(const PlainPtr& c) {
        c->reused = true;
        c->phase = PlainConnection::Phase::Head;
        c->scanned = 0;
        if (plain_idle.size() >= kIdleConnections) {
            close(*plain_idle.front());
            plain_idle.erase(plain_idle.begin());
        }
        plain_idle.push_back(c);
        read(c);
    }

    // A redirect's body is not wanted, nor its connection; libcurl follows the rest of the way.
    void redirect(const PlainPtr& c) {
        std::shared_ptr<TransferState> sp = detach(c);
        close(*c);
        TransferState& st = *sp;
        std::string_view location;
        for (const auto& [name, value] : st.pending_headers) {
            if (!value.empty() && util::text::ascii_iequals(name, "location")) {
                location = value;
                break;
            }
        }
        auto followed = follow_redirect(st.request, st.pending_status, location);
        if (!followed) return end(st, UpstreamFailure{FailureKind::Other, std::move(followed.error())});
        st.redirects_left -= 1;
        st.pending_status = 0;
        st.pending_headers.clear();
        st.pending_bytes = 0;
        st.saw_location = false;
        st.sent = false;
        st.answered = false;
        add(sp);
    }
};

PlainConnection::~PlainConnection() {
    if (engine) engine->plain_open.erase(this);
}

UpstreamClient::Shared::~Shared() {
    engines.clear();
    if (share) curl_share_cleanup(share);
    for (auto& entry : sessions) SSL_SESSION_free(entry.second);
}

namespace {

// Where a TLS session's connection is found from OpenSSL's callbacks.
int connection_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A session the gateway gave (with TLS 1.3, after the handshake): a copy is kept for the next
// connection, since closing a connection without a TLS close notice spoils the session it holds.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* c = static_cast<PlainConnection*>(SSL_get_ex_data(ssl, connection_index()));
    if (!c || !c->engine || !SSL_SESSION_is_resumable(session)) return 0;
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (!copy) return 0;
    UpstreamClient::Shared& shared = c->engine->shared;
    std::lock_guard lock(shared.sessions_mutex);
    try {
        SSL_SESSION*& kept = shared.sessions[c->target.origin];
        if (kept) SSL_SESSION_free(kept);
        kept = copy;
    } catch (const std::bad_alloc&) {
        SSL_SESSION_free(copy);
    }
    return 0;
}

// TLS as libcurl speaks it to the gateway: the system's trust store or the CA file, TLS 1.2 at
// least, HTTP/1.1 offered by ALPN, sessions resumed. None when it cannot be set up.
std::optional<asio::ssl::context> tls_context(const std::optional<std::string>& ca_file) {
    try {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        SSL_CTX* native = ctx.native_handle();
        boost::system::error_code ec;
        ctx.set_verify_mode(asio::ssl::verify_peer, ec);
        if (!ec) ca_file ? ctx.load_verify_file(*ca_file, ec) : ctx.set_default_verify_paths(ec);
        static constexpr unsigned char kAlpn[] = "\x08http/1.1";
        if (ec || SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn - 1) != 0) {
            ERR_clear_error();
            return std::nullopt;
        }
        SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(native, on_new_session);
        return std::optional<asio::ssl::context>(std::move(ctx));
    } catch (const std::exception&) {
        ERR_clear_error();
        return std::nullopt;
    }
}

}  // namespace

Transfer::Transfer(std::shared_ptr<UpstreamClient> client, std::shared_ptr<TransferState> state,
                   std::shared_ptr<Waker> waker)
    : client_(std::move(client)), state_(std::move(state)), waker_(std::move(waker)) {}

Transfer::~Transfer() {
    abandon();
}

namespace {

void abandon_transfer(TransferState& state, const std::shared_ptr<Waker>& waker) {
    if (state.abandoned) return;
    state.abandoned = true;
    if (state.done) return;
    WakesAfter::wake(waker);
    if (state.engine) state.engine->cancel(state, UpstreamFailure{FailureKind::Other, "cancelled"});
}

}  // namespace

void Transfer::abandon() {
    if (state_) abandon_transfer(*state_, waker_);
}

std::function<void()> Transfer::abandoner() const {
    return [client = client_, state = state_, waker = waker_] { abandon_transfer(*state, waker); };
}

void Transfer::before_waiting(std::function<void()> hook) {
    before_waiting_ = std::move(hook);
}

asio::awaitable<void> Transfer::wait() {
    if (before_waiting_) std::exchange(before_waiting_, nullptr)();
    if (!state_->armed || state_->abandoned) co_return;  // woken by the hook itself
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [waker = waker_.get()](auto resume) { waker->parked = [r = std::move(resume)]() mutable { std::move(r)(); }; },
        asio::use_awaitable);
}

asio::awaitable<std::expected<UpstreamHead, UpstreamFailure>> Transfer::head() {
    for (;;) {
        if (state_->abandoned) co_return std::unexpected(UpstreamFailure{FailureKind::Other, "client went away"});
        if (state_->head && !state_->head_taken) {
            state_->head_taken = true;
            co_return std::move(*state_->head);
        }
        if (state_->done)
            co_return std::unexpected(state_->failure.value_or(UpstreamFailure{FailureKind::Other, "no response head"}));
        state_->armed = true;
        co_await wait();
    }
}

std::optional<BodyEvent> Transfer::take(bool arm) {
    TransferState& st = *state_;
    std::optional<BodyEvent> event(std::in_place);
    if (st.abandoned) {
        event->kind = BodyEvent::Kind::Abandoned;
    } else if (!st.pieces.sizes.empty()) {
        event->kind = BodyEvent::Kind::Pieces;
        std::swap(event->pieces, st.pieces);
        st.buffered = 0;
        if (st.paused && st.engine) st.engine->resume(st);
    } else if (st.done && st.failure) {
        event->kind = BodyEvent::Kind::Failed;
        event->error = st.failure->text;
    } else if (st.done) {
        event->kind = BodyEvent::Kind::End;
    } else {
        if (arm) st.armed = true;
        event.reset();
    }
    return event;
}

std::optional<BodyEvent> Transfer::poll() {
    return take(false);
}

asio::awaitable<BodyEvent> Transfer::next() {
    for (;;) {
        if (auto event = take(true)) co_return std::move(*event);
        co_await wait();
    }
}

UpstreamClient::UpstreamClient(UpstreamOptions options) : shared_(std::make_unique<Shared>()) {
    shared_->options = options;
}

std::expected<std::shared_ptr<UpstreamClient>, std::string> UpstreamClient::create(UpstreamOptions options) {
    if (auto failed = platform::http::init_library()) return std::unexpected(std::move(*failed));
    std::shared_ptr<UpstreamClient> client(new UpstreamClient(options));
    Shared& shared = *client->shared_;
    shared.share = curl_share_init();
    if (!shared.share) return std::unexpected(std::string("cannot create the transfer engine"));
    curl_share_setopt(shared.share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared.share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared.share, CURLSHOPT_USERDATA, &shared);
    curl_share_setopt(shared.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(shared.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    static std::atomic<std::uint64_t> clients{0};
    shared.id = ++clients;
    // libcurl's own rule: http_proxy only in lower case, the others in either, then all_proxy.
    auto env = [](std::initializer_list<const char*> names) -> std::string {
        for (const char* name : names)
            if (const char* value = std::getenv(name)) return value;
        return {};
    };
    std::string all = env({"all_proxy", "ALL_PROXY"});
    shared.http_proxy = env({"http_proxy"});
    if (shared.http_proxy.empty()) shared.http_proxy = all;
    shared.https_proxy = env({"https_proxy", "HTTPS_PROXY"});
    if (shared.https_proxy.empty()) shared.https_proxy = all;
    shared.no_proxy = env({"no_proxy", "NO_PROXY"});
    // Connections stay with their loop's engine: libcurl cannot share one pool between threads.
    return client;
}

UpstreamClient::~UpstreamClient() {
    shutdown();
}

Transfer UpstreamClient::start(UpstreamRequest request, asio::any_io_executor executor) {
    auto state = std::make_shared<TransferState>();
    auto waker = std::make_shared<Waker>(executor);
    state->waker = waker;
    state->request = std::move(request);
    state->high_water = shared_->options.high_water;
    // The engine of the caller's loop, looked up under the lock only the first time on its thread.
    struct Known {
        std::uint64_t client = 0;
        asio::execution_context* context = nullptr;
        Engine* engine = nullptr;
    };
    thread_local Known known;
    asio::execution_context* context = &asio::query(executor, asio::execution::context);
    Engine* engine = known.client == shared_->id && known.context == context ? known.engine : nullptr;
    bool stopping = false;
    if (!engine) {
        std::lock_guard lock(shared_->mutex);
        stopping = shared_->stopping;
        if (!stopping) {
            for (auto& e : shared_->engines)
                if (e->context == context) engine = e.get();
            if (!engine) {
                auto made = std::make_unique<Engine>(*shared_, executor);
                if (made->init()) engine = shared_->engines.emplace_back(std::move(made)).get();
            }
            if (engine) known = {shared_->id, context, engine};
        }
    }
    if (engine) {
        // HTTP straight to the gateway goes on connections of our own: libcurl's work per
        // request is most of what the proxy costs. Everything else is libcurl's.
        std::optional<PlainTarget> plain = plain_target(state->request.url);
        if (plain && plain->tls)
            std::call_once(shared_->tls_made, [&s = *shared_] { s.tls = tls_context(s.options.ca_file); });
        if (plain &&
            (plain->tls ? !shared_->https_proxy.empty() || !shared_->tls : !shared_->http_proxy.empty()))
            plain.reset();
        if (plain) {
            engine->add_plain(state, std::move(*plain));
        } else {
            engine->add(state);
        }
    } else {
        fail_now(*state, stopping ? "the proxy is shutting down" : "cannot create the transfer engine");
    }
    return Transfer(shared_from_this(), std::move(state), std::move(waker));
}

void UpstreamClient::shutdown() {
    std::vector<std::unique_ptr<Engine>> engines;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        engines.swap(shared_->engines);
    }
    engines.clear();
}

}  // namespace velnor::proxy
