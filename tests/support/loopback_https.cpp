/*
 * Serves scripted replies over TLS on a loopback port, one request per connection, and keeps a
 * record of each request whose head arrived in full. The constructor loads the certificate, opens
 * the socket and starts an accept thread, which gives each connection its own thread. That thread
 * does the handshake, parses the request head, calls the handler and writes the reply. The
 * connection list and the request record are shared under one mutex, and a byte in a pipe tells
 * the accept thread to end.
 */
#include "support/loopback_https.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "platform/http.hpp"

namespace velnor::testing {
namespace {

std::string fixture_path(std::string_view name) {
    return std::string(VELNOR_FIXTURES) + "/updater/" + std::string(name);
}

bool ssl_write_all(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        // The cap of 65536 bytes per call keeps the cast to int in range for any length.
        int n = SSL_write(ssl, bytes.data(), int(std::min<std::size_t>(bytes.size(), 1 << 16)));
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

}  // namespace

std::string LoopbackHttps::ca_file() {
    return fixture_path("test-ca.pem");
}

LoopbackHttps::LoopbackHttps(Handler handler) : handler_(std::move(handler)) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, fixture_path("test-server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, fixture_path("test-server-key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the test server's certificate");
    ctx_ = ctx;
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at zero, so the kernel picks a free one, which getsockname reads back
    // below.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since the thread uses the context, the pipe and the listening socket at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttps::~LoopbackHttps() {
    char c = 'x';
    (void)!::write(wake_[1], &c, 1);
    // Once the acceptor has ended, nothing can add to connections_, so the list taken below is
    // complete.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads = std::move(connections_);
    }
    // Joined without the lock, because serve() takes mutex_ to record its request and would
    // otherwise deadlock with this loop.
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string LoopbackHttps::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> LoopbackHttps::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHttps::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before the listening socket, so a stop wins over a waiting client.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] {
            // A client that leaves mid-body makes writes fail with EPIPE, not end the tests.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            // Ten seconds for each socket read or write, not for the whole exchange: a silent
            // client makes SSL_read fail, so the destructor's join isn't held up forever.
            timeval bound{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
            serve(fd);
            ::close(fd);
        });
    }
}

void LoopbackHttps::serve(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    std::string data;
    std::size_t head_end;
    // One read may bring part of the head or more than it; bytes past the blank line are not
    // parsed, and request.body stays empty.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        char buf[4096];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
            SSL_free(ssl);
            return;
        }
        data.append(buf, std::size_t(n));
    }
    ReceivedRequest request;
    std::string_view head(data.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so the target is the 2 characters from index
    // 4.
    std::size_t sp1 = request_line.find(' '), sp2 = request_line.find(' ', sp1 + 1);
    request.method = std::string(request_line.substr(0, sp1));
    request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    // The head excludes its closing blank line, so the last header finds no further line break and
    // ends the loop.
    while (line_end != std::string_view::npos && line_end < head.size()) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line = head.substr(start, line_end == head.npos ? head.npos : line_end - start);
        if (std::size_t colon = line.find(':'); colon != line.npos)
            request.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(line.substr(colon + 1)));
    }
    request.arrived = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a handler calling requests() sees its own request;
        // the lock is released by then.
        requests_.push_back(request);
    }

    HttpsReply reply = handler_(request);
    std::string out = "HTTP/1.1 " + platform::http::status_text(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // With announce at 10 and a 3-byte body, the client is promised 10 bytes and gets 3 before the
    // close.
    if (!reply.stream)
        out += "Content-Length: " + std::to_string(reply.announce.value_or(reply.body.size())) + "\r\n";
    out += "Connection: close\r\n\r\n";
    bool ok = ssl_write_all(ssl, out);
    if (ok && reply.stream) {
        const std::string filler(1 << 16, 'x');
        // A stream of 100000 goes out as 65536 and then 34464 bytes; a failed write ends the loop
        // early.
        for (std::uint64_t left = *reply.stream; ok && left > 0;) {
            std::size_t n = std::size_t(std::min<std::uint64_t>(left, filler.size()));
            ok = ssl_write_all(ssl, std::string_view(filler).substr(0, n));
            left -= n;
        }
    } else if (ok) {
        ok = ssl_write_all(ssl, reply.body);
    }
    // The TLS closing alert is sent only after every write succeeded, as OpenSSL forbids a
    // shutdown after a fatal error.
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace velnor::testing
