#pragma once
// libcurl's way to the gateway: what the own connections do not carry (a proxy the environment
// names, and the rest of a redirect). One engine per event loop, a multi handle driven by that
// loop's sockets and timer; the engines share the name cache and the TLS sessions.
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/asio.hpp"
#include "proxy/upstream.hpp"

namespace velnor::proxy {

struct TransferState;

// What every loop's engine shares: the settings, the environment's proxy settings (read once, when
// the client is made; empty: none), and the name cache and TLS sessions behind the locks that
// libcurl asks for, one per kind of data.
struct CurlShared {
    std::chrono::milliseconds connect_timeout{30000};
    Liveness liveness;
    std::optional<std::string> ca_file;
    CURLSH* share = nullptr;
    std::string http_proxy, https_proxy, no_proxy;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    CurlShared() = default;
    CurlShared(const CurlShared&) = delete;
    CurlShared& operator=(const CurlShared&) = delete;
    ~CurlShared();

    // Fails with the library's description when it cannot be set up.
    static std::expected<std::unique_ptr<CurlShared>, std::string> create(const UpstreamOptions& options);

    // The proxy the environment names for that URL's scheme; empty: none.
    const std::string& proxy_for(std::string_view url) const;
};

class CurlEngine {
public:
    CurlEngine(CurlShared& shared, const asio::any_io_executor& executor);
    ~CurlEngine();
    CurlEngine(const CurlEngine&) = delete;
    CurlEngine& operator=(const CurlEngine&) = delete;

    // False when libcurl cannot make the engine.
    bool init();
    void add(const std::shared_ptr<TransferState>& sp);
    // The reader is gone, at whatever stage the transfer is.
    void cancel(TransferState& st, UpstreamFailure failure);
    // The reader has taken what was buffered.
    void resume(TransferState& st);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::proxy
