#include "proxy/own_connection.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <limits>
#include <unordered_set>
#include <vector>

#include "proxy/curl_engine.hpp"
#include "proxy/transfer.hpp"
#include "util/text.hpp"

namespace velnor::proxy {

using Parser = http::response_parser<http::buffer_body>;

// A gateway connection of our own, in the clear or over TLS, and the one transfer it carries, if
// any. Its handlers run on its pool's loop, and do nothing once the connection is closed or the
// pool is gone.
struct OwnConnection {
    static constexpr std::size_t kReadSize = 16 * 1024;

    OwnConnection(OwnPool::Impl* p, const asio::any_io_executor& executor) : pool(p), socket(executor) {}
    ~OwnConnection();

    OwnPool::Impl* pool;
    asio::ip::tcp::socket socket;
    std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls;  // over `socket`, for an https gateway
    OwnTarget target;
    beast::flat_buffer in{kResponseHeadLimit + kReadSize};
    std::optional<Parser> parser;  // of the answer being read
    std::size_t head_tried = 0;    // bytes of `in` last parsed as the head, which was not yet whole
    std::shared_ptr<TransferState> st;
    bool closed = false, reading = false, writing = false;
    bool reused = false;            // it answered a request before this one
    bool answered = false;          // a byte of this request's answer came
    bool keep = false;              // it may carry another request after this answer
    // While pooled: since when, and the time the machine had slept by then.
    std::chrono::steady_clock::time_point idle_since;
    std::chrono::nanoseconds slept_by{0};
    // While connecting.
    bool connecting = false;
    std::optional<asio::steady_timer> deadline;
    std::optional<asio::ip::tcp::resolver> resolver;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::size_t next_endpoint = 0;
    std::string connect_error;
};

namespace {

// The request as our own connection sends it: what libcurl would send, less what it adds of its own.
std::string own_request_head(const UpstreamRequest& r, const OwnTarget& t) {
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

// Where a TLS session's connection is found from OpenSSL's callbacks.
int connection_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int on_new_session(SSL* ssl, SSL_SESSION* session);

}  // namespace

struct OwnPool::Impl {
    static constexpr std::size_t kIdleConnections = 8;
    using Ptr = std::shared_ptr<OwnConnection>;

    asio::any_io_executor executor;
    std::chrono::milliseconds connect_timeout;
    const Liveness& liveness;
    OwnTls& tls;
    CurlEngine& redirects;
    // Every open connection, and the idle ones ready for another request, the longest idle first.
    std::unordered_set<OwnConnection*> open;
    std::vector<Ptr> idle;
    // Closes the idle ones that outstay the limit; set only while one is idle.
    asio::steady_timer sweep;
    bool sweeping = false;

    Impl(const asio::any_io_executor& ex, const UpstreamOptions& options, OwnTls& t, CurlEngine& r)
        : executor(ex), connect_timeout(options.connect_timeout), liveness(options.liveness), tls(t), redirects(r),
          sweep(ex) {}

    ~Impl() {
        for (OwnConnection* c : std::vector<OwnConnection*>(open.begin(), open.end())) {
            Ptr held = c->st ? c->st->own : nullptr;
            std::shared_ptr<TransferState> sp = held ? detach(held) : nullptr;
            close(*c);
            if (sp) end(*sp, UpstreamFailure{FailureKind::Other, "the proxy is shutting down"});
        }
        idle.clear();
    }

    void cancel(TransferState& st, UpstreamFailure failure) {
        if (Ptr c = st.own) {
            detach(c);
            close(*c);
            end(st, std::move(failure));
        }
    }

    void resume(TransferState& st) {
        st.paused = false;
        if (Ptr c = st.own) digest(c);
    }

    // A pooled connection when one to the same place is idle, else a new one.
    void add(const std::shared_ptr<TransferState>& sp, OwnTarget target) {
        sp->own_head = own_request_head(sp->request, target);
        const UpstreamRequest& r = sp->request;
        // Over TLS each write is a record of its own: a small body goes in the head's.
        if (target.tls && r.body && r.method != "HEAD" && r.body->size() <= 16 * 1024) {
            sp->own_head += *r.body;
            sp->body_in_head = true;
        }
        if (!idle.empty()) let_go_stale();
        for (size_t i = idle.size(); i-- > 0;) {
            if (idle[i]->target.origin != target.origin) continue;
            Ptr c = std::move(idle[i]);
            idle.erase(idle.begin() + std::ptrdiff_t(i));
            attach(c, sp);
            return send(c);
        }
        connect(sp, std::move(target));
    }

