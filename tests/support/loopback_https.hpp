#pragma once
// Test support: an HTTPS/1.1 server on 127.0.0.1 with the test CA's server certificate
// (tests/fixtures/updater), one request per connection; stops, joining every thread, when destroyed.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_http.hpp"

namespace velnor::testing {

struct HttpsReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // This many filler bytes in place of `body`, the length unannounced (the end of the
    // connection ends the body); the server stops when the client goes away.
    std::optional<std::uint64_t> stream;
    // A Content-Length announced in place of the body's own; the body is sent as it is.
    std::optional<std::uint64_t> announce;
};

class LoopbackHttps {
  public:
    using Handler = std::function<HttpsReply(const ReceivedRequest&)>;

    explicit LoopbackHttps(Handler handler);
    ~LoopbackHttps();
    LoopbackHttps(const LoopbackHttps&) = delete;
    LoopbackHttps& operator=(const LoopbackHttps&) = delete;

    // "https://127.0.0.1:{port}" followed by `path`.
    std::string url(std::string_view path = "") const;
    std::vector<ReceivedRequest> requests() const;

    // The CA that signed the server's certificate.
    static std::string ca_file();

  private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<ReceivedRequest> requests_;
};

}  // namespace velnor::testing
