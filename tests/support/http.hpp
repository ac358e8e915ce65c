#pragma once
// Test support: a scripted HTTP or HTTPS server on loopback that records what reaches it, and a
// raw HTTP client that sends exact bytes and reads a response as it arrives, chunk by chunk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/tls.hpp"
#include "util/text.hpp"

namespace velnor::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Every value of a header, compared without regard to case.
inline std::vector<std::string> values_of(const HeaderList& headers, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (util::text::ascii_iequals(n, name)) out.push_back(v);
    return out;
}

inline std::optional<std::string> value_of(const HeaderList& headers, std::string_view name) {
    auto all = values_of(headers, name);
    if (all.empty()) return std::nullopt;
    return all.front();
}

// A connected or listening socket, closed on scope exit.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Socket() { reset(); }
    int fd() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening socket on 127.0.0.1 (0: any free port).
inline Socket listen_on(std::uint16_t port, int backlog = 64) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Socket();
    if (::listen(s.fd(), backlog) != 0) return Socket();
    return s;
}

inline std::uint16_t port_of(const Socket& s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A port on which nothing listens: bound without listening, and held so for the rest of the run,
// so that a connection to it is refused and no other program, a test run beside this one say,
// can take it meanwhile.
inline std::uint16_t closed_port() {
    static std::mutex mutex;
    static std::vector<Socket> held;
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot bind 127.0.0.1");
    const std::uint16_t port = port_of(s);
    std::lock_guard lock(mutex);
    held.push_back(std::move(s));
    return port;
}

inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

// Waits until `fd` is readable or hung up; false on time-out.
inline bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, int(timeout.count())) > 0;
}

// A byte source over a connection with a time limit for every wait.
class Reader {
public:
    explicit Reader(int fd) : wire_{fd} {}
    explicit Reader(Wire wire) : wire_(wire) {}
    std::string buffer;
    bool eof = false;

    // Reads more into `buffer`; false on end of stream or time-out.
    bool fill(std::chrono::milliseconds timeout = 15000ms) {
        if (eof || !wire_.wait(int(timeout.count()))) return false;
        char tmp[65536];
        long n = wire_.read(tmp, sizeof tmp);
        if (n <= 0) {
            eof = true;
            return false;
        }
        buffer.append(tmp, size_t(n));
        return true;
    }
    std::optional<std::string> line(std::chrono::milliseconds timeout = 15000ms) {
        for (;;) {
            auto pos = buffer.find("\r\n");
            if (pos != std::string::npos) {
                std::string out = buffer.substr(0, pos);
                buffer.erase(0, pos + 2);
                return out;
            }
            if (!fill(timeout)) return std::nullopt;
        }
    }
    std::optional<std::string> exactly(size_t n, std::chrono::milliseconds timeout = 15000ms) {
        while (buffer.size() < n)
            if (!fill(timeout)) return std::nullopt;
        std::string out = buffer.substr(0, n);
        buffer.erase(0, n);
        return out;
    }

private:
    Wire wire_;
};

// A header block: lines up to the empty one.
inline std::optional<HeaderList> read_fields(Reader& in) {
    HeaderList fields;
    for (;;) {
        auto l = in.line();
        if (!l) return std::nullopt;
        if (l->empty()) return fields;
        auto colon = l->find(':');
        if (colon == std::string::npos) continue;
        std::string value = l->substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        fields.emplace_back(l->substr(0, colon), value);
    }
}

struct ChunkedBody {
    std::vector<std::string> chunks;
    std::vector<Clock::time_point> arrived;
    bool complete = false;  // the last chunk came
};

inline ChunkedBody read_chunked(Reader& in) {
    ChunkedBody body;
    for (;;) {
        auto size_line = in.line();
        if (!size_line) return body;
        size_t n = std::strtoul(size_line->c_str(), nullptr, 16);
        if (n == 0) {
            read_fields(in);
            body.complete = true;
            return body;
        }
        auto data = in.exactly(n);
        if (!data) return body;
        body.chunks.push_back(*data);
        body.arrived.push_back(Clock::now());
        if (!in.exactly(2)) return body;
    }
}

// What the fake gateway saw of one request.
struct SeenRequest {
    std::string method;
    std::string target;
    std::string version;
    HeaderList headers;
    std::string body;
};

// The fake gateway's side of one exchange: it answers by writing raw bytes.
class Exchange {
public:
    explicit Exchange(Wire wire) : wire_(wire) {}
    bool send(std::string_view bytes) { return wire_.write_all(bytes); }
    // A complete reply with a Content-Length.
    bool reply(int status, const HeaderList& headers, std::string_view body) {
        std::string out = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
        for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        out += body;
        return send(out);
    }
    bool chunk(std::string_view data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return send(std::string(size) + std::string(data) + "\r\n");
    }
    // Whether the peer closed its end within `timeout`.
    bool peer_closed(std::chrono::milliseconds timeout) {
        auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            if (!wire_.wait(50)) continue;
            char c;
            return wire_.read(&c, 1, true) <= 0;
        }
        return false;
    }
    int fd() const { return wire_.fd; }
    bool close_after = false;  // set by a handler to end the connection after its reply

private:
    Wire wire_;
};

// A loopback HTTP/1.1 server whose answers a test scripts; it records every request it gets.
// Over HTTPS it presents `identity`, by default the test CA's certificate for 127.0.0.1.
class FakeGateway {
public:
    using Handler = std::function<void(const SeenRequest&, Exchange&)>;

