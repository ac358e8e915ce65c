#pragma once
// The proxy's one upstream HTTP client. Each event loop gets an engine of its own, driven by that
// loop's sockets and timer, so a request never leaves the thread of its connection; the loop's
// gateway connections are pooled and reused. HTTP straight to the gateway, in the clear or over
// TLS, goes on connections of the engine's own; a proxy on the way and the rest of a redirect go
// through libcurl, whose engines share the name cache and the TLS sessions. Bodies come back piece by
// piece, and a transfer whose reader falls behind is paused until the reader catches up.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/asio.hpp"

namespace velnor::proxy {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// Whether a header of that name is in the list, whatever the letter case.
bool has_header(const Headers& headers, std::string_view name);

struct UpstreamRequest {
    std::string method;
    std::string url;
    Headers headers;
    std::optional<std::string> body;  // none: the request has no body at all
};

struct UpstreamHead {
    unsigned status = 0;
    Headers headers;  // as the gateway sent them, in its order
};

// How a request failed before a response head arrived.
enum class FailureKind { Timeout, Connect, Other };

struct UpstreamFailure {
    FailureKind kind = FailureKind::Other;
    std::string text;
};

// Body pieces as they arrived, kept apart: `data` holds them back to back, `sizes` their lengths.
struct BodyPieces {
    std::string data;
    std::vector<std::size_t> sizes;
};

// What a reader of the body gets next.
struct BodyEvent {
    enum class Kind { Pieces, End, Failed, Abandoned } kind = Kind::End;
    BodyPieces pieces;  // Pieces
    std::string error;  // Failed
};

// TCP keep-alive on gateway connections, so that a gateway that has gone away (a laptop that
// slept, a NAT entry dropped, a network change) is noticed, also in the middle of a silent
// stream, while a gateway that is only silent answers the probes and is waited for: probes after
// `idle` without traffic, every `interval`, the connection given up after `count` unanswered; and
// data sent but not acknowledged for `unacked` gives it up too, where probes are not sent.
struct KeepAlive {
    std::chrono::seconds idle{30};
    std::chrono::seconds interval{10};
    int count = 3;
    std::chrono::milliseconds unacked{60000};
};

// Sets the keep-alive on a gateway connection's socket; false when the system refuses.
bool set_keep_alive(int fd, const KeepAlive& keep_alive);

// The time the machine has been suspended since it started: CLOCK_BOOTTIME runs on while it
// sleeps, CLOCK_MONOTONIC does not.
std::chrono::nanoseconds time_slept();

// How a pooled gateway connection whose close was lost is kept from being used: one idle over
// `idle_limit` is closed, and every pooled one once the machine has slept. The limit stays below
// the idle limits of common gateways (60 s at AWS's load balancers and in nginx's upstream
// keep-alive, 75 s for nginx's clients), with room for a loop that runs late; a gateway that
// closes sooner says so, and the pool sees it.
struct Liveness {
    std::chrono::milliseconds idle_limit{50000};
    KeepAlive keep_alive = {};
    std::function<std::chrono::nanoseconds()> slept = time_slept;
};

// The machine slept between `before` and `now` (two readings of the time slept): more than a
// reading's own jitter.
inline bool slept_between(std::chrono::nanoseconds before, std::chrono::nanoseconds now) {
    return now - before > std::chrono::seconds(1);
}

struct UpstreamOptions {
    std::chrono::milliseconds connect_timeout{30000};
    Liveness liveness = {};
    std::size_t high_water = 64 * 1024;  // buffered bytes at which the transfer is paused
    std::optional<std::string> ca_file = {};  // the CAs a TLS gateway is checked against; none: the system's
};

class UpstreamClient;
struct TransferState;
struct Waker;

// One request in flight, owned by the connection that started it. Its methods run on that
// connection's event loop. Dropping it ends the transfer, at whatever stage.
class Transfer {
public:
    Transfer(Transfer&&) noexcept = default;
    Transfer& operator=(Transfer&&) noexcept = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    // Waits for the response head, or for the failure that prevents it.
    asio::awaitable<std::expected<UpstreamHead, UpstreamFailure>> head();
    // Waits for the next body pieces, the end of the body, or its failure.
    asio::awaitable<BodyEvent> next();
    // The same without waiting: none while nothing new has come.
    std::optional<BodyEvent> poll();
    // The reader is gone: ends the transfer and wakes a pending wait, which then reports so.
    void abandon();
    // The same, for whoever watches the client while the transfer is waited on.
    std::function<void()> abandoner() const;
    // Called once, when a wait for the gateway first has to wait.
    void before_waiting(std::function<void()> hook);

private:
    friend class UpstreamClient;
    Transfer(std::shared_ptr<UpstreamClient> client, std::shared_ptr<TransferState> state,
             std::shared_ptr<Waker> waker);
    asio::awaitable<void> wait();
    std::optional<BodyEvent> take(bool arm);

    std::shared_ptr<UpstreamClient> client_;
    std::shared_ptr<TransferState> state_;
    std::shared_ptr<Waker> waker_;
    std::function<void()> before_waiting_;
};

class UpstreamClient : public std::enable_shared_from_this<UpstreamClient> {
public:
    // Fails with the library's description when the engine cannot be set up.
    static std::expected<std::shared_ptr<UpstreamClient>, std::string> create(UpstreamOptions options);
    ~UpstreamClient();
    UpstreamClient(const UpstreamClient&) = delete;
    UpstreamClient& operator=(const UpstreamClient&) = delete;

    // Sends the request on the engine of the event loop that `executor` belongs to, the loop
    // that runs the caller and on which the returned transfer is used.
    Transfer start(UpstreamRequest request, asio::any_io_executor executor);

    // Ends every transfer and every engine; later requests fail at once. Only once the event
    // loops have stopped: the engines live on them.
    void shutdown();

    struct Engine;
    struct Shared;

private:
    explicit UpstreamClient(UpstreamOptions options);
    friend class Transfer;

    std::unique_ptr<Shared> shared_;
};

}  // namespace velnor::proxy
