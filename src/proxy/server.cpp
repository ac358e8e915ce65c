#include "proxy/server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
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
    // Made with the loop, so that its reactor takes its descriptors now: left to the first
    // connection, it would need them just when descriptors may have run out.
    asio::steady_timer reactor{io};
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
// Request bodies are held whole before they go on: far above what the tools send, and refused
// from the declared length before any of it is read.
constexpr std::uint64_t kBodyLimit = 256ull << 20;
// Unread input held at one time: a head, or a chunk-size line, or trailers.
constexpr std::size_t kInputLimit = kHeaderLimit + 4096;
constexpr std::size_t kDrainLimit = 1024 * 1024;
constexpr std::chrono::seconds kDrainTime{1};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// A handler that throws (memory running out, say) is logged and the loop goes on: the other
// connections on it are not lost.
void run_loop(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            try {
                util::log::line(std::string("proxy: event loop error: ") + e.what());
            } catch (...) {
            }
        }
    }
}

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

// Sends at once what the socket takes and waits only for the rest: an answer that fits goes out
// in one call, without another turn of the loop.
template <class Buffers>
asio::awaitable<error_code> send(tcp::socket& socket, const Buffers& out) {
    error_code ec;
    size_t sent = socket.write_some(out, ec);
    if (!ec && sent == asio::buffer_size(out)) co_return ec;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    beast::buffers_suffix<Buffers> rest(out);
    rest.consume(sent);
    ec = {};
    co_await asio::async_write(socket, rest, into(ec));
    co_return ec;
}

// Replies of the proxy's own: the length is known.
asio::awaitable<bool> write_own(tcp::socket& socket, unsigned version, bool head_request, const Response& res,
                                bool keep_alive) {
    std::string framing = "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    std::string head = render_head(version, res.status, res.headers, framing, keep_alive);
    std::array<asio::const_buffer, 2> out = {asio::buffer(head),
                                             asio::buffer(res.body.data(), head_request ? 0 : res.body.size())};
    error_code ec;
    ec = co_await send(socket, out);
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
                ec = co_await send(socket, out);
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
                    if (!out.empty()) ec = co_await send(socket, out);
                    co_return !ec && keep_alive;
                }
                if (!out.empty()) {
                    ec = co_await send(socket, out);
                    if (ec) co_return false;
                    out.clear();
                }
                break;
            case BodyEvent::Kind::End:
                if (chunked) out.push_back(asio::buffer(kLastChunk));
                if (!out.empty()) ec = co_await send(socket, out);
                co_return !ec && keep_alive;
            case BodyEvent::Kind::Failed:
                if (!out.empty()) ec = co_await send(socket, out);
                // Closing without the last chunk tells the client the answer is cut short.
                util::log::line("proxy: upstream stream error mid-response: " + ev.error);
                co_return false;
            case BodyEvent::Kind::Abandoned:
                co_return false;
        }
    }
}

