/*
 * Starts each HTTP request on an engine bound to the caller's event loop and passes the response
 * back through a `TransferState` that the engine fills and the reader drains. `start` finds or
 * makes the engine, then gives the request to its own connections or to libcurl. The reader calls
 * `head`, then `next` or `poll`. The waiting calls look at the state first, set `armed` when
 * nothing is there, and park a handler in the waker. The mutex covers just the engine list and the
 * stop flag; a transfer's state has no lock and relies on staying on its loop.
 */
#include "proxy/upstream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "proxy/curl_engine.hpp"
#include "proxy/own_connection.hpp"
#include "proxy/transfer.hpp"
#include "util/text.hpp"

namespace velnor::proxy {

bool set_keep_alive(int fd, const KeepAlive& k) {
    // The system reads each option through a pointer, so the durations become plain integers
    // first. Idle and interval go in seconds, while TCP_USER_TIMEOUT takes an unsigned count of
    // milliseconds.
    const int on = 1, idle = int(k.idle.count()), interval = int(k.interval.count()), count = k.count;
    const unsigned unacked = unsigned(k.unacked.count());
    // Stops at the first refusal, so after false the options ahead of it may already be set on the
    // socket.
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof unacked) == 0;
}

std::chrono::nanoseconds time_slept() {
    timespec boot{}, mono{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    // The nanosecond part may be negative and the sum is still right: 10 s 100 ns less 7 s 900 ns
    // is 3 s minus 800 ns.
    return std::chrono::seconds(boot.tv_sec - mono.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec - mono.tv_nsec);
}

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (util::text::ascii_iequals(h.first, name)) return true;
    return false;
}

// What every loop's engine shares: the settings, libcurl's shared parts, and the TLS of the own
// connections, made for the first https request, since loading the trust store costs memory.
struct UpstreamClient::Shared {
    UpstreamOptions options;
    std::unique_ptr<CurlShared> curl;
    std::once_flag tls_made;
    OwnTls tls;
    std::uint64_t id = 0;  // never the same for two clients of the process

    std::mutex mutex;  // guards `engines` and `stopping`
    std::vector<std::unique_ptr<Engine>> engines;
    bool stopping = false;

    ~Shared() { engines.clear(); }
};

// One event loop's ways to the gateway. The own connections go first when it ends, then libcurl's,
// which carries the redirects they hand on.
struct UpstreamClient::Engine {
    asio::execution_context* context;
    // `own` is constructed with `curl`, so `curl` has to be declared first.
    CurlEngine curl;
    OwnPool own;

    Engine(Shared& s, const asio::any_io_executor& executor)
        : context(&asio::query(executor, asio::execution::context)),
          curl(*s.curl, executor),
          own(executor, s.options, s.tls, curl) {}

    void cancel(TransferState& st, UpstreamFailure failure) {
        if (st.easy) return curl.cancel(st, std::move(failure));
        own.cancel(st, std::move(failure));
    }

    // With neither `own` nor `easy` set this does nothing, whereas `cancel` hands such a transfer
    // to the own pool.
    void resume(TransferState& st) {
        if (st.own) return own.resume(st);
        if (st.easy) curl.resume(st);
    }
};

Transfer::Transfer(std::shared_ptr<UpstreamClient> client, std::shared_ptr<TransferState> state,
                   std::shared_ptr<Waker> waker)
    : client_(std::move(client)), state_(std::move(state)), waker_(std::move(waker)) {}

Transfer::~Transfer() {
    abandon();
}

namespace {

void abandon_transfer(TransferState& state, const std::shared_ptr<Waker>& waker) {
    if (state.abandoned) return;
    // Set before the wake, so that the reader it resumes finds the flag; it also makes a second
    // call, such as the destructor's after `abandon`, return at once.
    state.abandoned = true;
    if (state.done) return;
    WakesAfter::wake(waker);
    if (state.engine) state.engine->cancel(state, UpstreamFailure{FailureKind::Other, "cancelled"});
}

}  // namespace

void Transfer::abandon() {
    // A moved-from transfer has no state, and its destructor comes through here too.
    if (state_) abandon_transfer(*state_, waker_);
}

std::function<void()> Transfer::abandoner() const {
    // Holds shared pointers instead of `this`, so it still works after the Transfer has been moved
    // or destroyed.
    return [client = client_, state = state_, waker = waker_] { abandon_transfer(*state, waker); };
}

void Transfer::before_waiting(std::function<void()> hook) {
    before_waiting_ = std::move(hook);
}

asio::awaitable<void> Transfer::wait() {
    // Emptied before the call, so the hook runs once however many waits follow.
    if (before_waiting_) std::exchange(before_waiting_, nullptr)();
    if (!state_->armed || state_->abandoned) co_return;  // woken by the hook itself
    // The handler that resumes this coroutine is stored in `parked`. Calling it moves the handler
    // out, so it is good for one call.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [waker = waker_.get()](auto resume) { waker->parked = [r = std::move(resume)]() mutable { std::move(r)(); }; },
        asio::use_awaitable);
}

