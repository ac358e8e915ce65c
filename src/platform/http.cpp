/*
 * Runs HTTP/1.1 transfers over libcurl's multi interface, several at a time through `Multi` or one
 * through `Client::send`. `Multi::start` checks a request and sets up its `Exchange`; data moves
 * only inside `Multi::wait`, where libcurl calls `on_header` and `on_body` to fill the exchange
 * and `finish` turns it into an outcome. An answer outside 2xx is a result with an empty body, not
 * a failure. A failure before the final head replaces the response; a later one travels in
 * `body_failure`.
 */
#include "platform/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "util/process.hpp"
#include "util/text.hpp"

namespace velnor::platform::http {

// The state of one transfer. libcurl holds raw pointers to it and to `error`, so it must keep its
// address while the easy handle lives; the unique_ptr in `running_` sees to that.
struct Multi::Exchange {
    Id id = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    // The head being read; a redirect or an interim answer starts another.
    int block_status = 0;
    std::vector<Header> block_headers;
    bool block_has_location = false;
    std::size_t block_size = 0;
    bool head_too_large = false;

    // Set at the blank line closing the final head; from then on `response` holds status and
    // headers.
    bool head_done = false;
    // Tells `finish` that the write error was provoked by a status outside 2xx.
    bool body_skipped = false;
    Response response;

    std::optional<std::uint64_t> max_body;
    std::uint64_t body_size = 0;
    std::function<bool(std::string_view)> sink;
    std::optional<std::string> body_refused;  // why the body was cut short on our side

    // The easy handle goes first: it refers to the header list, which libcurl does not copy.
    ~Exchange() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }
};

namespace {

using util::text::ascii_iequals;

// Runs for each line of a head, status and blank lines included. Returning anything but `len`
// makes libcurl stop with CURLE_WRITE_ERROR. Headers collect in `block_headers` and move to
// `response` once the blank line shows that this head is final.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Multi::Exchange*>(user);
    size_t len = size * count;
    if (x->head_done) return len;  // trailers of a chunked body
    x->block_size += len;
    if (x->block_size > kHeadLimit) {
        x->head_too_large = true;
        return 0;  // ends the transfer here
    }
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        x->block_status = 0;
        x->block_size = len;
        // In `HTTP/1.1 404 Not Found` the space is at 8, so 12 characters suffice and the digits
        // build 4, 40, 404. A shorter line leaves 0.
        if (auto sp = line.find(' '); sp != std::string_view::npos && sp + 4 <= line.size()) {
            for (char c : line.substr(sp + 1, 3)) {
                if (c < '0' || c > '9') break;
                x->block_status = x->block_status * 10 + (c - '0');
            }
        }
        x->block_headers.clear();
        x->block_has_location = false;
        return len;
    }
    if (line.empty()) {
        int status = x->block_status;
        if (status >= 100 && status < 200) return len;
        // libcurl goes on to the redirect target; 304 is an answer, not a redirect.
        if (status >= 300 && status < 400 && status != 304 && x->block_has_location) return len;
        x->head_done = true;
        x->response.status = status;
        x->response.headers = std::move(x->block_headers);
        // Error pages are not read. `finish` takes the write error this causes as a complete
        // answer.
        if (status < 200 || status > 299) {
            x->body_skipped = true;
            return 0;  // ends the transfer here
        }
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !x->block_headers.empty()) {
        auto& last = x->block_headers.back().value;
        last += ' ';
        last += trim_blanks(line);
        return len;
    }
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
        Header h{std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))};
        if (ascii_iequals(h.name, "location")) x->block_has_location = true;
        x->block_headers.push_back(std::move(h));
    }
    return len;
}

