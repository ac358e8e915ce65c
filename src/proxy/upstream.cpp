#include "proxy/upstream.hpp"

#include <curl/curl.h>

#include <mutex>
#include <thread>
#include <unordered_map>

#include "util/text.hpp"

namespace velnor::proxy {

// A connection's wake-up: the reader waits on the timer, the engine cancels it.
struct Waker {
    explicit Waker(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
};

struct TransferState {
    // Fixed when the transfer starts.
    asio::any_io_executor executor;
    std::weak_ptr<Waker> waker;
    UpstreamRequest request;
    std::size_t high_water = 0;

    // The engine thread's own.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    unsigned pending_status = 0;
    Headers pending_headers;
    bool saw_location = false;
    bool head_final = false;

    // Shared with the reader, under `mutex`.
    std::mutex mutex;
    bool armed = false;  // the reader waits and wants a wake-up
    bool abandoned = false;
    std::optional<UpstreamHead> head;
    bool head_taken = false;
    BodyPieces pieces;
    std::size_t buffered = 0;
    bool paused = false;
    bool resume_queued = false;
    bool done = false;
    std::optional<UpstreamFailure> failure;
};

namespace {

// Called with the state's mutex held.
void wake_reader(TransferState& st) {
    if (!st.armed || st.abandoned) return;
    st.armed = false;
    asio::post(st.executor, [waker = st.waker] {
        if (auto w = waker.lock()) w->timer.cancel();
    });
}

FailureKind classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::Timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_PROXY:
            return FailureKind::Connect;
        default:
            return FailureKind::Other;
    }
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The end of a response head: the final one unless curl goes on to another (interim or redirect).
void on_head_end(TransferState& st) {
    unsigned code = st.pending_status;
    if (code >= 100 && code < 200) return;
    if (code >= 300 && code < 400 && st.saw_location) return;  // followed, or failed as too many
    st.head_final = true;
    std::lock_guard lock(st.mutex);
    st.head = UpstreamHead{code, std::move(st.pending_headers)};
    wake_reader(st);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& st = *static_cast<TransferState*>(user);
    size_t len = size * count;
    if (st.head_final) return len;  // trailers are not passed on
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
        on_head_end(st);
    } else if (line.starts_with("HTTP/")) {
        auto space = line.find(' ');
        unsigned code = 0;
        for (size_t i = space == std::string_view::npos ? line.size() : space + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            code = code * 10 + unsigned(line[i] - '0');
        st.pending_status = code;
        st.pending_headers.clear();
        st.saw_location = false;
    } else if (line.front() == ' ' || line.front() == '\t') {
        if (!st.pending_headers.empty()) {
            st.pending_headers.back().second += ' ';
            st.pending_headers.back().second += trim_ows(line);
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon), value = trim_ows(line.substr(colon + 1));
        if (!value.empty() && util::text::ascii_iequals(name, "location")) st.saw_location = true;
        st.pending_headers.emplace_back(std::string(name), std::string(value));
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& st = *static_cast<TransferState*>(user);
    size_t len = size * count;
    if (!st.head_final) {
        st.saw_location = false;
        on_head_end(st);
    }
    std::lock_guard lock(st.mutex);
    if (st.abandoned) return 0;
    if (st.buffered >= st.high_water) {
        st.paused = true;
        return CURL_WRITEFUNC_PAUSE;  // curl keeps this piece and hands it over again on resume
    }
    st.pieces.data.append(data, len);
    st.pieces.sizes.push_back(len);
    st.buffered += len;
    wake_reader(st);
    return len;
}

void fail_now(TransferState& st, std::string text) {
    std::lock_guard lock(st.mutex);
    st.done = true;
    st.failure = UpstreamFailure{FailureKind::Other, std::move(text)};
    wake_reader(st);
}

std::once_flag curl_init_once;
CURLcode curl_init_result = CURLE_OK;

}  // namespace

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (util::text::ascii_iequals(h.first, name)) return true;
    return false;
}

struct UpstreamClient::Engine {
    enum class Op { Add, Resume, Cancel };
    struct Command {
        Op op;
        std::shared_ptr<TransferState> state;
    };

    UpstreamOptions options;
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    std::thread thread;

    std::mutex mutex;  // guards `commands` and `stopping`
    std::vector<Command> commands;
    bool stopping = false;

    // The engine thread's own: every transfer added to `multi`, and handles kept for reuse.
    std::unordered_map<CURL*, std::shared_ptr<TransferState>> live;
    std::vector<CURL*> spare;

