#pragma once
// Test support: TLS for the loopback servers. The test CA (tests/fixtures/updater) signed a
// certificate for 127.0.0.1 and localhost; a server connection reads and writes the same way in
// the clear or through TLS.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velnor::testing {

enum class Scheme { Http, Https };

inline std::string scheme_prefix(Scheme scheme) {
    return scheme == Scheme::Https ? "https://" : "http://";
}

inline std::string fixture_file(std::string_view path) {
    return std::string(VELNOR_FIXTURES) + "/" + std::string(path);
}

// The CA that signed the loopback servers' certificate.
inline std::string test_ca_file() {
    return fixture_file("updater/test-ca.pem");
}

// What a TLS server presents: its certificate chain and key, PEM files.
struct Identity {
    std::string chain = fixture_file("updater/test-server.pem");
    std::string key = fixture_file("updater/test-server-key.pem");
};

using SslContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslSession = std::unique_ptr<SSL, decltype(&SSL_free)>;

inline SslContext server_context(const Identity& identity) {
    SslContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), identity.chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), identity.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the test server's certificate " + identity.chain);
    return ctx;
}

// The server's side of a TLS handshake on `fd`; none when it fails. A TLS write to a peer that
// has left raises SIGPIPE, so the calling thread, one of the server's own, keeps it blocked.
inline SslSession accept_tls(SSL_CTX* ctx, int fd) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SslSession ssl(SSL_new(ctx), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return SslSession(nullptr, SSL_free);
    }
    return ssl;
}

// A connection's bytes, in the clear or through TLS; it owns neither the socket nor the session.
struct Wire {
    int fd = -1;
    SSL* ssl = nullptr;

    // Whether bytes already decrypted wait: a poll of the socket does not see them.
    bool buffered() const { return ssl && SSL_pending(ssl) > 0; }
    // Waits until there is something to read or the peer hung up; false on time-out.
    bool wait(int timeout_ms) const {
        if (buffered()) return true;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) > 0;
    }
    // As recv: the bytes read, 0 at the end, less on failure.
    long read(void* buf, std::size_t n, bool peek = false) const {
        if (!ssl) return ::recv(fd, buf, n, peek ? MSG_PEEK : 0);
        int got = peek ? SSL_peek(ssl, buf, int(std::min<std::size_t>(n, 1 << 20)))
                       : SSL_read(ssl, buf, int(std::min<std::size_t>(n, 1 << 20)));
        if (got <= 0) ERR_clear_error();
        return got;
    }
    bool write_all(std::string_view bytes) const {
        while (!bytes.empty()) {
            long n = ssl ? SSL_write(ssl, bytes.data(), int(std::min<std::size_t>(bytes.size(), 1 << 16)))
                         : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (ssl) ERR_clear_error();
                return false;
            }
            bytes.remove_prefix(std::size_t(n));
        }
        return true;
    }
    // The orderly end: TLS's close notice, where TLS is spoken.
    void finish() const {
        if (ssl) SSL_shutdown(ssl);
        ERR_clear_error();
    }
};

}  // namespace velnor::testing