    static Impl* serving(const OwnConnection& c) { return c.closed ? nullptr : c.pool; }

    // Runs a handler's work unless the connection is done with; memory running out fails the transfer.
    template <class Work>
    static void guarded(const Ptr& c, Work work) {
        Impl* e = serving(*c);
        if (!e) return;
        WakesAfter wakes;
        try {
            work(*e);
        } catch (const std::bad_alloc&) {
            if ((e = serving(*c)) && c->st) e->fail(c, FailureKind::Other, "out of memory");
        }
    }

    static void attach(const Ptr& c, const std::shared_ptr<TransferState>& sp) {
        c->st = sp;
        sp->own = c;
        c->answered = false;
        c->keep = false;
        begin_answer(*c);
    }

    // Parts the transfer from its connection, which is then closed or pooled.
    static std::shared_ptr<TransferState> detach(const Ptr& c) {
        std::shared_ptr<TransferState> sp = std::move(c->st);
        if (sp) sp->own.reset();
        return sp;
    }

    void close(OwnConnection& c) {
        if (c.closed) return;
        c.closed = true;
        boost::system::error_code ec;
        // With the request still going out to a gateway that reads no more, a plain close would
        // leave the connection to the system, sending for ever: it is reset instead.
        if (c.writing) c.socket.set_option(asio::socket_base::linger(true, 0), ec);
        c.socket.close(ec);
        if (c.deadline) c.deadline->cancel();
        if (c.resolver) c.resolver->cancel();
        open.erase(&c);
        c.pool = nullptr;  // its handlers may outlive the pool
    }

    static std::string where(const OwnTarget& t) { return t.host + " port " + std::to_string(t.port); }