// The count grows before the test, so the piece that crosses the limit reaches neither the sink
// nor `response.body`, though earlier ones have. With a limit of 10, pieces of 6 and 4 bytes pass;
// one more byte makes 11 and ends the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Multi::Exchange*>(user);
    size_t len = size * count;
    x->body_size += len;
    if (x->body_size > x->max_body.value_or(kBodyLimit)) {
        x->body_refused = x->max_body ? "the response body is larger than " + std::to_string(*x->max_body) + " bytes"
                                      : "the response body is larger than " + std::to_string(kBodyLimit >> 20) + " MiB";
        return 0;  // ends the transfer here
    }
    if (x->sink) {
        if (!x->sink(std::string_view(data, len))) {
            x->body_refused = "the response body was refused";
            return 0;
        }
        return len;
    }
    x->response.body.append(data, len);
    return len;
}

std::string describe(CURLcode code, const char* error) {
    if (error && *error) {
        std::string text = error;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    return curl_easy_strerror(code);
}

bool has_header(const Request& request, std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const Header& h) { return ascii_iequals(h.name, name); });
}

// libcurl drops a header whose value is blank unless it is given as "Name;".
std::string header_line(std::string_view name, std::string_view value) {
    if (trim_blanks(value).empty()) return std::string(name) + ";";
    return std::string(name) + ": " + std::string(value);
}

// Everything but the URL's own failures is found here, before the transfer starts.
std::optional<std::string> check_headers(const Request& request) {
    // A line break in a value would start another header. The message leaves out the value, which
    // may be a credential.
    for (const Header& h : request.headers) {
        if (!is_header_value(h.value)) return "invalid value for header `" + h.name + "`";
    }
    if (request.bearer && !is_header_value(*request.bearer))
        return std::string("invalid value for header `authorization`");
    return std::nullopt;
}

std::optional<std::string> configure(Multi::Exchange& x, const Client& client, const Request& request) {
    CURL* e = x.easy;
    // curl_easy_setopt is variadic and reads the type the option prescribes, so numbers must be
    // passed as exactly long, or curl_off_t for the _LARGE options.
    auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(e, option, value) == CURLE_OK; };
    // The timeout covers the whole transfer, redirects and body included; libcurl takes 0 as no
    // limit. A proxy's answer to CONNECT is held back, or `on_header` would take it for the
    // server's head.
    bool ok = set(CURLOPT_URL, request.url.c_str()) && set(CURLOPT_PRIVATE, static_cast<void*>(&x)) &&
              set(CURLOPT_ERRORBUFFER, x.error) && set(CURLOPT_NOSIGNAL, 1L) &&
              set(CURLOPT_PROTOCOLS_STR, "http,https") && set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
              set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, 10L) &&
              set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)) &&
              set(CURLOPT_TIMEOUT_MS, long(client.total_timeout().count())) &&
              set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(CURLOPT_HEADERFUNCTION, on_header) &&
              set(CURLOPT_HEADERDATA, static_cast<void*>(&x)) && set(CURLOPT_WRITEFUNCTION, on_body) &&
              set(CURLOPT_WRITEDATA, static_cast<void*>(&x));
    if (!ok) return std::string("could not set up the request");
    // Both lists are narrowed, so a redirect cannot lead from https to plain http.
    if (request.https_only) {
        ok = set(CURLOPT_PROTOCOLS_STR, "https") && set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    // libcurl's default certificate directory is switched off, leaving the given file to decide.
    if (request.ca_file)
        ok = ok && set(CURLOPT_CAINFO, request.ca_file->c_str()) &&
             set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    // Lets libcurl refuse a declared length early; `on_body` catches an undeclared one. libcurl
    // reads 0 as no limit, but `on_body` still refuses the first byte.
    if (request.max_body) ok = ok && set(CURLOPT_MAXFILESIZE_LARGE, curl_off_t(*request.max_body));
    if (!ok) return std::string("could not set up the request");
    x.max_body = request.max_body;
    x.sink = request.on_body;

    auto add = [&](const std::string& line) {
        // A failed append returns null and leaves the old list intact, so `x.headers` must keep it
        // for the destructor.
        curl_slist* next = curl_slist_append(x.headers, line.c_str());
        if (next) x.headers = next;
        return next != nullptr;
    };
    for (const Header& h : request.headers) {
        if (!add(header_line(h.name, h.value))) return std::string("out of memory");
    }
    if (request.bearer && !add("Authorization: Bearer " + *request.bearer))
        return std::string("out of memory");

    if (request.method == "POST") {
        const std::string body = request.body.value_or("");
        // The size goes first: libcurl then copies that many bytes instead of stopping at a zero
        // byte. It must copy, because `body` ends with this block and the transfer runs later.
        ok = set(CURLOPT_POST, 1L) && set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size())) &&
             set(CURLOPT_COPYPOSTFIELDS, body.c_str());
        if (!ok) return std::string("could not set up the request body");
        // No made-up content type for a body without one, and no 100-continue round trip.
        if (!has_header(request, "content-type") && !add("Content-Type:"))
            return std::string("out of memory");
        if (!add("Expect:")) return std::string("out of memory");
    } else if (request.method != "GET") {
        // GET is libcurl's default and needs no option; a body given with it is not sent.
        return "unsupported method " + request.method;
    }
    if (x.headers && !set(CURLOPT_HTTPHEADER, x.headers)) return std::string("could not set up the headers");
    return std::nullopt;
}

