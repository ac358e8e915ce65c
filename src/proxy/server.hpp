#pragma once
// The local proxy the Codex CLI talks to on 127.0.0.1:18737. Started lazily by its callers, never
// stopped: it lives until the process ends, and a later start only re-points it at a new gateway.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "proxy/forward.hpp"

namespace velnor::proxy {

inline constexpr std::uint16_t PORT = 18737;

// The process's proxy: empty until the first successful start, then its base-URL cell for good.
// Whoever needs to know whether this process started its proxy locks, tests and releases at once.
struct ProxyState {
    std::mutex mutex;
    std::shared_ptr<BaseUrlCell> base_url;
};
extern ProxyState PROXY;

// Starts the proxy with the stored Codex key, or points the running one at `base_url`; gives the port.
std::expected<std::uint16_t, error::Error> ensure_running(const std::string& base_url);

// The same with any key source; one passed after the first successful start is dropped.
std::expected<std::uint16_t, error::Error> ensure_running_with(const std::string& base_url, KeySource key_source);

// The stored Codex key as it is now; none when there is none or the data directory cannot be
// found; the reason when a key file is there but cannot be read.
std::expected<std::optional<std::string>, std::string> read_codex_key();

struct ServerOptions {
    std::chrono::milliseconds connect_timeout{30000};
    std::function<bool()> chinese;  // unset: the system language
    unsigned threads = 0;           // unset: chosen from the machine
    std::optional<std::string> ca_file = {};  // the CAs a TLS gateway is checked against; unset: the system's
    Liveness liveness = {};                   // of gateway connections; tests shorten it
};

// A server with its own runtime and upstream client. The process's proxy is one that is never
// dropped; tests run theirs on a free port and stop it, with all it started, by dropping it.
class Server {
public:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    const std::shared_ptr<BaseUrlCell>& base_url() const;

private:
    std::unique_ptr<Impl> impl_;
};

// Builds the upstream client, binds 127.0.0.1:`port` (0: a free one) on the caller's thread and
// starts serving.
std::expected<std::unique_ptr<Server>, error::Error> start_server(std::uint16_t port, const std::string& base_url,
                                                                  KeySource key_source, ServerOptions options = {});

// The accept loop; each connection goes to the next of `loops`. Returns only when the listener is closed.
asio::awaitable<void> run_server(asio::ip::tcp::acceptor listener, std::shared_ptr<const ProxyContext> ctx,
                                 std::vector<asio::io_context*> loops);

}  // namespace velnor::proxy
