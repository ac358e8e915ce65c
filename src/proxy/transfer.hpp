#pragma once
// One request to the gateway in flight, as both ways of carrying it share it: what the engines
// record of the answer, what the reader takes, and how the reader is woken. Everything here is
// touched on the event loop of the connection that started the transfer.
#include <curl/curl.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/upstream.hpp"

namespace velnor::proxy {

struct OwnConnection;

// A connection's wake-up: the reader parks its continuation here and the engine posts it. (A timer
// would do as well, but setting one that is the loop's earliest costs a system call.)
struct Waker {
    explicit Waker(const asio::any_io_executor& executor) : executor(executor) {}
    asio::any_io_executor executor;
    std::move_only_function<void()> parked;
};

// Readers woken while one of the engine's handlers runs resume when that handler is done, on the
// loop, without another turn of it. A reader never resumes inside the engine's own code.
class WakesAfter {
  public:
    WakesAfter() : outer_(current) { current = this; }
    ~WakesAfter();
    WakesAfter(const WakesAfter&) = delete;
    WakesAfter& operator=(const WakesAfter&) = delete;

    static void wake(std::shared_ptr<Waker> waker);

  private:
    static thread_local WakesAfter* current;
    WakesAfter* outer_;
    std::vector<std::shared_ptr<Waker>> wakers_;
};

struct TransferState {
    // Fixed when the transfer starts.
    std::weak_ptr<Waker> waker;
    UpstreamRequest request;
    std::size_t high_water = 0;

    // While the transfer is in its engine: carried by libcurl, or on a connection of our own.
    UpstreamClient::Engine* engine = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::shared_ptr<OwnConnection> own;
    std::string own_head;       // the request's head as our own connection sends it
    bool body_in_head = false;  // a small body sent with the head, in one TLS record
    bool retried = false;       // sent again on a fresh connection
    long redirects_left = 10;
    char error_buffer[CURL_ERROR_SIZE] = {};
    unsigned pending_status = 0;
    Headers pending_headers;
    std::size_t pending_bytes = 0;  // of the response head being read
    bool saw_location = false;
    bool head_final = false;
    bool sent = false;      // the request went out on a connection
    bool answered = false;  // and a response head began to come back on it
    std::optional<std::string> refused;  // why the transfer was stopped from one of its callbacks

    // What the reader takes.
    bool armed = false;  // the reader waits and wants a wake-up
    bool abandoned = false;
    std::optional<UpstreamHead> head;
    bool head_taken = false;
    BodyPieces pieces;
    std::size_t buffered = 0;
    bool paused = false;
    bool done = false;
    std::optional<UpstreamFailure> failure;
};

// The response head as a whole, however it is framed.
inline constexpr std::size_t kResponseHeadLimit = 64 * 1024;
inline constexpr std::string_view kHeadTooLarge = "the gateway's response head is too large";
inline constexpr std::string_view kInvalidHead = "the gateway's response head is not valid HTTP";

void wake_reader(TransferState& st);

// A status the proxy can pass on or wait past: 100 to 599, but not a switch of protocols, which it
// never asks for.
bool is_answerable_status(unsigned status);

// The end of a response head: the final one unless another follows (interim or redirect).
void on_head_end(TransferState& st);

// Fails a transfer that never reached its engine.
void fail_now(TransferState& st, std::string text);

// The transfer has left its engine: the reader takes the rest and the end.
void end(TransferState& st, std::optional<UpstreamFailure> failure);

// Methods a request may be sent again by, should a connection drop it unanswered.
bool is_idempotent(std::string_view method);

// The next request of a redirect, as libcurl makes it: the Location taken against the URL that
// answered, POST turned into GET where browsers do so (anything but HEAD after a 303), and the
// key kept only for the same scheme, host and port.
std::expected<void, std::string> follow_redirect(UpstreamRequest& r, unsigned status, std::string_view location);

}  // namespace velnor::proxy