    FakeGateway() : FakeGateway(ok_handler("ok")) {}
    explicit FakeGateway(Handler handler, Scheme scheme = Scheme::Http, const Identity& identity = {})
        : handler_(std::move(handler)), scheme_(scheme) {
        if (scheme == Scheme::Https) tls_ = server_context(identity);
        listener_ = listen_on(0);
        if (listener_.fd() < 0) throw std::runtime_error("fake gateway cannot listen");
        port_ = port_of(listener_);
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeGateway() {
        char b = 1;
        (void)!::write(stop_[1], &b, 1);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    static Handler ok_handler(std::string body) {
        return [body](const SeenRequest&, Exchange& ex) { ex.reply(200, {{"Content-Type", "text/plain"}}, body); };
    }

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "") const {
        return scheme_prefix(scheme_) + "127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    int connections() const { return connections_.load(); }
    // TLS connections that resumed an earlier session.
    int resumed_sessions() const { return resumed_.load(); }
    // Connections the peer has not closed yet.
    size_t open_connections() const {
        std::lock_guard lock(mutex_);
        return open_.size();
    }
    // Waits until `n` requests have come in.
    bool wait_requests(size_t n, std::chrono::milliseconds timeout = 15000ms) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
    }

private:
    void accept_loop() {
        for (;;) {
            pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ++connections_;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        SslSession ssl(nullptr, SSL_free);
        if (tls_) {
            // A handshake that never comes ends when the test does.
            timeval bound{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            ssl = accept_tls(tls_.get(), fd);
            if (ssl && SSL_session_reused(ssl.get())) ++resumed_;
        }
        const Wire wire{fd, ssl.get()};
        Reader in(wire);
        for (;;) {
            if (tls_ && !ssl) break;
            auto request_line = in.line(60000ms);
            if (!request_line) break;
            SeenRequest req;
            auto sp1 = request_line->find(' '), sp2 = request_line->rfind(' ');
            req.method = request_line->substr(0, sp1);
            req.target = request_line->substr(sp1 + 1, sp2 - sp1 - 1);
            req.version = request_line->substr(sp2 + 1);
            auto fields = read_fields(in);
            if (!fields) break;
            req.headers = *fields;
            if (auto te = value_of(req.headers, "transfer-encoding"); te && util::text::ascii_iequals(*te, "chunked")) {
                for (auto& c : read_chunked(in).chunks) req.body += c;
            } else if (auto cl = value_of(req.headers, "content-length")) {
                auto body = in.exactly(std::stoul(*cl), 60000ms);
                if (!body) break;
                req.body = *body;
            }
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(req);
            }
            changed_.notify_all();
            Exchange exchange(wire);
            handler_(req, exchange);
            if (exchange.close_after) {
                wire.finish();  // a gateway's orderly close, which over TLS says so first
                break;
            }
        }
        ssl.reset();
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
    }

    Handler handler_;
    Scheme scheme_ = Scheme::Http;
    SslContext tls_{nullptr, SSL_CTX_free};
    Socket listener_;
    std::uint16_t port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SeenRequest> seen_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::atomic<int> connections_{0};
    std::atomic<int> resumed_{0};
};

struct RawResponse {
    std::string status_line;
    int status = 0;
    HeaderList headers;
    std::string body;
    ChunkedBody chunked;  // when the body came chunked
    Clock::time_point head_arrived;
    bool ok = false;  // a whole head came
};

// A client connection to the proxy that sends exact bytes.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), in_(socket_.fd()) {
        sockaddr_in a = loopback(port);
        if (::connect(socket_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect to the proxy");
        int one = 1;
        ::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    bool send(std::string_view bytes) { return send_all(socket_.fd(), bytes); }

    // A connection attempt whose outcome does not matter.
    static void try_connect(std::uint16_t port) {
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = loopback(port);
        (void)::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    // Reads one response; `bodyless` for a response to HEAD.
    RawResponse read(bool bodyless = false) {
        RawResponse r;
        auto status = in_.line();
        if (!status) return r;
        r.status_line = *status;
        if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
        auto fields = read_fields(in_);
        if (!fields) return r;
        r.head_arrived = Clock::now();
        r.headers = *fields;
        r.ok = true;
        if (r.status / 100 == 1) return r;
        if (bodyless || r.status == 204 || r.status == 304) return r;
        if (auto te = value_of(r.headers, "transfer-encoding"); te && util::text::ascii_iequals(*te, "chunked")) {
            r.chunked = read_chunked(in_);
            for (auto& c : r.chunked.chunks) r.body += c;
        } else if (auto cl = value_of(r.headers, "content-length")) {
            if (auto body = in_.exactly(std::stoul(*cl))) r.body = *body;
        } else {
            while (in_.fill()) {
            }
            r.body = std::move(in_.buffer);
            in_.buffer.clear();
        }
        return r;
    }
    RawResponse request(std::string_view bytes, bool bodyless = false) {
        send(bytes);
        return read(bodyless);
    }
    // Whether the proxy closed the connection within `timeout`, with nothing more sent.
    bool closed(std::chrono::milliseconds timeout = 15000ms) {
        auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (!in_.fill(left)) return in_.eof && in_.buffer.empty();
        }
        return false;
    }
    int fd() const { return socket_.fd(); }
    Reader& reader() { return in_; }
    void close() { socket_.reset(); }

private:
    Socket socket_;
    Reader in_;
};

// A request head for the proxy on `port` with a proper Host.
inline std::string request_head(std::string_view method, std::string_view target, std::uint16_t port,
                                const HeaderList& extra = {}) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port) + "\r\n";
    for (const auto& [n, v] : extra) out += n + ": " + v + "\r\n";
    return out + "\r\n";
}

}  // namespace velnor::testing