    ~Engine() {
        for (CURL* e : spare) curl_easy_cleanup(e);
        if (share) curl_share_cleanup(share);
        if (multi) curl_multi_cleanup(multi);
    }

    void push(Op op, std::shared_ptr<TransferState> state) {
        std::lock_guard lock(mutex);
        if (stopping) {
            if (op == Op::Add) fail_now(*state, "the proxy is shutting down");
            return;
        }
        commands.push_back({op, std::move(state)});
        curl_multi_wakeup(multi);
    }

    void add(const std::shared_ptr<TransferState>& sp) {
        TransferState& st = *sp;
        CURL* e = spare.empty() ? curl_easy_init() : spare.back();
        if (!e) return fail_now(st, "curl_easy_init failed");
        if (!spare.empty()) spare.pop_back();
        const UpstreamRequest& r = st.request;
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout.count()));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // The body is already here: a client's Expect goes on, but nothing waits for its answer.
        curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
        curl_easy_setopt(e, CURLOPT_SHARE, share);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, st.error_buffer);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);

        if (r.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (r.body) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body->size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
            // Plain POST stays curl's POST, so a 301/302/303 turns it into a GET as browsers do.
            if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else if (r.method != "GET") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }

        curl_slist* list = nullptr;
        auto append = [&list](const std::string& line) {
            if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
        };
        for (const auto& [name, value] : r.headers) append(value.empty() ? name + ";" : name + ": " + value);
        // curl would otherwise add headers of its own that the client never sent.
        if (r.body && !has_header(r.headers, "content-type")) append("Content-Type:");
        if (!has_header(r.headers, "expect")) append("Expect:");
        st.header_list = list;
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

        if (curl_multi_add_handle(multi, e) != CURLM_OK) {
            curl_easy_reset(e);
            spare.push_back(e);
            curl_slist_free_all(list);
            st.header_list = nullptr;
            return fail_now(st, "cannot start the upstream request");
        }
        st.easy = e;
        live.emplace(e, sp);
    }

    // Takes the transfer out of the engine; `failure` when it ended before its body did.
    void finish(CURL* e, std::optional<UpstreamFailure> failure) {
        auto it = live.find(e);
        if (it == live.end()) return;
        std::shared_ptr<TransferState> sp = std::move(it->second);
        live.erase(it);
        curl_multi_remove_handle(multi, e);
        if (spare.size() < 64) {
            curl_easy_reset(e);
            spare.push_back(e);
        } else {
            curl_easy_cleanup(e);
        }
        curl_slist_free_all(sp->header_list);
        sp->easy = nullptr;
        sp->header_list = nullptr;
        if (!failure && !sp->head_final) {
            sp->saw_location = false;
            on_head_end(*sp);
        }
        std::lock_guard lock(sp->mutex);
        sp->done = true;
        sp->failure = std::move(failure);
        wake_reader(*sp);
    }

    void apply(Command& c) {
        switch (c.op) {
            case Op::Add:
                add(c.state);
                break;
            case Op::Resume:
                if (c.state->easy) {
                    {
                        std::lock_guard lock(c.state->mutex);
                        c.state->paused = false;
                        c.state->resume_queued = false;
                    }
                    curl_easy_pause(c.state->easy, CURLPAUSE_CONT);  // may call on_body at once
                }
                break;
            case Op::Cancel:
                if (c.state->easy) finish(c.state->easy, UpstreamFailure{FailureKind::Other, "cancelled"});
                break;
        }
    }

    void run() {
        for (;;) {
            std::vector<Command> batch;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                batch.swap(commands);
            }
            for (auto& c : batch) apply(c);
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURLcode code = msg->data.result;
                std::optional<UpstreamFailure> failure;
                if (code != CURLE_OK) {
                    auto it = live.find(msg->easy_handle);
                    std::string text = it != live.end() && it->second->error_buffer[0]
                                           ? std::string(it->second->error_buffer)
                                           : std::string(curl_easy_strerror(code));
                    failure = UpstreamFailure{classify(code), std::move(text)};
                }
                finish(msg->easy_handle, std::move(failure));
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        while (!live.empty()) finish(live.begin()->first, UpstreamFailure{FailureKind::Other, "the proxy is shutting down"});
    }
};

Transfer::Transfer(std::shared_ptr<UpstreamClient> client, std::shared_ptr<TransferState> state,
                   std::shared_ptr<Waker> waker)
    : client_(std::move(client)), state_(std::move(state)), waker_(std::move(waker)) {}

