#include "proxy/curl_engine.hpp"

#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/http.hpp"
#include "proxy/transfer.hpp"
#include "util/text.hpp"

namespace velnor::proxy {

namespace {

using platform::http::trim_blanks;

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
    // "HTTP/1.1 200 OK", the reason perhaps empty but not its space, as our own connections read it
    return line.size() >= 13 && line.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(line[5])) &&
           line[6] == '.' && std::isdigit(static_cast<unsigned char>(line[7])) && line[8] == ' ' &&
           std::isdigit(static_cast<unsigned char>(line[9])) && std::isdigit(static_cast<unsigned char>(line[10])) &&
           std::isdigit(static_cast<unsigned char>(line[11])) && line[12] == ' ' && is_field_text(line);
}

// The body's length is not in doubt, as our own connections require: every Content-Length names
// the same number (a list of equal ones is that number), and none stands beside a coding. libcurl
// would take the first number it finds.
bool one_length(const Headers& headers) {
    std::optional<std::string_view> length;
    bool coded = false;
    for (const auto& [name, value] : headers) {
        if (util::text::ascii_iequals(name, "transfer-encoding")) coded = true;
        if (!util::text::ascii_iequals(name, "content-length")) continue;
        for (std::string_view rest = value;;) {
            const size_t comma = std::min(rest.find(','), rest.size());
            std::string_view n = trim_blanks(rest.substr(0, comma));
            if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) return false;
            n.remove_prefix(std::min(n.find_first_not_of('0'), n.size() - 1));
            if (length && *length != n) return false;
            length = n;
            if (comma == rest.size()) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return !(length && coded);
}

// One line of a response head, as libcurl hands it over. A head the proxy would not take as
// HTTP itself is refused whole: passing it on could split one header into two for the client.
bool read_head_line(TransferState& st, std::string_view line) {
    if (!line.ends_with("\r\n")) return false;  // libcurl takes a bare line feed for a line's end too
    line.remove_suffix(2);
    if (line.empty()) {
        if (!one_length(st.pending_headers)) return false;
        on_head_end(st);
        return true;
    }
    if (line.starts_with("HTTP/")) {
        if (!is_status_line(line)) return false;
        st.pending_status = unsigned(line[9] - '0') * 100 + unsigned(line[10] - '0') * 10 + unsigned(line[11] - '0');
        if (!is_answerable_status(st.pending_status)) return false;
        st.pending_headers.clear();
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
    if (std::string_view(data, len).starts_with("HTTP/")) st.pending_bytes = 0;  // a head of its own, counted whole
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

}  // namespace

struct CurlEngine::Impl {
    static constexpr std::size_t kIdleConnections = 8;

    // A socket libcurl watches. The descriptor only registers it with the loop: the socket is
    // libcurl's. A connection socket of our own opening is registered under a copy of its
    // descriptor that the loop owns, so that unregistering one libcurl closed unannounced (see
    // `opened`) touches no number that may be another's by now. It stays registered while idle in
    // the pool and leaves through the close callback, or when libcurl stops watching it closed;
    // any other (the name resolver's) leaves when libcurl stops watching it, which it says before
    // closing it.
    struct Watch {
        Watch(const asio::any_io_executor& executor, curl_socket_t socket) : descriptor(executor), socket(socket) {}
        asio::posix::stream_descriptor descriptor;
        curl_socket_t socket;
        int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
        bool reading = false, writing = false;
        bool live = true;
        bool own = false;
        bool watched_out = false;  // the loop watches it for writing too, once asked to
        CURL* user = nullptr;      // the transfer that last asked for it, until that one ends
    };

    CurlShared& shared;
    asio::any_io_executor executor;
    CURLM* multi = nullptr;
    asio::steady_timer timer;
    bool timer_set = false;
    std::optional<asio::steady_timer::time_point> due;  // when libcurl wants to be called, if at all
    bool due_now = false;  // libcurl wants to be called at once
    bool due_posted = false;
    bool acting = false;  // inside a call of libcurl's
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
    // Connection sockets of our own opening, still open, each with its inode: libcurl 7.88 closes
    // a socket that never connected (its transfer removed meanwhile, or the attempt failed) itself,
    // without the close callback, and then only stops watching it. Its number may by then be
    // another's, another loop's gateway connection or a client's, which must not be shut or
    // unwatched in its stead.
    std::unordered_map<curl_socket_t, ino_t> opened;
    std::unordered_set<curl_socket_t> shed;    // of those, shut as surplus and left for libcurl to close
    std::unordered_map<CURL*, std::shared_ptr<TransferState>> live;
    std::vector<CURL*> spare;  // handles kept for reuse
    std::chrono::nanoseconds slept;  // the time the machine had slept when last asked
    Impl(CurlShared& s, const asio::any_io_executor& ex)
        : shared(s), executor(ex), timer(ex), slept(s.liveness.slept()) {}

    ~Impl() {
        while (!live.empty()) finish(live.begin()->first, UpstreamFailure{FailureKind::Other, "the proxy is shutting down"});
        for (CURL* e : spare) curl_easy_cleanup(e);
        if (multi) curl_multi_cleanup(multi);  // closes the pooled connections through the callbacks below
        for (auto& entry : watches) forget_watch(*entry.second);
        timer.cancel();
    }

    bool init() {
        multi = static_cast<CURLM*>(platform::http::new_multi());
        if (!multi) return false;
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        return true;
    }

    static std::optional<ino_t> inode_of(curl_socket_t s) {
        struct stat st {};
        if (::fstat(s, &st) != 0) return std::nullopt;
        return st.st_ino;
    }

    // Whether the socket under that number is still the one this engine opened.
    bool still_ours(curl_socket_t s) const {
        auto it = opened.find(s);
        return it != opened.end() && inode_of(s) == it->second;
    }

    // A socket libcurl closed without the close callback: what is kept of it goes, and its number,
    // perhaps another's by now, is left alone.
    void closed_behind_our_back(curl_socket_t s) {
        forget(s);
        opened.erase(s);
        shed.erase(s);
    }

    static void forget_watch(Watch& w) {
        w.live = false;
        boost::system::error_code ec;
        w.descriptor.cancel(ec);
        if (!w.descriptor.is_open()) return;
        const int fd = w.descriptor.release();
        if (w.own) ::close(fd);  // the loop's copy
    }

    void forget(curl_socket_t s) {
        auto it = watches.find(s);
        if (it == watches.end()) return;
        forget_watch(*it->second);
        watches.erase(it);
    }

    static int on_socket(CURL* easy, curl_socket_t s, int what, void* user, void*) {
        auto& engine = *static_cast<Impl*>(user);
        if (what == CURL_POLL_REMOVE) {
            auto it = engine.watches.find(s);
            if (it == engine.watches.end() || !it->second->own) {
                engine.forget(s);
            } else if (engine.still_ours(s)) {
                it->second->wanted = 0;  // idle in the pool: watched until it closes
            } else {
                engine.closed_behind_our_back(s);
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
                slot = std::make_shared<Watch>(engine.executor, s);
                const bool own = engine.opened.contains(s);
                const int fd = own ? ::fcntl(s, F_DUPFD_CLOEXEC, 0) : s;
                boost::system::error_code ec;
                if (fd >= 0) slot->descriptor.assign(fd, ec);
                if (fd < 0 || ec) {
                    if (own && fd >= 0) ::close(fd);
                    engine.watches.erase(s);
                    return -1;  // libcurl fails the transfers on this socket
                }
                slot->own = own;
            }
            slot->wanted = what;
            slot->user = easy;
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
        auto& engine = *static_cast<Impl*>(user);
        curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (s == CURL_SOCKET_BAD) return s;
        engine.closed_behind_our_back(s);  // a number libcurl let go of unannounced
        set_keep_alive(s, engine.shared.liveness.keep_alive);
        try {
            engine.opened.insert_or_assign(s, inode_of(s).value_or(0));
        } catch (const std::bad_alloc&) {
            ::close(s);
            return CURL_SOCKET_BAD;
        }
        return s;
    }

    static int on_close(void* user, curl_socket_t s) {
        auto& engine = *static_cast<Impl*>(user);
        engine.forget(s);
        engine.opened.erase(s);
        engine.shed.erase(s);
        return ::close(s);
    }

    // libcurl names the one time at which it wants to be called next, and tells again only when
    // that time changes. Setting the loop's clock is a system call, so a clock already set for no
    // later than the time asked stays as it is; firing early, it is set again for that time.
    static int on_timer(CURLM*, long ms, void* user) {
        auto& engine = *static_cast<Impl*>(user);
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
        act(w->socket, mask);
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
                } else if ((code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL) && st &&
                           !st->head_final && !st->saw_location) {
                    text = kInvalidHead;  // libcurl refused the head itself, in words of its own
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
        drop_closed_behind_our_back();
        if (opened.size() <= shed.size() + kIdleConnections) return;
        size_t keep = kIdleConnections;
        for (const auto& [s, inode] : opened) {
            if (shed.contains(s)) continue;
            if (keep > 0) {
                --keep;
                continue;
            }
            ::shutdown(s, SHUT_RDWR);
            shed.insert(s);
        }
    }

    // Before any socket is shut by number: one that never connected may be gone unannounced.
    void drop_closed_behind_our_back() {
        std::vector<curl_socket_t> gone;
        for (const auto& [s, inode] : opened)
            if (inode_of(s) != inode) gone.push_back(s);
        for (curl_socket_t s : gone) closed_behind_our_back(s);
    }

    // After a sleep of the machine, every idle connection is shut, as surplus ones are: the gateway
    // and the network on the way may have let them go meanwhile without a word. A connection a
    // transfer still uses (reading, sending or paused) is left to it.
    void let_go_after_sleep() {
        const std::chrono::nanoseconds now = shared.liveness.slept();
        if (!slept_between(slept, now)) return;
        slept = now;
        drop_closed_behind_our_back();
        for (const auto& [s, inode] : opened) {
            if (shed.contains(s)) continue;
            auto it = watches.find(s);
            if (it != watches.end() && it->second->user && live.contains(it->second->user)) continue;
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
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(shared.connect_timeout.count()));
        // Idle past the limit, a connection is not used again (libcurl counts whole seconds, and
        // takes one for too old once its idle seconds exceed this).
        const long idle_seconds = long((shared.liveness.idle_limit.count() + 999) / 1000);
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max(idle_seconds - 1, 0L));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // The body is already here: a client's Expect goes on, but nothing waits for its answer.
        curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
        curl_easy_setopt(e, CURLOPT_SHARE, shared.share);
        if (shared.ca_file) {
            curl_easy_setopt(e, CURLOPT_CAINFO, shared.ca_file->c_str());
            curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        }
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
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
        curl_easy_setopt(e, CURLOPT_PROXY, shared.proxy_for(r.url).c_str());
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
        let_go_after_sleep();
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
        for (auto& [s, w] : watches)
            if (w->user == e) w->user = nullptr;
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

    // The reader is gone, at whatever stage the transfer is.
    void cancel(TransferState& st, UpstreamFailure failure) {
        if (st.easy) finish(st.easy, std::move(failure));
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

CurlShared::~CurlShared() {
    if (share) curl_share_cleanup(share);
}

std::expected<std::unique_ptr<CurlShared>, std::string> CurlShared::create(const UpstreamOptions& options) {
    if (auto failed = platform::http::init_library()) return std::unexpected(std::move(*failed));
    auto shared = std::make_unique<CurlShared>();
    shared->connect_timeout = options.connect_timeout;
    shared->liveness = options.liveness;
    shared->ca_file = options.ca_file;
    shared->share = curl_share_init();
    if (!shared->share) return std::unexpected(std::string("cannot create the transfer engine"));
    auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<CurlShared*>(user)->locks[size_t(data)].lock();
    };
    auto unlock = [](CURL*, curl_lock_data data, void* user) {
        static_cast<CurlShared*>(user)->locks[size_t(data)].unlock();
    };
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, static_cast<curl_lock_function>(lock));
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, static_cast<curl_unlock_function>(unlock));
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // libcurl's own rule: http_proxy only in lower case, the others in either, then all_proxy.
    auto env = [](std::initializer_list<const char*> names) -> std::string {
        for (const char* name : names)
            if (const char* value = std::getenv(name)) return value;
        return {};
    };
    std::string all = env({"all_proxy", "ALL_PROXY"});
    shared->http_proxy = env({"http_proxy"});
    if (shared->http_proxy.empty()) shared->http_proxy = all;
    shared->https_proxy = env({"https_proxy", "HTTPS_PROXY"});
    if (shared->https_proxy.empty()) shared->https_proxy = all;
    shared->no_proxy = env({"no_proxy", "NO_PROXY"});
    return shared;
}

const std::string& CurlShared::proxy_for(std::string_view url) const {
    return util::text::ascii_lower(url.substr(0, 6)) == "https:" ? https_proxy : http_proxy;
}

CurlEngine::CurlEngine(CurlShared& shared, const asio::any_io_executor& executor)
    : impl_(std::make_unique<Impl>(shared, executor)) {}

CurlEngine::~CurlEngine() = default;

bool CurlEngine::init() {
    return impl_->init();
}

void CurlEngine::add(const std::shared_ptr<TransferState>& sp) {
    impl_->add(sp);
}

void CurlEngine::cancel(TransferState& st, UpstreamFailure failure) {
    impl_->cancel(st, std::move(failure));
}

void CurlEngine::resume(TransferState& st) {
    impl_->resume(st);
}

}  // namespace velnor::proxy
