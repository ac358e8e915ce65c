#include "proxy/server.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include "lang.hpp"
#include "secrets.hpp"
#include "state.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velnor::proxy {

ProxyState PROXY;

// An event loop with a thread of its own. Each connection lives on one loop, so its handlers
// never run at the same time and need no strand.
struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
};

struct Server::Impl {
    std::shared_ptr<UpstreamClient> client;
    std::shared_ptr<BaseUrlCell> base_url;
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<Loop>> loops;  // the first one accepts

    ~Impl() {
        for (auto& loop : loops) {
            loop->work.reset();
            loop->io.stop();
        }
        for (auto& loop : loops)
            if (loop->thread.joinable()) loop->thread.join();
        // Before the loops go: the engine must post nothing more into them.
        if (client) client->shutdown();
    }
};

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kDrainLimit = 1024 * 1024;
constexpr std::chrono::seconds kDrainTime{1};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The one process proxy; reachable for as long as the process lives.
Server* process_server = nullptr;

auto into(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"; formatted again only when the second changes.
std::string_view http_date() {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t shown = -1;
    thread_local char text[40];
    std::time_t now = std::time(nullptr);
    if (now != shown) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[size_t(tm.tm_wday)], tm.tm_mday,
                      kMonths[size_t(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        shown = now;
    }
    return text;
}

// The status line and header block; `framing` is the body's length or coding header, if any.
std::string render_head(unsigned version, unsigned status, const Headers& headers, std::string_view framing,
                        bool keep_alive) {
    std::string out;
    out.reserve(256);
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    if (auto known = http::int_to_status(status); known != http::status::unknown) out += http::obsolete_reason(known);
    out += "\r\n";
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (!has_header(headers, "date")) {
        out += "Date: ";
        out += http_date();
        out += "\r\n";
    }
    out += framing;
    if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
    if (version != 10 && !keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

// Each piece as a chunk of its own, so that events the gateway sent apart arrive apart.
void add_pieces(std::vector<asio::const_buffer>& out, std::vector<std::array<char, 20>>& sizes,
                const BodyPieces& pieces, bool chunked) {
    sizes.resize(pieces.sizes.size());
    size_t offset = 0;
    for (size_t i = 0; i < pieces.sizes.size(); ++i) {
        size_t n = pieces.sizes[i];
        if (chunked) {
            int len = std::snprintf(sizes[i].data(), sizes[i].size(), "%zx\r\n", n);
            out.emplace_back(sizes[i].data(), size_t(len));
        }
        out.emplace_back(pieces.data.data() + offset, n);
        if (chunked) out.emplace_back("\r\n", 2);
        offset += n;
    }
}

// Replies of the proxy's own: the length is known.
asio::awaitable<bool> write_own(tcp::socket& socket, unsigned version, bool head_request, const Response& res,
                                bool keep_alive) {
    std::string framing = "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    std::string head = render_head(version, res.status, res.headers, framing, keep_alive);
    std::array<asio::const_buffer, 2> out = {asio::buffer(head),
                                             asio::buffer(res.body.data(), head_request ? 0 : res.body.size())};
    error_code ec;
    co_await asio::async_write(socket, out, into(ec));
    co_return !ec && keep_alive;
}

// The gateway's answer, each piece passed on as soon as it arrives. Gives whether the connection
// may carry another request.
asio::awaitable<bool> write_stream(tcp::socket& socket, unsigned version, bool head_request, Response& res,
                                   bool keep_alive) {
    Transfer& body = *res.stream;
    bool bodyless = head_request || res.status / 100 == 1 || res.status == 204 || res.status == 304;
    bool chunked = !bodyless && version != 10;
    if (!bodyless && !chunked) keep_alive = false;  // an HTTP/1.0 client learns the end from the close
    std::string head = render_head(version, res.status, res.headers, chunked ? "Transfer-Encoding: chunked\r\n" : "",
                                   keep_alive);
    std::vector<asio::const_buffer> out{asio::buffer(head)};
    std::vector<std::array<char, 20>> sizes;
    error_code ec;
    // A body that is already here goes out with the head; otherwise the head goes out alone at
    // once, since a stream may be a while in sending its first event.
    std::optional<BodyEvent> event = body.poll();
    for (;;) {
        if (!event) {
            if (!out.empty()) {
                co_await asio::async_write(socket, out, into(ec));
                if (ec) co_return false;
                out.clear();
            }
            event = co_await body.next();
        }
        BodyEvent ev = std::move(*event);
        event.reset();
        switch (ev.kind) {
            case BodyEvent::Kind::Pieces:
                if (!bodyless) add_pieces(out, sizes, ev.pieces, chunked);
                // An end that is already here goes out with the last pieces.
                event = body.poll();
                if (event && event->kind == BodyEvent::Kind::End) {
                    if (chunked) out.push_back(asio::buffer(kLastChunk));
                    if (!out.empty()) co_await asio::async_write(socket, out, into(ec));
                    co_return !ec && keep_alive;
                }
                if (!out.empty()) {
                    co_await asio::async_write(socket, out, into(ec));
                    if (ec) co_return false;
                    out.clear();
                }
                break;
            case BodyEvent::Kind::End:
                if (chunked) out.push_back(asio::buffer(kLastChunk));
                if (!out.empty()) co_await asio::async_write(socket, out, into(ec));
                co_return !ec && keep_alive;
            case BodyEvent::Kind::Failed:
                if (!out.empty()) co_await asio::async_write(socket, out, into(ec));
                // Closing without the last chunk tells the client the answer is cut short.
                util::log::line("proxy: upstream stream error mid-response: " + ev.error);
                co_return false;
            case BodyEvent::Kind::Abandoned:
                co_return false;
        }
    }
}

// Watches a client while its request is upstream: one that goes away ends the transfer at once.
struct ClientWatch {
    bool live = false;
    char byte = 0;  // where a peek lands: nothing is taken from the client's input

    // A peeking read rather than a readiness wait, which would change the loop's registration of
    // the socket for every request.
    void start(tcp::socket& socket, const std::shared_ptr<ClientWatch>& self, std::function<void()> abandon) {
        live = true;
        socket.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek,
                             [self, abandon = std::move(abandon)](error_code ec, size_t n) {
                                 if (!self->live || ec == asio::error::operation_aborted) return;
                                 self->live = false;
                                 if (!ec && n > 0) return;  // the next request, not a goodbye
                                 abandon();
                             });
    }

    void stop(tcp::socket& socket) {
        if (!live) return;
        live = false;
        error_code ec;
        socket.cancel(ec);
    }
};

bool expects_continue(const RequestHead& head) {
    auto it = head.find(http::field::expect);
    return head.version() >= 11 && it != head.end() && util::text::ascii_iequals(it->value(), "100-continue");
}

// With input still unread, a plain close would answer it with a reset that can take the reply
// down with it: stop sending, read for a while what the client still sends, then close.
asio::awaitable<void> close_connection(tcp::socket& socket, bool unread) {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (unread && !ec) {
        auto waiting = std::make_shared<bool>(true);
        asio::steady_timer timer(socket.get_executor());
        timer.expires_after(kDrainTime);
        timer.async_wait([&socket, waiting](error_code e) {
            error_code ignored;
            if (!e && *waiting) socket.cancel(ignored);
        });
        std::array<char, 4096> sink;
        for (size_t total = 0; total < kDrainLimit;) {
            total += co_await socket.async_read_some(asio::buffer(sink), into(ec));
            if (ec) break;
        }
        *waiting = false;
        timer.cancel();
    }
    socket.close(ec);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ProxyContext> ctx) {
    beast::flat_buffer buffer;
    // Room for a usual request at once; the buffer would otherwise be read 512 bytes at a time.
    buffer.reserve(16 * 1024);
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        error_code ec;
        co_await http::async_read_header(socket, buffer, parser, into(ec));
        if (ec) break;  // the client is done, or this is not HTTP

        const RequestHead& head = parser.get().base();
        bool head_request = head.method() == http::verb::head;
        unsigned version = head.version() == 10 ? 10 : 11;
        bool keep_alive = parser.keep_alive();
        bool body_failed = false;
        auto watch = std::make_shared<ClientWatch>();

        Request request{
            head,
            [&]() -> asio::awaitable<std::expected<std::string, std::string>> {
                error_code rec;
                if (!parser.is_done()) {
                    if (expects_continue(head)) co_await asio::async_write(socket, asio::buffer(kContinue), into(rec));
                    if (!rec) co_await http::async_read(socket, buffer, parser, into(rec));
                }
                if (rec) {
                    body_failed = true;
                    co_return std::unexpected(rec.message());
                }
                co_return std::move(parser.get().body());
            },
            [&socket, watch](std::function<void()> abandon) { watch->start(socket, watch, std::move(abandon)); }};

        Response response = co_await handle(request, *ctx);
        // A refused request's body was never read: it must not be taken for the next request.
        bool unread = body_failed || !parser.is_done();
        if (unread) keep_alive = false;
        bool again = false;
        if (response.stream) {
            again = co_await write_stream(socket, version, head_request, response, keep_alive);
        } else {
            again = co_await write_own(socket, version, head_request, response, keep_alive);
        }
        watch->stop(socket);
        response.stream.reset();
        if (!again) {
            co_await close_connection(socket, unread);
            co_return;
        }
    }
    error_code ec;
    socket.close(ec);
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

std::uint16_t Server::port() const {
    return impl_->port;
}

const std::shared_ptr<BaseUrlCell>& Server::base_url() const {
    return impl_->base_url;
}

std::expected<std::uint16_t, error::Error> ensure_running(const std::string& base_url) {
    return ensure_running_with(base_url, read_codex_key);
}

std::expected<std::uint16_t, error::Error> ensure_running_with(const std::string& base_url, KeySource key_source) {
    std::lock_guard lock(PROXY.mutex);
    if (PROXY.base_url) {
        std::lock_guard cell(PROXY.base_url->mutex);
        PROXY.base_url->text = base_url;
        return PORT;
    }
    auto server = start_server(PORT, base_url, std::move(key_source));
    if (!server) return std::unexpected(server.error());
    PROXY.base_url = (*server)->base_url();
    process_server = server->release();
    return PORT;
}

std::optional<std::string> read_codex_key() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return std::nullopt;
    auto key = secrets::get_at(paths->data_dir, secrets::Vendor::Codex);
    if (!key) return std::nullopt;
    return *key;
}

std::expected<std::unique_ptr<Server>, error::Error> start_server(std::uint16_t port, const std::string& base_url,
                                                                  KeySource key_source, ServerOptions options) {
    auto client = UpstreamClient::create({.connect_timeout = options.connect_timeout});
    if (!client) return std::unexpected(error::Error::proxy("HTTP client init failed: " + client.error()));

    auto impl = std::make_unique<Server::Impl>();
    unsigned threads = options.threads ? options.threads : std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
    for (unsigned i = 0; i < threads; ++i) impl->loops.push_back(std::make_unique<Loop>());
    tcp::acceptor listener(impl->loops.front()->io);
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    error_code ec;
    listener.open(endpoint.protocol(), ec);
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(128, ec);
    if (ec)
        return std::unexpected(error::Error::proxy("cannot bind 127.0.0.1:" + std::to_string(port) + ": " +
                                                   error::os_error_text(ec.value())));
    listener.non_blocking(true, ec);
    if (ec) return std::unexpected(error::Error::proxy("set_nonblocking failed: " + error::os_error_text(ec.value())));
    impl->port = listener.local_endpoint(ec).port();

    impl->client = *client;
    impl->base_url = std::make_shared<BaseUrlCell>();
    impl->base_url->text = base_url;
    auto ctx = std::make_shared<ProxyContext>();
    ctx->client = *client;
    ctx->key_source = std::move(key_source);
    ctx->base_url = impl->base_url;
    ctx->port = impl->port;
    ctx->chinese = options.chinese ? options.chinese : std::function<bool()>(lang::detect);

    std::vector<asio::io_context*> contexts;
    for (auto& loop : impl->loops) contexts.push_back(&loop->io);
    asio::co_spawn(impl->loops.front()->io, run_server(std::move(listener), std::move(ctx), std::move(contexts)),
                   asio::detached);
    try {
        for (auto& loop : impl->loops) loop->thread = std::thread([io = &loop->io] { io->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(error::Error::proxy(std::string("cannot start the proxy's threads: ") + e.what()));
    }
    return std::make_unique<Server>(std::move(impl));
}

asio::awaitable<void> run_server(asio::ip::tcp::acceptor listener, std::shared_ptr<const ProxyContext> ctx,
                                 std::vector<asio::io_context*> loops) {
    // Made up front: when accepting fails for want of descriptors, so may anything new.
    asio::steady_timer pause(listener.get_executor());
    for (size_t next = 0;; next = (next + 1) % loops.size()) {
        tcp::socket socket(*loops[next]);
        error_code ec;
        co_await listener.async_accept(socket, into(ec));
        if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
        if (ec) {
            util::log::line("proxy: accept failed: " + ec.message());
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(into(ec));
            continue;
        }
        // Small writes such as single events must not wait for the client's acknowledgements.
        socket.set_option(tcp::no_delay(true), ec);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), ctx), asio::detached);
    }
}

}  // namespace velnor::proxy