Transfer::~Transfer() {
    abandon();
}

namespace {

void abandon_transfer(UpstreamClient& client, const std::shared_ptr<TransferState>& state, Waker& waker,
                      void (UpstreamClient::*cancel)(const std::shared_ptr<TransferState>&)) {
    {
        std::lock_guard lock(state->mutex);
        if (state->abandoned) return;
        state->abandoned = true;
        if (state->done) return;
    }
    waker.timer.cancel();
    (client.*cancel)(state);
}

}  // namespace

void Transfer::abandon() {
    if (state_) abandon_transfer(*client_, state_, *waker_, &UpstreamClient::cancel);
}

std::function<void()> Transfer::abandoner() const {
    return [client = client_, state = state_, waker = waker_] {
        abandon_transfer(*client, state, *waker, &UpstreamClient::cancel);
    };
}

asio::awaitable<void> Transfer::wait() {
    waker_->timer.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await waker_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::expected<UpstreamHead, UpstreamFailure>> Transfer::head() {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->abandoned) co_return std::unexpected(UpstreamFailure{FailureKind::Other, "client went away"});
            if (state_->head && !state_->head_taken) {
                state_->head_taken = true;
                co_return std::move(*state_->head);
            }
            if (state_->done)
                co_return std::unexpected(
                    state_->failure.value_or(UpstreamFailure{FailureKind::Other, "no response head"}));
            state_->armed = true;
        }
        co_await wait();
    }
}

std::optional<BodyEvent> Transfer::take(bool arm) {
    bool resume = false;
    std::optional<BodyEvent> event(std::in_place);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->abandoned) {
            event->kind = BodyEvent::Kind::Abandoned;
        } else if (!state_->pieces.sizes.empty()) {
            event->kind = BodyEvent::Kind::Pieces;
            std::swap(event->pieces, state_->pieces);
            state_->buffered = 0;
            if (state_->paused && !state_->resume_queued) resume = state_->resume_queued = true;
        } else if (state_->done && state_->failure) {
            event->kind = BodyEvent::Kind::Failed;
            event->error = state_->failure->text;
        } else if (state_->done) {
            event->kind = BodyEvent::Kind::End;
        } else {
            if (arm) state_->armed = true;
            event.reset();
        }
    }
    if (resume) client_->resume(state_);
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

UpstreamClient::UpstreamClient(UpstreamOptions options) : options_(options), engine_(std::make_unique<Engine>()) {
    engine_->options = options;
}

std::expected<std::shared_ptr<UpstreamClient>, std::string> UpstreamClient::create(UpstreamOptions options) {
    std::call_once(curl_init_once, [] { curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (curl_init_result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(curl_init_result)));
    std::shared_ptr<UpstreamClient> client(new UpstreamClient(options));
    Engine& engine = *client->engine_;
    engine.multi = curl_multi_init();
    engine.share = curl_share_init();
    if (!engine.multi || !engine.share) return std::unexpected(std::string("cannot create the transfer engine"));
    // Both live on the engine thread alone, so the share needs no lock callbacks.
    curl_share_setopt(engine.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(engine.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    try {
        engine.thread = std::thread([&engine] { engine.run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return client;
}

UpstreamClient::~UpstreamClient() {
    shutdown();
}

Transfer UpstreamClient::start(UpstreamRequest request, asio::any_io_executor executor) {
    auto state = std::make_shared<TransferState>();
    auto waker = std::make_shared<Waker>(executor);
    state->executor = std::move(executor);
    state->waker = waker;
    state->request = std::move(request);
    state->high_water = options_.high_water;
    engine_->push(Engine::Op::Add, state);
    return Transfer(shared_from_this(), std::move(state), std::move(waker));
}

void UpstreamClient::shutdown() {
    {
        std::lock_guard lock(engine_->mutex);
        if (engine_->stopping) return;
        engine_->stopping = true;
        if (engine_->multi) curl_multi_wakeup(engine_->multi);
    }
    if (engine_->thread.joinable()) engine_->thread.join();
    for (auto& c : engine_->commands)
        if (c.op == Engine::Op::Add) fail_now(*c.state, "the proxy is shutting down");
    engine_->commands.clear();
}

void UpstreamClient::cancel(const std::shared_ptr<TransferState>& state) {
    engine_->push(Engine::Op::Cancel, state);
}

void UpstreamClient::resume(const std::shared_ptr<TransferState>& state) {
    engine_->push(Engine::Op::Resume, state);
}

}  // namespace velnor::proxy
