#pragma once
// HTTP straight to the gateway on connections of the proxy's own, in the clear or over TLS: one
// pool per event loop, each answer read with Beast's response parser and passed on as it comes.
// libcurl's work per request was most of what the proxy cost; these connections carry every
// request that needs nothing of libcurl's.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ssl.hpp>

#include "platform/asio.hpp"
#include "proxy/upstream.hpp"

namespace velnor::proxy {

struct TransferState;
class CurlEngine;

// A gateway address carried on connections of our own: HTTP straight to the host, in the clear or
// over TLS, in the simple form gateway addresses take. Anything else (user names, bytes that
// libcurl would rewrite) stays with libcurl.
struct OwnTarget {
    bool tls = false;
    std::string host;  // a name or an address, without brackets
    std::uint16_t port = 80;
    std::string authority;  // the Host header
    std::string origin;     // what a pooled connection is matched by
    std::string path;       // path and query
};

std::optional<OwnTarget> own_target(std::string_view url);

// TLS as libcurl speaks it to the gateway: the system's trust store or the CA file, TLS 1.2 at
// least, HTTP/1.1 offered by ALPN, and the last session each gateway gave, for a new connection to
// resume. Shared by every loop's pool.
struct OwnTls {
    std::optional<asio::ssl::context> context;  // none: it cannot be set up, and libcurl carries https
    std::mutex sessions_mutex;
    std::unordered_map<std::string, SSL_SESSION*> sessions;

    OwnTls() = default;
    OwnTls(const OwnTls&) = delete;
    OwnTls& operator=(const OwnTls&) = delete;
    ~OwnTls();

    void load(const std::optional<std::string>& ca_file);
};

// One loop's connections: a pooled one when one to the same place is idle, else a new one; a few
// idle ones are kept, for a while, and not across a sleep of the machine. A redirect goes on
// through libcurl.
class OwnPool {
public:
    OwnPool(const asio::any_io_executor& executor, const UpstreamOptions& options, OwnTls& tls, CurlEngine& redirects);
    ~OwnPool();
    OwnPool(const OwnPool&) = delete;
    OwnPool& operator=(const OwnPool&) = delete;

    void add(const std::shared_ptr<TransferState>& sp, OwnTarget target);
    // The reader is gone, at whatever stage the transfer is.
    void cancel(TransferState& st, UpstreamFailure failure);
    // The reader has taken what was buffered.
    void resume(TransferState& st);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::proxy