// Moves the response out of `x`. Must run before `x` is destroyed, as it still reads the easy
// handle and the error buffer.
Multi::Done finish(Multi::Exchange& x, CURLcode code) {
    bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
    if (code == CURLE_OK || (x.body_skipped && code == CURLE_WRITE_ERROR)) {
        if (!x.head_done) {
            long status = 0;
            curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
            x.response.status = int(status);
        }
        if (x.body_skipped) x.response.body.clear();
        return {x.id, std::move(x.response)};
    }
    // libcurl refuses a single header line longer than it keeps as out of memory.
    if (x.head_too_large || (code == CURLE_OUT_OF_MEMORY && !x.head_done && x.block_status))
        return {x.id,
                std::unexpected(Failure{
                    false, "the response head is larger than " + std::to_string(kHeadLimit >> 10) + " KiB",
                    true})};
    // Our own reason for a cut comes first, since libcurl would report merely a failed write.
    Failure failure{timed_out,
                    x.body_refused ? *x.body_refused
                    : code == CURLE_FILESIZE_EXCEEDED && x.max_body
                        ? "the response body is larger than " + std::to_string(*x.max_body) + " bytes"
                        : describe(code, x.error)};
    if (x.head_done) {
        x.response.body_failure = std::move(failure);
        return {x.id, std::move(x.response)};
    }
    return {x.id, std::unexpected(std::move(failure))};
}

}  // namespace

// The first match wins when a name repeats. The view points into this response.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (ascii_iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

// Runs curl_global_init once, whichever thread comes first. A failure is kept and reported again,
// not retried.
std::optional<std::string> init_library() {
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK) return std::string(curl_easy_strerror(init));
    return std::nullopt;
}

// The mark follows curl_multi_init, which opens descriptors of its own. Null on failure, which
// `Multi::start` checks.
void* new_multi() {
    CURLM* multi = curl_multi_init();
    util::process::mark_close_on_exec();
    return multi;
}

std::expected<Client, std::string> Client::build(std::chrono::milliseconds total_timeout) {
    if (auto failed = init_library()) return std::unexpected(std::move(*failed));
    return Client(total_timeout);
}

// Uses a `Multi` of its own, so no connection is reused between calls. A request that `start`
// rejects comes out of the first `wait`. Without a deadline, `wait` returns empty only when
// nothing runs, so the loop cannot spin.
Outcome Client::send(const Request& request) const {
    Multi multi(*this);
    multi.start(request);
    for (;;) {
        auto done = multi.wait(std::nullopt);
        if (!done.empty()) return std::move(done.front().outcome);
        if (multi.idle()) return std::unexpected(Failure{false, "the transfer ended without a result"});
    }
}

// Keeps a pointer: `client` must outlive the calls to `start`.
Multi::Multi(const Client& client) : client_(&client), multi_(new_multi()) {}

// Running transfers are dropped without a result. libcurl wants this order: take each easy handle
// out, free it, then free the multi handle.
Multi::~Multi() {
    for (auto& x : running_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), x->easy);
    running_.clear();
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