// Whether the client has sent all it will: it shut its sending side, or the connection is gone.
// Asked outright, for a close that waits behind input not yet read.
bool client_finished(tcp::socket& socket) {
    pollfd p{socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The client's input: read into one bounded buffer, with at most one read under way. That read is
// also how a client going away is seen while its request waits on the gateway, and it stays under
// way after the answer, ready for the next request, so that waiting for input costs one read.
struct ClientInput : std::enable_shared_from_this<ClientInput> {
    static constexpr std::chrono::milliseconds kCheckEvery{200};

    explicit ClientInput(tcp::socket& s) : socket(s) {
        // Room for a usual request at once.
        buffer.reserve(16 * 1024);
    }

    tcp::socket& socket;
    // Bounded: whatever framing element is being read (a head, a chunk-size line with its
    // extensions, trailers) must fit, so endless input cannot grow it.
    beast::flat_buffer buffer{kInputLimit};
    // Where a parse waiting for input parks. The read under way owns it, so that a read that
    // never completes (the loop ends first) takes the parse down with it.
    struct Parking {
        std::move_only_function<void()> parse;
    };
    std::weak_ptr<Parking> parking;
    bool reading = false;
    error_code ended;               // how the input ended: the close, or a failure
    std::function<void()> on_gone;  // while a request waits on the gateway
    bool left = false;              // the client went away while one did
    std::optional<asio::steady_timer> ticks;

    bool full() const { return buffer.size() == buffer.max_size(); }

    void read() {
        if (reading || ended || full()) return;
        size_t room = std::min(buffer.max_size() - buffer.size(),
                               std::max<size_t>(4096, buffer.capacity() - buffer.size()));
        auto slot = std::make_shared<Parking>();
        parking = slot;
        reading = true;
        socket.async_read_some(
            buffer.prepare(room),
            [self = shared_from_this(), slot](error_code ec, size_t n) { self->got(ec, n, *slot); });
    }

    void got(error_code ec, size_t n, Parking& slot) {
        reading = false;
        buffer.commit(n);
        if (ec) ended = ec;
        if (slot.parse) return std::exchange(slot.parse, nullptr)();
        if (!on_gone) return;
        if (ended) return gone();
        // The next request, pipelined. Read on to see a close behind it; with no room left for
        // that, it is asked for now and then.
        if (!full()) return read();
        check_later();
    }

    // Waits for more input; gives how the input ended, if it did.
    asio::awaitable<error_code> more() {
        read();
        // Nothing here may hold the parking place while parked there.
        if (reading)
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
                [this](auto resume) {
                    parking.lock()->parse = [r = std::move(resume)]() mutable { std::move(r)(); };
                },
                asio::use_awaitable);
        co_return ended;
    }

    // While a request waits on the gateway: a client that goes away ends it at once. One that
    // shuts its sending side meanwhile cannot be told from one that left, and is taken for gone.
    void watch(std::function<void()> abandon) {
        on_gone = std::move(abandon);
        if (ended) return gone();
        if (full()) return check_later();
        read();
    }

    void unwatch() {
        on_gone = nullptr;
        if (ticks) ticks->cancel();
    }

    void check_later() {
        if (!ticks) ticks.emplace(socket.get_executor());
        ticks->expires_after(kCheckEvery);
        ticks->async_wait([self = shared_from_this()](error_code ec) {
            if (ec || !self->on_gone) return;
            if (!client_finished(self->socket)) return self->check_later();
            self->gone();
        });
    }

    void gone() {
        left = true;
        std::exchange(on_gone, nullptr)();
    }
};

// Parses the input until the head, or the whole request, is in. The errors are those Beast's own
// reads give: the end of the input before any of a request, a request cut short, input beyond
// what the buffer holds, or what the parser finds.
asio::awaitable<error_code> parse(ClientInput& in, http::request_parser<http::string_body>& parser,
                                  bool head_only) {
    auto done = [&] { return head_only ? parser.is_header_done() : parser.is_done(); };
    while (!done()) {
        error_code ec;
        if (in.buffer.size() > 0) {
            size_t used = parser.put(in.buffer.data(), ec);
            in.buffer.consume(used);
            if (ec && ec != http::error::need_more) co_return ec;
            if (!ec && used > 0) continue;
        }
        if (in.full()) co_return http::error::buffer_overflow;
        ec = co_await in.more();
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            parser.put_eof(ec);
            co_return ec;
        }
        if (ec) co_return ec;
    }
    co_return error_code{};
}

bool expects_continue(const RequestHead& head) {
    auto it = head.find(http::field::expect);
    return head.version() >= 11 && it != head.end() && util::text::ascii_iequals(it->value(), "100-continue");
}

