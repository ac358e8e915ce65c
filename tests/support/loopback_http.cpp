/*
 * Serves scripted replies over blocking sockets, with one thread to accept and one more for each
 * connection, which carries a single request and then closes. A connection thread reads and
 * records the request, calls the handler, and sends, stalls or withholds the reply as its mode
 * says. A mutex guards the shared records, and a condition variable wakes tests that wait for
 * them. A pipe polled beside the sockets ends the waits at shutdown. LoopbackHttp wraps this
 * server behind simpler request and response types.
 */
#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/http.hpp"
#include "util/text.hpp"

namespace velnor::testing {
namespace {

using platform::http::trim_blanks;
using util::text::ascii_iequals;
using util::text::ascii_lower;

// The head of a reply; no Content-Length when none is given.
std::string head_of(const Reply& reply, std::optional<std::uint64_t> content_length) {
    std::string out = "HTTP/1.1 " + platform::http::status_text(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // Without a length the client can tell the end of the body only by the close of the
    // connection.
    if (content_length) out += "Content-Length: " + std::to_string(*content_length) + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out;
}

// Loopback traffic must not go through a proxy from the environment.
void bypass_proxies() {
    // One of these being set is enough to overwrite both spellings of the exemption list, whatever
    // they held.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
        if (std::getenv(name)) {
            ::setenv("no_proxy", "127.0.0.1,localhost", 1);
            ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
            return;
        }
    }
}

}  // namespace

// The first match wins, and blanks are trimmed here because serve stores the value just as it
// followed the colon.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (ascii_iequals(n, name)) return std::string(trim_blanks(v));
    }
    return std::nullopt;
}

LoopbackServer::LoopbackServer(Handler handler, Scheme scheme)
    : handler_(std::move(handler)), scheme_(scheme) {
    bypass_proxies();
    if (scheme == Scheme::Https) tls_ = server_context(Identity{});
    // Needed before the acceptor thread starts, since that thread polls the read end.
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: the socket already listens and the port is known, so a client may connect as
    // soon as the constructor returns.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Nobody reads this byte, so the pipe stays readable and wakes the acceptor and every
    // connection thread that polls it.
    char c = 'x';
    (void)!::write(wake_[1], &c, 1);
    // Once the acceptor has ended, no further thread can be added to the list taken below.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads = std::move(connections_);
    }
    // Joined without the lock, because a connection thread may still need it to record its
    // request. The descriptors are closed only after this, as those threads poll the pipe.
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string LoopbackServer::url(std::string_view path) const {
    return scheme_prefix(scheme_) + "127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// True once at least `n` requests are recorded, which happens before their handlers run, so their
// replies may still be unsent; false when `bound` passes first.
bool LoopbackServer::wait_for_requests(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
}

// Counts only peers that left while a StallBody or Silent reply held them; a hold ended by the
// server's shutdown does not count.
bool LoopbackServer::wait_for_abandoned(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return abandoned_ >= n; });
}

void LoopbackServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before the listener, so shutdown wins over a connection that is waiting.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // A finished thread stays in the list until the destructor joins it.
        connections_.emplace_back([this, fd] {
            if (tls_) {  // a peer that never finishes its handshake is not waited for long
                // Set before serve begins the handshake on this blocking socket; the limit applies
                // to each socket operation, not to the handshake as a whole.
                timeval bound{10, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
            }
            // serve returns early in several places and leaves the descriptor open, so it is
            // closed here, after the TLS session in serve is gone.
            serve(fd);
            ::close(fd);
        });
    }
}