// Each path returns a fresh id. A request that cannot start leaves its failure under that id in
// `ready_`, for the next `wait` to hand out.
Multi::Id Multi::start(const Request& request) {
    Id id = next_id_++;
    auto fail = [&](std::string message) {
        ready_.push_back({id, std::unexpected(Failure{false, std::move(message)})});
        return id;
    };
    if (auto bad = check_headers(request)) return fail(std::move(*bad));
    if (!multi_) return fail("could not create a transfer");

    auto x = std::make_unique<Exchange>();
    x->id = id;
    x->easy = curl_easy_init();
    if (!x->easy) return fail("could not create a transfer");
    if (auto bad = configure(*x, *client_, request)) return fail(std::move(*bad));
    if (curl_multi_add_handle(static_cast<CURLM*>(multi_), x->easy) != CURLM_OK)
        return fail("could not start the transfer");
    running_.push_back(std::move(x));
    return id;
}

// After this no `wait` reports the id; an unknown one changes nothing. The handle leaves the multi
// handle before it is freed.
void Multi::abandon(Id id) {
    std::erase_if(ready_, [&](const Done& d) { return d.id == id; });
    auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& x) { return x->id == id; });
    if (it == running_.end()) return;
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), (*it)->easy);
    running_.erase(it);
}

// Failures left by `start` are returned at once, without touching the network. Otherwise this
// drives the transfers until at least one ends, none is left or the deadline passes. A deadline
// already past still gets one round of work.
std::vector<Multi::Done> Multi::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::vector<Done> done = std::move(ready_);
    ready_.clear();
    if (!done.empty()) return done;

    auto* multi = static_cast<CURLM*>(multi_);
    for (;;) {
        int still_running = 0;
        curl_multi_perform(multi, &still_running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = std::find_if(running_.begin(), running_.end(),
                                   [&](const auto& x) { return x->easy == msg->easy_handle; });
            if (it == running_.end()) continue;
            // Copied first, because removing the handle invalidates `msg`.
            CURLcode code = msg->data.result;
            curl_multi_remove_handle(multi, (*it)->easy);
            done.push_back(finish(**it, code));
            running_.erase(it);
        }
        if (!done.empty() || running_.empty()) return done;

        int wait_ms = 1000;
        if (deadline) {
            auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return done;
            // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on polls of 0. With 2500
            // ms left the cap gives 1000 and the loop comes round again.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            wait_ms = int(std::min<long long>(ms, wait_ms));
        }
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
}

bool Multi::idle() const {
    return running_.empty() && ready_.empty();
}

std::string_view trim_blanks(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

// CR, LF and NUL are refused; an empty value passes. The cast matters where char is signed: bytes
// from 0x80 up, as in UTF-8, would turn negative and be refused.
bool is_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

bool is_web_address(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return false;
    std::string text(url);
    char* scheme = nullptr;
    char* host = nullptr;
    bool web = curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
               curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
               curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && *host != '\0';
    if (web) {
        std::string s = util::text::ascii_lower(scheme);
        web = s == "http" || s == "https";
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return web;
}

// True for https, and for http to this machine. The host is judged by its text, without a lookup,
// so another name that resolves to loopback does not count. A URL that does not parse gives false.
bool keeps_credentials_private(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return false;
    std::string text(url);
    bool private_channel = false;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        std::string s = util::text::ascii_lower(scheme);
        std::string h = util::text::ascii_lower(host);
        // libcurl keeps the brackets of an IPv6 host, which inet_pton does not accept: `[::1]`
        // becomes `::1`.
        if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        in_addr v4{};
        in6_addr v6{};
        bool loopback = h == "localhost" ||
                        (inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                        (inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
        private_channel = s == "https" || (s == "http" && loopback);
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return private_channel;
}

// 404 gives `404 Not Found`; a code outside the table, such as 299, keeps its number and is marked
// unknown.
std::string status_text(int status) {
    static constexpr std::pair<int, const char*> kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : kReasons) {
        if (code == status) return std::to_string(status) + " " + reason;
    }
    return std::to_string(status) + " <unknown status code>";
}

}  // namespace velnor::platform::http
