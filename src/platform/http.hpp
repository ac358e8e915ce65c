#pragma once
// A small HTTP/1.1 client on libcurl for the requests to the maker's services.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::platform::http {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<Header> headers;
    // Sent as "Authorization: Bearer {}"; never written to any log or error text.
    std::optional<std::string> bearer;
    std::optional<std::string> body;
    // Only https, for the request and for every redirect it follows.
    bool https_only = false;
    // Trusted roots read from this file instead of the system's.
    std::optional<std::string> ca_file;
    // A body (for a status from 200 to 299) longer than this fails as a body failure.
    std::optional<std::uint64_t> max_body;
    // When set, the body goes here piece by piece instead of into `Response::body`;
    // false ends the exchange as a body failure.
    std::function<bool(std::string_view)> on_body;
};

// The most of a response body that is read: far above any answer of the maker's services.
inline constexpr std::size_t kBodyLimit = std::size_t(16) << 20;
// The most of a response head that is read, each redirect's and interim answer's counted apart.
inline constexpr std::size_t kHeadLimit = std::size_t(64) << 10;

// A transport failure: no usable response, or a body that could not be read whole (or was
// larger than `kBodyLimit`).
struct Failure {
    bool timed_out = false;
    std::string message;  // libcurl's description; never holds a header value
    bool head_too_large = false;  // the response head went past `kHeadLimit`
};

// The final response after any redirects.
struct Response {
    int status = 0;
    std::vector<Header> headers;  // values without surrounding blanks, in the order received
    // Read only for a status from 200 to 299: no caller looks at another status's body,
    // so the exchange ends with the head.
    std::string body;
    std::optional<Failure> body_failure;  // the head arrived but the body did not, whole

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

using Outcome = std::expected<Response, Failure>;

// One total time-out for every exchange (connecting, sending, reading the whole body);
// redirects followed; proxies from the environment; TLS against the system's roots.
class Client {
  public:
    static std::expected<Client, std::string> build(std::chrono::milliseconds total_timeout);

    // Blocks until the exchange ends.
    Outcome send(const Request& request) const;

    std::chrono::milliseconds total_timeout() const { return total_timeout_; }

  private:
    explicit Client(std::chrono::milliseconds total_timeout) : total_timeout_(total_timeout) {}
    std::chrono::milliseconds total_timeout_;
};

// Several exchanges of one client running side by side on the calling thread.
class Multi {
  public:
    using Id = std::uint64_t;
    struct Done {
        Id id;
        Outcome outcome;
    };

    explicit Multi(const Client& client);
    ~Multi();  // abandons whatever still runs
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    Id start(const Request& request);
    // Drops a running exchange; its request is given up and it reports nothing.
    void abandon(Id id);

    // Drives the exchanges until at least one has ended or `deadline` has passed; gives the
    // ended ones in the order they ended (none when the deadline came first or nothing runs).
    std::vector<Done> wait(std::optional<std::chrono::steady_clock::time_point> deadline);

    bool idle() const;

    struct Exchange;

  private:
    const Client* client_;
    void* multi_;
    Id next_id_ = 1;
    std::vector<std::unique_ptr<Exchange>> running_;
    std::vector<Done> ready_;  // ended before the transfer started, reported by the next wait
};

// Sets libcurl up for the process on the first call; the library's description when it cannot be.
std::optional<std::string> init_library();

// curl_multi_init, with the wake-up sockets libcurl 7.88 opens for it inheritable made
// close-on-exec: no program the application starts may hold them. Null when it fails.
void* new_multi();

// `value` without the spaces and tabs around it, as HTTP reads a header value.
std::string_view trim_blanks(std::string_view value);

// Whether a value may stand in a header: tab, and bytes 0x20 to 0xFF but DEL.
bool is_header_value(std::string_view value);

// Whether `url` is an absolute http or https address with a host, as libcurl reads one.
bool is_web_address(std::string_view url);

// Whether a key may travel to `url`: an https address, or a loopback host.
bool keeps_credentials_private(std::string_view url);

// "404 Not Found"; an unknown status gives "{n} <unknown status code>".
std::string status_text(int status);

}  // namespace velnor::platform::http