// Discards whatever the peer still sends. True when a read reports the end or an error, false when
// the server is stopping.
bool LoopbackServer::hold_until_peer_leaves(const Wire& wire) {
    for (;;) {
        // Bytes the wire already holds would not make poll report the socket as readable, so they
        // are read without waiting.
        if (!wire.buffered()) {
            pollfd fds[2] = {{wire.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return false;
        }
        char buf[512];
        if (wire.read(buf, sizeof buf) <= 0) return true;
    }
}

void LoopbackServer::serve(int fd) {
    SslSession ssl(nullptr, SSL_free);
    if (tls_ && !(ssl = accept_tls(tls_.get(), fd))) return;
    const Wire wire{fd, ssl.get()};
    std::string data;
    std::size_t head_end = std::string::npos;
    // False after ten seconds of silence, at shutdown, or when the stream ends or fails. The limit
    // starts afresh with each call.
    auto read_more = [&]() {
        if (!wire.buffered()) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, 10000) <= 0 || fds[1].revents) return false;
        }
        char buf[4096];
        long n = wire.read(buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, size_t(n));
        return true;
    };
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more()) return;
    }

    ReceivedRequest request;
    // A view into `data`, valid only until read_more appends to it; what is kept is copied into
    // strings before the body is read.
    std::string_view head(data.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.find(' ', sp1 + 1);
    request.method = std::string(request_line.substr(0, sp1));
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t content_length = 0;
    // `line_end` is the line break before the next field. The last field has none after it, so it
    // runs to the end of the head and the loop stops.
    while (line_end != std::string_view::npos && line_end < head.size()) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
        if (ascii_iequals(line.substr(0, colon), "content-length"))
            content_length = std::strtoul(std::string(trim_blanks(line.substr(colon + 1))).c_str(), nullptr, 10);
    }
    // The 4 is the blank line's "\r\n\r\n": with the head ending at 40 and a length of 5, this
    // reads until 49 bytes are there. A body cut short returns before the request is recorded.
    while (data.size() < head_end + 4 + content_length) {
        if (!read_more()) return;
    }
    request.body = data.substr(head_end + 4, content_length);
    request.arrived = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        cv_.notify_all();
    }

    // Called without the lock, and on the connection's own thread, so handlers of several
    // connections may run at once.
    Reply reply = handler_(request);
    bool held = false, ok = true;
    switch (reply.mode) {
        case Reply::Mode::Normal:
            // `announce` lets a reply state a length other than that of its body.
            ok = wire.write_all(head_of(reply, reply.announce.value_or(reply.body.size())) + reply.body);
            break;
        case Reply::Mode::Raw:
            ok = wire.write_all(reply.body);
            break;
        case Reply::Mode::StallBody:
            // Promises 1000 bytes more than it sends, so a 5-byte body is announced as 1005 and
            // the client keeps waiting.
            wire.write_all(head_of(reply, reply.body.size() + 1000) + reply.body);
            held = hold_until_peer_leaves(wire);
            ok = false;
            break;
        case Reply::Mode::Silent:
            held = hold_until_peer_leaves(wire);
            ok = false;
            break;
        case Reply::Mode::Filler: {
            const std::string filler(1 << 16, 'x');
            ok = wire.write_all(head_of(reply, std::nullopt));
            for (std::uint64_t left = reply.filler; ok && left > 0;) {
                // Sends blocks of at most 65536 bytes: 100000 go out as 65536 and then 34464. A
                // failed write ends the loop.
                std::size_t n = std::size_t(std::min<std::uint64_t>(left, filler.size()));
                ok = wire.write_all(std::string_view(filler).substr(0, n));
                left -= n;
            }
            break;
        }
    }
    // Skipped after a failed write or a hold, where there is no complete reply to end in order.
    if (ok) wire.finish();
    if (held) {
        std::lock_guard lock(mutex_);
        ++abandoned_;
        cv_.notify_all();
    }
}

namespace {

// Lower-cases the names and drops leading spaces from the values. A repeated header keeps its last
// value here, while ReceivedRequest::header gives the first.
HttpRequest plain(const ReceivedRequest& r) {
    HttpRequest out{r.method, r.target, {}, r.body};
    for (const auto& [name, value] : r.headers) {
        std::string_view v = value;
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        out.headers[ascii_lower(name)] = std::string(v);
    }
    return out;
}

}  // namespace

LoopbackHttp::LoopbackHttp(Handler handler)
    : server_([h = std::move(handler)](const ReceivedRequest& r) {
          HttpResponse resp = h(plain(r));
          return Reply{resp.status, {{"Content-Type", resp.content_type}}, std::move(resp.body), Reply::Mode::Normal};
      }) {}

// Converts a fresh copy of the server's records on each call, so the result does not grow with
// later requests.
std::vector<HttpRequest> LoopbackHttp::requests() const {
    std::vector<HttpRequest> out;
    for (const auto& r : server_.requests()) out.push_back(plain(r));
    return out;
}

}  // namespace velnor::testing
