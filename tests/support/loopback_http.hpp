#pragma once
// Test support: a small HTTP/1.1 server on 127.0.0.1, over TLS if asked (the test CA's
// certificate, tests/fixtures/updater), that answers each request with a scripted reply, records
// what it received, and stops (joining every thread) when destroyed. LoopbackServer scripts every
// detail of a reply; LoopbackHttp is its plain form.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/tls.hpp"

namespace velnor::testing {

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // raw value after the colon, as sent
    std::string body;
    std::chrono::steady_clock::time_point arrived;

    // The value without the blanks around it, as HTTP reads it; none when absent.
    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    enum class Mode {
        Normal,     // status, headers, Content-Length, body, close
        StallBody,  // the head and `body`, announcing more, then nothing until the peer leaves
        Silent,     // nothing at all until the peer leaves
        Raw,        // `body` written as it is, then close
        Filler,     // `filler` bytes in place of `body`, the length unannounced (the close ends
                    // the body); stops when the peer goes away
    };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Mode mode = Mode::Normal;
    std::optional<std::uint64_t> announce = {};  // Normal: a Content-Length in place of the body's own
    std::uint64_t filler = 0;

    static Reply json(int status, std::string body) {
        return Reply{status, {{"Content-Type", "application/json"}}, std::move(body), Mode::Normal};
    }
    static Reply empty(int status) { return Reply{status, {}, {}, Mode::Normal}; }
    static Reply raw(std::string bytes) { return Reply{0, {}, std::move(bytes), Mode::Raw}; }
    static Reply silent() { return Reply{0, {}, {}, Mode::Silent}; }
    static Reply stall_body(int status, std::string partial) { return Reply{status, {}, std::move(partial), Mode::StallBody}; }
};

// A flag that one thread sets and others wait for, with a bound that only ends a wait that fails
// (a loaded machine can take seconds for what takes milliseconds on a quiet one).
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

class LoopbackServer {
public:
    using Handler = std::function<Reply(const ReceivedRequest&)>;

    explicit LoopbackServer(Handler handler, Scheme scheme = Scheme::Http);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // "http://127.0.0.1:{port}" (or "https://…") followed by `path`.
    std::string url(std::string_view path = "") const;
    int port() const { return port_; }

    std::vector<ReceivedRequest> requests() const;
    // Waits until `n` requests have arrived.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
    // Waits until the client has closed `n` connections that were still waiting for their reply.
    bool wait_for_abandoned(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

private:
    void accept_loop();
    void serve(int fd);
    bool hold_until_peer_leaves(const Wire& wire);

    Handler handler_;
    Scheme scheme_;
    SslContext tls_{nullptr, SSL_CTX_free};
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::thread> connections_;
    std::vector<ReceivedRequest> requests_;
    std::size_t abandoned_ = 0;
    bool stopping_ = false;
};

// The plain form: one status, content type and body per request.
struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

class LoopbackHttp {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit LoopbackHttp(Handler handler);

    int port() const { return server_.port(); }
    std::string base_url() const { return server_.url(); }
    std::vector<HttpRequest> requests() const;

private:
    LoopbackServer server_;
};

}  // namespace velnor::testing