asio::awaitable<std::expected<UpstreamHead, UpstreamFailure>> Transfer::head() {
    for (;;) {
        if (state_->abandoned) co_return std::unexpected(UpstreamFailure{FailureKind::Other, "client went away"});
        if (state_->head && !state_->head_taken) {
            // `head` stays engaged after the move, so this flag keeps a second call from returning
            // the emptied value.
            state_->head_taken = true;
            co_return std::move(*state_->head);
        }
        if (state_->done)
            co_return std::unexpected(state_->failure.value_or(UpstreamFailure{FailureKind::Other, "no response head"}));
        // Without this `wait` would return at once and the loop would spin.
        state_->armed = true;
        co_await wait();
    }
}

std::optional<BodyEvent> Transfer::take(bool arm) {
    // Pieces are looked at before the end or a failure, so bytes that came ahead of either still
    // reach the reader. Abandonment goes before both and leaves buffered pieces undelivered.
    TransferState& st = *state_;
    std::optional<BodyEvent> event(std::in_place);
    if (st.abandoned) {
        event->kind = BodyEvent::Kind::Abandoned;
    } else if (!st.pieces.sizes.empty()) {
        event->kind = BodyEvent::Kind::Pieces;
        std::swap(event->pieces, st.pieces);
        // The swap took everything buffered, so the count returns to zero before the engine is
        // told to go on.
        st.buffered = 0;
        if (st.paused && st.engine) st.engine->resume(st);
    } else if (st.done && st.failure) {
        event->kind = BodyEvent::Kind::Failed;
        event->error = st.failure->text;
    } else if (st.done) {
        event->kind = BodyEvent::Kind::End;
    } else {
        if (arm) st.armed = true;
        event.reset();
    }
    return event;
}

std::optional<BodyEvent> Transfer::poll() {
    return take(false);
}

asio::awaitable<BodyEvent> Transfer::next() {
    for (;;) {
        if (auto event = take(true)) co_return std::move(*event);
        co_await wait();
    }
}

UpstreamClient::UpstreamClient(UpstreamOptions options) : shared_(std::make_unique<Shared>()) {
    shared_->options = options;
}

std::expected<std::shared_ptr<UpstreamClient>, std::string> UpstreamClient::create(UpstreamOptions options) {
    auto curl = CurlShared::create(options);
    if (!curl) return std::unexpected(std::move(curl.error()));
    std::shared_ptr<UpstreamClient> client(new UpstreamClient(options));
    client->shared_->curl = std::move(*curl);
    // Ids start at 1, so the 0 in a fresh `Known` matches no client.
    static std::atomic<std::uint64_t> clients{0};
    client->shared_->id = ++clients;
    // Connections stay with their loop's engine: libcurl cannot share one pool between threads.
    return client;
}

UpstreamClient::~UpstreamClient() {
    shutdown();
}

Transfer UpstreamClient::start(UpstreamRequest request, asio::any_io_executor executor) {
    auto state = std::make_shared<TransferState>();
    auto waker = std::make_shared<Waker>(executor);
    state->waker = waker;
    state->request = std::move(request);
    state->high_water = shared_->options.high_water;
    // The engine of the caller's loop, looked up under the lock only the first time on its thread.
    struct Known {
        std::uint64_t client = 0;
        asio::execution_context* context = nullptr;
        Engine* engine = nullptr;
    };
    thread_local Known known;
    asio::execution_context* context = &asio::query(executor, asio::execution::context);
    // Both must match: a thread that last used client 1 and now calls client 2 misses, takes the
    // lock, and remembers client 2 instead.
    Engine* engine = known.client == shared_->id && known.context == context ? known.engine : nullptr;
    bool stopping = false;
    if (!engine) {
        std::lock_guard lock(shared_->mutex);
        stopping = shared_->stopping;
        if (!stopping) {
            for (auto& e : shared_->engines)
                if (e->context == context) engine = e.get();
            if (!engine) {
                auto made = std::make_unique<Engine>(*shared_, executor);
                // An engine that fails to initialize is dropped and not remembered, so the next
                // request tries again. The list holds pointers, so an engine keeps its address
                // when the list grows.
                if (made->curl.init()) engine = shared_->engines.emplace_back(std::move(made)).get();
            }
            if (engine) known = {shared_->id, context, engine};
        }
    }
    if (engine) {
        // HTTP straight to the gateway goes on connections of our own; a proxy on the way is libcurl's.
        std::optional<OwnTarget> own = own_target(state->request.url);
        // Several loops may send their first https request together; one loads the trust store
        // while the others wait. If no TLS context results, https goes through libcurl.
        if (own && own->tls) std::call_once(shared_->tls_made, [&s = *shared_] { s.tls.load(s.options.ca_file); });
        if (own && (!shared_->curl->proxy_for(state->request.url).empty() || (own->tls && !shared_->tls.context)))
            own.reset();
        state->engine = engine;
        if (own) {
            engine->own.add(state, std::move(*own));
        } else {
            engine->curl.add(state);
        }
    } else {
        fail_now(*state, stopping ? "the proxy is shutting down" : "cannot create the transfer engine");
    }
    return Transfer(shared_from_this(), std::move(state), std::move(waker));
}

void UpstreamClient::shutdown() {
    std::vector<std::unique_ptr<Engine>> engines;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        // Taken out under the lock but destroyed after it is released, so the engines' teardown
        // does not run with the mutex held. A second shutdown, as from the destructor, finds an
        // empty list.
        engines.swap(shared_->engines);
    }
    engines.clear();
}

}  // namespace velnor::proxy