// With input still unread, a plain close would answer it with a reset that can take the reply
// down with it: stop sending, read for a while what the client still sends, then close.
asio::awaitable<void> close_connection(ClientInput& in, bool unread) {
    error_code ec;
    in.socket.shutdown(tcp::socket::shutdown_send, ec);
    if (unread && !ec) {
        auto waiting = std::make_shared<bool>(true);
        asio::steady_timer timer(in.socket.get_executor());
        timer.expires_after(kDrainTime);
        timer.async_wait([&in, waiting](error_code e) {
            error_code ignored;
            if (!e && *waiting) in.socket.cancel(ignored);
        });
        for (size_t total = 0; total < kDrainLimit;) {
            total += in.buffer.size();
            in.buffer.consume(in.buffer.size());
            if (co_await in.more()) break;
        }
        *waiting = false;
        timer.cancel();
    }
    in.socket.close(ec);
}

bool is_parse_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The answer to input that cannot be taken as a request, or as its body; none when the client
// only went away. `started` tells whether a request line was read.
std::optional<OwnReply> framing_refusal(const error_code& ec, bool started, bool in_head) {
    if (!is_parse_error(ec)) return std::nullopt;
    if (ec == http::error::body_limit)
        return OwnReply{413, "request body too large (the limit is " + std::to_string(kBodyLimit >> 20) + " MiB)"};
    bool too_long = ec == http::error::header_limit || ec == http::error::buffer_overflow;
    if (too_long && in_head) return started ? OwnReply{431, "request head too large"} : OwnReply{414, "request line too long"};
    if (too_long) return OwnReply{400, "malformed request: a chunk-size line or the trailers too long"};
    return OwnReply{400, "malformed request: " + ec.message()};
}

// A body is framed by one chunked coding or by its length; any other transfer coding would
// leave its end to a guess, and the rest of the input could be taken for another request.
std::optional<OwnReply> coding_refusal(const RequestHead& head, bool chunked) {
    bool present = false, other = false;
    size_t codings = 0;
    for (const auto& field : head) {
        if (field.name() != http::field::transfer_encoding) continue;
        present = true;
        std::string_view rest = field.value();
        while (!rest.empty()) {
            size_t comma = std::min(rest.find(','), rest.size());
            std::string_view coding = util::text::trim(rest.substr(0, comma));
            rest.remove_prefix(std::min(comma + 1, rest.size()));
            if (coding.empty()) continue;
            ++codings;
            if (!util::text::ascii_iequals(coding, "chunked")) other = true;
        }
    }
    if (!present || (chunked && !other && codings == 1)) return std::nullopt;
    return OwnReply{501, "request refused: no transfer coding but chunked is supported"};
}

// Answers a client that sent what it should not and closes: the rest of its input is not read.
asio::awaitable<void> refuse(ClientInput& in, unsigned version, const OwnReply& reply) {
    co_await write_own(in.socket, version, false, error_response(reply.first, reply.second), false);
    co_await close_connection(in, true);
}

asio::awaitable<void> serve_requests(tcp::socket& socket, const ProxyContext& ctx) {
    auto input = std::make_shared<ClientInput>(socket);
    ClientInput& in = *input;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        if (error_code ec = co_await parse(in, parser, true)) {
            if (auto reply = framing_refusal(ec, !parser.get().target().empty(), true))
                co_await refuse(in, 11, *reply);
            co_return;  // the client is done, or this is not HTTP
        }

        const RequestHead& head = parser.get().base();
        unsigned version = head.version() == 10 ? 10 : 11;
        if (auto reply = coding_refusal(head, parser.chunked())) {
            co_await refuse(in, version, *reply);
            co_return;
        }
        bool head_request = head.method() == http::verb::head;
        bool keep_alive = parser.keep_alive();
        bool body_failed = false;

        Request request{
            head,
            [&]() -> asio::awaitable<std::expected<std::string, OwnReply>> {
                error_code rec;
                if (!parser.is_done()) {
                    if (expects_continue(head)) rec = co_await send(socket, asio::buffer(kContinue));
                    if (!rec) rec = co_await parse(in, parser, false);
                }
                if (rec) {
                    body_failed = true;
                    if (auto reply = framing_refusal(rec, true, false))
                        co_return std::unexpected(std::move(*reply));
                    co_return std::unexpected(OwnReply{502, "reading request body: " + rec.message()});
                }
                co_return std::move(parser.get().body());
            },
            [&in](std::function<void()> abandon) { in.watch(std::move(abandon)); }};

        Response response = co_await handle(request, ctx);
        // A refused request's body was never read: it must not be taken for the next request.
        bool unread = body_failed || !parser.is_done();
        if (unread) keep_alive = false;
        bool again = false;
        if (response.stream) {
            again = co_await write_stream(socket, version, head_request, response, keep_alive);
        } else {
            again = co_await write_own(socket, version, head_request, response, keep_alive);
        }
        in.unwatch();
        response.stream.reset();
        if (!again || in.left) {
            co_await close_connection(in, unread);
            co_return;
        }
    }
}