    void connect(const std::shared_ptr<TransferState>& sp, OwnTarget target) {
        auto c = std::make_shared<OwnConnection>(this, executor);
        open.insert(c.get());
        c->target = std::move(target);
        attach(c, sp);
        c->connecting = true;
        c->deadline.emplace(executor);
        c->deadline->expires_after(connect_timeout);
        c->deadline->async_wait(
            [c, ms = connect_timeout.count()](boost::system::error_code ec) {
                guarded(c, [&](Impl& e) {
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
                guarded(c, [&](Impl& e) {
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

    void try_next(const Ptr& c) {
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
        set_keep_alive(fd, liveness.keep_alive);  // without it, a gateway gone away is waited for as long as TCP waits
        c->socket.async_connect(
            to, [c](boost::system::error_code ec) { guarded(c, [&](Impl& e) { e.connected(c, ec); }); });
    }

    void connected(const Ptr& c, boost::system::error_code ec) {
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
    void handshake(const Ptr& c) {
        c->tls.emplace(c->socket, *tls.context);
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
            std::lock_guard lock(tls.sessions_mutex);
            if (auto it = tls.sessions.find(c->target.origin); it != tls.sessions.end())
                SSL_set_session(ssl, it->second);
        }
        c->tls->async_handshake(asio::ssl::stream_base::client, [c](boost::system::error_code ec) {
            guarded(c, [&](Impl& e) { e.handshaken(c, ec); });
        });
    }

    void handshaken(const Ptr& c, boost::system::error_code ec) {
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

    void established(const Ptr& c) {
        c->connecting = false;
        c->deadline.reset();
        c->resolver.reset();
        boost::system::error_code ec;
        c->socket.non_blocking(true, ec);  // see send()
        send(c);
    }

    // The request in one write; the answer is read meanwhile, since a gateway may answer early.
    void send(const Ptr& c) {
        std::shared_ptr<TransferState> sp = c->st;
        const UpstreamRequest& r = sp->request;
        std::array<asio::const_buffer, 2> out = {
            asio::buffer(sp->own_head),
            r.body && r.method != "HEAD" && !sp->body_in_head ? asio::buffer(*r.body) : asio::const_buffer()};
        if (c->tls) {
            c->writing = true;
            asio::async_write(*c->tls, out, [c, sp](boost::system::error_code ec, size_t) {
                c->writing = false;
                guarded(c, [&](Impl& e) { e.written(c, ec); });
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
                guarded(c, [&](Impl& e) { e.written(c, ec); });
            });
        }
        read(c);
    }

    void written(const Ptr& c, boost::system::error_code ec) {
        if (!ec) return;
        c->keep = false;
        if (c->st && !c->answered) lost(c, ec);
    }

    void read(const Ptr& c) {
        if (c->reading || c->closed) return;
        size_t room = std::min(OwnConnection::kReadSize, c->in.max_size() - c->in.size());
        if (room == 0)
            return fail(c, FailureKind::Other, std::string(kHeadTooLarge));  // never: each limit is lower
        c->reading = true;
        auto on_read = [c](boost::system::error_code ec, size_t n) {
            c->reading = false;
            guarded(c, [&](Impl& e) { e.received(c, ec, n); });
        };
        if (c->tls) return c->tls->async_read_some(c->in.prepare(room), std::move(on_read));
        c->socket.async_read_some(c->in.prepare(room), std::move(on_read));
    }

    void received(const Ptr& c, boost::system::error_code ec, size_t n) {
        if (!c->st) {  // idle: the gateway closed it, or sent what nobody asked for
            std::erase(idle, c);
            return close(*c);
        }
        if (ec) return lost(c, ec);
        c->in.commit(n);
        digest(c);
    }

    void digest(const Ptr& c) {
        try {
            take_answer(c);
        } catch (const std::bad_alloc&) {
            if (serving(*c) && c->st) fail(c, FailureKind::Other, "out of memory");
        }
    }

    // A new answer begins: a parser of its own, since an interim answer is a message of its own.
    static void begin_answer(OwnConnection& c) {
        c.head_tried = 0;
        fresh_parser(c);
    }

    static Parser& fresh_parser(OwnConnection& c) {
        Parser& p = c.parser.emplace();
        p.header_limit(std::uint32_t(kResponseHeadLimit));
        // Unlimited, but not by boost::none: Boost 1.74 takes every length for more than none.
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        if (c.st->request.method == "HEAD") p.skip(true);
        return p;
    }

    // The head so far, parsed whole from its first byte by a parser of its own each time another
    // line of it has come. Given a head in pieces, Beast looks at none of it again until its blank
    // line is in, and applies the head limit to each piece alone: what it made of a head depended
    // on how the head was split across reads. Lines only, so a line still coming is judged once it
    // ends, however it came. True when the head is in; false when more is needed or it failed.
    bool parse_head(const Ptr& c) {
        std::string_view so_far(static_cast<const char*>(c->in.data().data()), c->in.size());
        const size_t lines = so_far.rfind('\n') + 1;  // none: 0
        if (lines > c->head_tried) {
            c->head_tried = lines;
            Parser& p = fresh_parser(*c);
            boost::system::error_code ec;
            const size_t used = p.put(asio::buffer(so_far.data(), lines), ec);
            if (!ec && p.is_header_done()) {
                // Beast leaves the status line out of its limit.
                if (used > kResponseHeadLimit) {
                    fail(c, FailureKind::Other, std::string(kHeadTooLarge));
                    return false;
                }
                c->in.consume(used);
                c->head_tried = 0;
                return true;
            }
            if (ec && ec != http::error::need_more) {
                fail(c, FailureKind::Other,
                     std::string(ec == http::error::header_limit ? kHeadTooLarge : kInvalidHead));
                return false;
            }
        }
        // What has come is all head, and the head is not whole yet.
        if (so_far.size() >= kResponseHeadLimit) {
            fail(c, FailureKind::Other, std::string(kHeadTooLarge));
            return false;
        }
        read(c);
        return false;
    }

    // Takes what has come of the answer; reads on while more is needed and the reader keeps up.
    // With the transfer paused, whatever it has not taken waits in the connection's buffer.
    void take_answer(const Ptr& c) {
        std::shared_ptr<TransferState> sp = c->st;
        TransferState& st = *sp;
        while (!c->closed && c->st == sp) {
            if (c->in.size() == 0) return read(c);
            Parser& p = *c->parser;
            boost::system::error_code ec;
            if (!p.is_header_done()) {
                c->answered = true;
                if (!parse_head(c) || !took_head(c)) return;
                continue;
            }
            if (st.buffered >= st.high_water) {
                st.paused = true;  // the reader's next take resumes it
                return;
            }
            // The body goes straight into the pieces the reader takes, one piece per chunk or read.
            const size_t at = st.pieces.data.size(), room = std::min(c->in.size(), OwnConnection::kReadSize);
            st.pieces.data.resize(at + room);
            p.get().body().data = st.pieces.data.data() + at;
            p.get().body().size = room;
            const size_t used = p.put(c->in.data(), ec);
            c->in.consume(used);
            const size_t got = room - p.get().body().size;
            st.pieces.data.resize(at + got);
            if (got > 0) {
                st.pieces.sizes.push_back(got);
                st.buffered += got;
                wake_reader(st);
            }
            if (ec == http::error::need_buffer) ec = {};
            if (p.is_done()) return complete(c);
            if (ec == http::error::need_more || (!ec && used == 0 && got == 0)) {
                // A chunk-size line or trailers longer than the buffer holds never end here.
                if (c->in.size() == c->in.max_size())
                    return fail(c, FailureKind::Other, "the gateway's chunk-size line or trailers are too long");
                return read(c);
            }
            if (ec) return fail(c, FailureKind::Other, "the gateway's body is malformed: " + ec.message());
        }
    }

    // The head is in: the reader takes it, unless it is interim or a redirect. False when the
    // transfer has left the connection.
    bool took_head(const Ptr& c) {
        TransferState& st = *c->st;
        Parser& p = *c->parser;
        const auto& message = p.get();
        const unsigned status = message.result_int();
        if (!is_answerable_status(status)) {
            fail(c, FailureKind::Other, std::string(kInvalidHead));
            return false;
        }
        if (status < 200) {
            begin_answer(*c);  // interim: the answer proper follows
            return true;
        }
        st.pending_status = status;
        st.pending_headers.clear();
        st.saw_location = false;
        for (const auto& field : message.base()) {
            std::string_view name = field.name_string(), value = field.value();
            if (!value.empty() && util::text::ascii_iequals(name, "location")) st.saw_location = true;
            st.pending_headers.emplace_back(std::string(name), std::string(value));
        }
        if (status >= 300 && status < 400 && st.saw_location) {
            redirect(c);
            return false;
        }
        // A gateway that sends a body after a reply to HEAD would leave it to be read as the next answer.
        c->keep = p.keep_alive() && st.request.method != "HEAD";
        on_head_end(st);
        if (!p.is_done()) return true;
        complete(c);
        return false;
    }

    // The gateway closed the connection, or it failed, before the answer was complete.
    void lost(const Ptr& c, boost::system::error_code ec) {
        const bool eof = ec == asio::error::eof;
        const std::string failed = "the gateway connection failed: " + ec.message();
        TransferState& st = *c->st;
        Parser& p = *c->parser;
        if (!p.is_header_done()) {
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
                        c->answered ? "the gateway closed the connection in the middle of its response head"
                                    : "the gateway closed the connection without answering");
        }
        // Over TLS a close without a close notice is not the gateway's end of the body.
        if (!eof) return fail(c, FailureKind::Other, failed);
        boost::system::error_code whole;
        p.put_eof(whole);
        if (!whole) {
            c->keep = false;
            return complete(c);
        }
        if (p.chunked())
            return fail(c, FailureKind::Other, "the gateway closed the connection before the end of its chunked body");
        fail(c, FailureKind::Other,
             "the gateway closed the connection with " + std::to_string(p.content_length_remaining().value_or(0)) +
                 " bytes of the body still to come");
    }

    void retry(const Ptr& c) {
        std::shared_ptr<TransferState> sp = detach(c);
        close(*c);
        sp->retried = true;
        connect(sp, c->target);
    }

    void fail(const Ptr& c, FailureKind kind, std::string text) {
        std::shared_ptr<TransferState> sp = detach(c);
        close(*c);
        if (sp) end(*sp, UpstreamFailure{kind, std::move(text)});
    }

    // The answer is whole: the connection waits for the next request, unless it cannot carry one.
    void complete(const Ptr& c) {
        std::shared_ptr<TransferState> sp = detach(c);
        // Answered while its request was still going out: the gateway may never read the rest.
        if (!c->keep || c->in.size() > 0 || c->writing) {
            close(*c);
        } else {
            pool(c);
        }
        end(*sp, std::nullopt);
    }

    // Kept with a read under way, so that a gateway closing it is seen at once, not at the next
    // request. The most recently used are kept.
    void pool(const Ptr& c) {
        c->reused = true;
        c->parser.reset();
        c->idle_since = std::chrono::steady_clock::now();
        c->slept_by = liveness.slept();
        if (idle.size() >= kIdleConnections) {
            close(*idle.front());
            idle.erase(idle.begin());
        }
        idle.push_back(c);
        read(c);
        if (!sweeping) sweep_at(c->idle_since + liveness.idle_limit);
    }

    // Idle connections whose close may have been lost on the way are closed: those idle over the
    // limit, and all of them once the machine has slept, since the gateway and the network on
    // the way may have let them go meanwhile without a word.
    void let_go_stale() {
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::nanoseconds slept = liveness.slept();
        std::erase_if(idle, [&](const Ptr& c) {
            if (now - c->idle_since < liveness.idle_limit && !slept_between(c->slept_by, slept)) return false;
            close(*c);
            return true;
        });
    }

    void sweep_at(std::chrono::steady_clock::time_point when) {
        sweeping = true;
        sweep.expires_at(when);
        sweep.async_wait([this](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted) return;  // the pool is going
            sweeping = false;
            let_go_stale();
            if (!idle.empty()) sweep_at(idle.front()->idle_since + liveness.idle_limit);
        });
    }

    // A redirect's body is not wanted, nor its connection; libcurl follows the rest of the way.
    void redirect(const Ptr& c) {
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
        redirects.add(sp);
    }
};

OwnConnection::~OwnConnection() {
    if (pool) pool->open.erase(this);
}

namespace {

// A session the gateway gave (with TLS 1.3, after the handshake): a copy is kept for the next
// connection, since closing a connection without a TLS close notice spoils the session it holds.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* c = static_cast<OwnConnection*>(SSL_get_ex_data(ssl, connection_index()));
    if (!c || !c->pool || !SSL_SESSION_is_resumable(session)) return 0;
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (!copy) return 0;
    OwnTls& tls = c->pool->tls;
    std::lock_guard lock(tls.sessions_mutex);
    try {
        SSL_SESSION*& kept = tls.sessions[c->target.origin];
        if (kept) SSL_SESSION_free(kept);
        kept = copy;
    } catch (const std::bad_alloc&) {
        SSL_SESSION_free(copy);
    }
    return 0;
}

}  // namespace

std::optional<OwnTarget> own_target(std::string_view url) {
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
    OwnTarget t;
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

OwnTls::~OwnTls() {
    for (auto& entry : sessions) SSL_SESSION_free(entry.second);
}

void OwnTls::load(const std::optional<std::string>& ca_file) {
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
            return;
        }
        SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(native, on_new_session);
        context.emplace(std::move(ctx));
    } catch (const std::exception&) {
        ERR_clear_error();
    }
}

OwnPool::OwnPool(const asio::any_io_executor& executor, const UpstreamOptions& options, OwnTls& tls,
                 CurlEngine& redirects)
    : impl_(std::make_unique<Impl>(executor, options, tls, redirects)) {}

OwnPool::~OwnPool() = default;

void OwnPool::add(const std::shared_ptr<TransferState>& sp, OwnTarget target) {
    impl_->add(sp, std::move(target));
}

void OwnPool::cancel(TransferState& st, UpstreamFailure failure) {
    impl_->cancel(st, std::move(failure));
}

void OwnPool::resume(TransferState& st) {
    impl_->resume(st);
}

}  // namespace velnor::proxy
