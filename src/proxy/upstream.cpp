#include "proxy/upstream.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/http.hpp"
#include "util/text.hpp"

namespace velnor::proxy {

// A connection's wake-up: the reader waits on the timer, the engine cancels it.
struct Waker {
    explicit Waker(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
};

// Everything here is touched on the event loop of the connection that started the transfer.
struct TransferState {
    // Fixed when the transfer starts.
    std::weak_ptr<Waker> waker;
    UpstreamRequest request;
    std::size_t high_water = 0;

    // While the transfer is in its engine.
    UpstreamClient::Engine* engine = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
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
    if (auto w = st.waker.lock()) w->timer.cancel();  // the reader resumes from the loop, never from here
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

void fail_now(TransferState& st, std::string text) {
    st.done = true;
    st.failure = UpstreamFailure{FailureKind::Other, std::move(text)};
    wake_reader(st);
}

}  // namespace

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

    Engine(Shared& s, asio::any_io_executor ex)
        : shared(s), context(&asio::query(ex, asio::execution::context)), executor(ex), timer(ex) {}

    ~Engine() {
        while (!live.empty()) finish(live.begin()->first, UpstreamFailure{FailureKind::Other, "the proxy is shutting down"});
        for (CURL* e : spare) curl_easy_cleanup(e);
        if (multi) curl_multi_cleanup(multi);  // closes the pooled connections through the callbacks below
        for (auto& entry : watches) forget_watch(*entry.second);
        timer.cancel();
    }

    bool init() {
        multi = curl_multi_init();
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
                                     [this, w](boost::system::error_code ec) { ready(w, ec, CURL_POLL_IN); });
        }
        if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->watched_out = true;
            w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                     [this, w](boost::system::error_code ec) { ready(w, ec, CURL_POLL_OUT); });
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
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(shared.options.connect_timeout.count()));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // The body is already here: a client's Expect goes on, but nothing waits for its answer.
        curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
        curl_easy_setopt(e, CURLOPT_SHARE, shared.share);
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
        sp->engine = nullptr;
        sp->easy = nullptr;
        sp->header_list = nullptr;
        if (!failure && !sp->head_final) {
            sp->saw_location = false;
            on_head_end(*sp);
        }
        sp->done = true;
        sp->failure = std::move(failure);
        wake_reader(*sp);
    }

    // Connections beyond those in use and a few idle ones are closed as transfers end, so a burst
    // of requests leaves no crowd of idle gateway connections behind.
    void fit_pool() {
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(live.size() + kIdleConnections));
    }

    void resume(TransferState& st) {
        st.paused = false;
        acting = true;
        curl_easy_pause(st.easy, CURLPAUSE_CONT);  // may call on_body at once
        acting = false;
        if (due_now) post_due();
        collect();
    }
};

UpstreamClient::Shared::~Shared() {
    engines.clear();
    if (share) curl_share_cleanup(share);
}

Transfer::Transfer(std::shared_ptr<UpstreamClient> client, std::shared_ptr<TransferState> state,
                   std::shared_ptr<Waker> waker)
    : client_(std::move(client)), state_(std::move(state)), waker_(std::move(waker)) {}

Transfer::~Transfer() {
    abandon();
}

namespace {

void abandon_transfer(TransferState& state, Waker& waker) {
    if (state.abandoned) return;
    state.abandoned = true;
    if (state.done) return;
    waker.timer.cancel();
    if (state.engine) state.engine->finish(state.easy, UpstreamFailure{FailureKind::Other, "cancelled"});
}

}  // namespace

void Transfer::abandon() {
    if (state_) abandon_transfer(*state_, *waker_);
}

std::function<void()> Transfer::abandoner() const {
    return [client = client_, state = state_, waker = waker_] { abandon_transfer(*state, *waker); };
}

void Transfer::before_waiting(std::function<void()> hook) {
    before_waiting_ = std::move(hook);
}

asio::awaitable<void> Transfer::wait() {
    if (before_waiting_) std::exchange(before_waiting_, nullptr)();
    if (!state_->armed || state_->abandoned) co_return;  // woken by the hook itself
    waker_->timer.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await waker_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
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
        engine->add(state);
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