// Written as it is when memory runs out: nothing more need be allocated to send it.
constexpr std::string_view kOutOfMemory =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 48\r\nConnection: close\r\n\r\n"
    "kestrune-switch proxy: out of memory, try again.";
static_assert(kOutOfMemory.size() - kOutOfMemory.find("\r\n\r\n") - 4 == 48);

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ProxyContext> ctx) {
    // An allocation that fails ends this connection only, never the process.
    bool out_of_memory = false;
    try {
        co_await serve_requests(socket, *ctx);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    error_code ec;
    if (out_of_memory && socket.is_open()) co_await asio::async_write(socket, asio::buffer(kOutOfMemory), into(ec));
    socket.close(ec);
}

// Takes one waiting connection onto `loop`, close-on-exec and non-blocking from the start (Asio's
// own accept leaves it inheritable); none, with `ec` set, when none waits or it cannot be taken.
std::optional<tcp::socket> accept_one(tcp::acceptor& listener, asio::io_context& loop, error_code& ec) {
    int fd;
    do fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return std::nullopt;
    }
    std::optional<tcp::socket> socket;
    try {
        socket.emplace(loop);
        socket->assign(tcp::v4(), fd, ec);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (ec) {
        ::close(fd);
        return std::nullopt;
    }
    // Small writes such as single events must not wait for the client's acknowledgements.
    error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    socket->non_blocking(true, ignored);  // writes try at once; see send()
    return socket;
}

// Accepting fails while the process or the system has no descriptor or buffer to spare.
bool out_of_resources(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory;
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

namespace {

// A key file as last read, and how it looked then. One that looks the same is not read again;
// one changed less than a second before it was read is read every time until it has settled,
// since a rewrite within one tick of the file system's clock would look unchanged.
struct KnownKeyFile {
    std::string path;
    struct stat look {};
    std::optional<std::string> key;
    bool settled = false;
};

bool looks_same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::expected<std::optional<std::string>, std::string> key_in(KnownKeyFile& known, const std::filesystem::path& path) {
    struct stat look {};
    if (::stat(path.c_str(), &look) != 0) {
        known.path.clear();
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return std::unexpected(error::io_errno(path).display());
    }
    if (known.settled && known.path == path.native() && looks_same(known.look, look)) return known.key;
    auto key = secrets::read_key(path);
    if (!key) {
        known.path.clear();
        return std::unexpected(key.error().display());
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    known.path = path.native();
    known.look = look;
    known.key = *key;
    known.settled = look.st_ctim.tv_sec + 1 < now.tv_sec;
    return std::move(*key);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_codex_key() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return std::nullopt;
    // One per event loop: the loops never wait on each other for it.
    thread_local KnownKeyFile own, legacy;
    thread_local std::filesystem::path dir, own_path, legacy_path;
    if (paths->data_dir != dir) {
        dir = paths->data_dir;
        own_path = secrets::key_file(dir, secrets::Vendor::Codex);
        legacy_path = secrets::legacy_key_file(dir);
    }
    auto key = key_in(own, own_path);
    if (!key || *key) return key;
    return key_in(legacy, legacy_path);
}

std::expected<std::unique_ptr<Server>, error::Error> start_server(std::uint16_t port, const std::string& base_url,
                                                                  KeySource key_source, ServerOptions options) {
    auto client =
        UpstreamClient::create({.connect_timeout = options.connect_timeout, .liveness = options.liveness,
                                .ca_file = options.ca_file});
    if (!client) return std::unexpected(error::Error::proxy("HTTP client init failed: " + client.error()));

    auto impl = std::make_unique<Server::Impl>();
    unsigned threads = options.threads ? options.threads : std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
    try {
        for (unsigned i = 0; i < threads; ++i) impl->loops.push_back(std::make_unique<Loop>());
    } catch (const std::system_error& e) {
        return std::unexpected(
            error::Error::proxy(std::string("cannot set up the proxy's event loops: ") + e.what()));
    }
    tcp::acceptor listener(impl->loops.front()->io);
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    error_code ec;
    // Close-on-exec from the start: a program the application starts must never hold the port.
    if (int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); fd < 0) {
        ec.assign(errno, boost::system::system_category());
    } else if (listener.assign(endpoint.protocol(), fd, ec); ec) {
        ::close(fd);
    }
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
        for (auto& loop : impl->loops) loop->thread = std::thread([io = &loop->io] { run_loop(*io); });
    } catch (const std::system_error& e) {
        return std::unexpected(error::Error::proxy(std::string("cannot start the proxy's threads: ") + e.what()));
    }
    return std::make_unique<Server>(std::move(impl));
}

asio::awaitable<void> run_server(asio::ip::tcp::acceptor listener, std::shared_ptr<const ProxyContext> ctx,
                                 std::vector<asio::io_context*> loops) {
    // Made up front: when accepting fails for want of descriptors, so may anything new.
    asio::steady_timer pause(listener.get_executor());
    constexpr std::chrono::milliseconds kFirstPause{100}, kLongestPause{1000};
    // A shortage that comes back this soon after the last is the same one, not said again: a
    // connection that ends lets one more in, and the next runs short again.
    constexpr std::chrono::seconds kEpisodeGap{10};
    std::chrono::milliseconds wait = kFirstPause;
    error_code episode;  // the shortage being waited out; logged once when it began
    std::chrono::steady_clock::time_point last_short{};
    for (size_t next = 0;;) {
        error_code ec;
        // Whatever throws while a connection is taken ends that connection, never the loop.
        try {
            if (auto taken = accept_one(listener, *loops[next], ec)) {
                wait = kFirstPause;
                next = (next + 1) % loops.size();
                auto executor = taken->get_executor();
                asio::co_spawn(executor, serve_connection(std::move(*taken), ctx), [](std::exception_ptr) {});
                continue;
            }
            if (ec == asio::error::would_block || ec == asio::error::connection_aborted) {
                co_await listener.async_wait(tcp::acceptor::wait_read, into(ec));
                if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
                if (!ec) continue;
            }
        } catch (const std::bad_alloc&) {
            ec = asio::error::no_memory;
        } catch (const std::system_error& e) {
            ec.assign(e.code().value(), boost::system::system_category());
        } catch (const boost::system::system_error& e) {
            ec = e.code();
        }
        // Running out of descriptors lasts until connections end: said once, waited out at a
        // growing pause. Any other failure is said each time.
        bool lasting = out_of_resources(ec);
        auto now = std::chrono::steady_clock::now();
        bool same = lasting && ec == episode && now - last_short < kEpisodeGap;
        if (!same) util::log::line("proxy: accept failed: " + ec.message());
        wait = same ? std::min(wait * 2, kLongestPause) : kFirstPause;
        episode = lasting ? ec : error_code{};
        if (lasting) last_short = now;
        pause.expires_after(wait);
        co_await pause.async_wait(into(ec));
        if (!listener.is_open()) co_return;
    }
}

}  // namespace velnor::proxy
