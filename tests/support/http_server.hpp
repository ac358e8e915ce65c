/*
 * Runs an asynchronous accept loop on one background thread and gives each accepted connection a
 * Session that reads a request, records it, calls the handler and writes its answer. A Session
 * repeats this until a read or write fails or the connection is not to be kept alive. Handlers run
 * on that single thread, so one that blocks holds up the other connections and the destructor too.
 * The recorded requests are shared with the test's thread and guarded by a mutex.
 */
#pragma once
// Test support: a loopback HTTP/1.1 server on 127.0.0.1 with a port of its own, answering
// every request through a handler and keeping what it received. Stops when it goes out of scope.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velnor::testing {

class HttpServer {
  public:
    struct Request {
        std::string method;
        std::string target;
        // A header that comes twice keeps its last value.
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };
    struct Response {
        int status = 200;
        std::string content_type = "text/plain";
        std::string body;
    };
    using Handler = std::function<Response(const Request&)>;

    explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
        namespace ip = boost::asio::ip;
        acceptor_.open(ip::tcp::v4());
        // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
        acceptor_.bind({ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        // The first accept must be queued before the thread starts: run() returns at once when the
        // context has no work.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~HttpServer() {
        // Pending reads and writes are dropped, but a handler already running finishes before the
        // join returns.
        io_.stop();
        thread_.join();
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

    std::vector<Request> requests() const {
        std::lock_guard guard(mutex_);
        return requests_;
    }

  private:
    using tcp = boost::asio::ip::tcp;
    using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

    // Each pending operation holds a shared pointer to its Session; when none is started, the
    // Session goes and its socket closes.
    struct Session : std::enable_shared_from_this<Session> {
        Session(HttpServer& server, tcp::socket socket) : server(server), stream(std::move(socket)) {}
        HttpServer& server;
        boost::beast::tcp_stream stream;
        // Kept between requests, as it may already hold the first bytes of the next one.
        boost::beast::flat_buffer buffer;
        BeastRequest request;
        std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> response;

        void read() {
            // Fields of the previous request must not carry over into this one.
            request = {};
            boost::beast::http::async_read(
                stream, buffer, request,
                [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                    if (!ec) self->answer();
                });
        }
        void answer() {
            Request seen{
                std::string(request.method_string()), std::string(request.target()), {}, request.body()};
            for (const auto& field : request) {
                std::string name(field.name_string());
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                seen.headers[name] = std::string(field.value());
            }
            {
                // Recorded before the handler runs, so a client that has its answer finds its
                // request in requests(). The lock ends before the handler, which may therefore
                // call requests() itself.
                std::lock_guard guard(server.mutex_);
                server.requests_.push_back(seen);
            }
            Response out = server.handler_(seen);
            response = std::make_shared<boost::beast::http::response<boost::beast::http::string_body>>(
                static_cast<boost::beast::http::status>(out.status), request.version());
            response->set(boost::beast::http::field::content_type, out.content_type);
            response->keep_alive(request.keep_alive());
            response->body() = std::move(out.body);
            // Sets Content-Length from the body, so it has to follow the body's assignment.
            response->prepare_payload();
            boost::beast::http::async_write(
                stream, *response, [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                    if (ec || !self->response->keep_alive()) return;
                    self->read();
                });
        }
    };

    void accept() {
        acceptor_.async_accept([this](boost::beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            std::make_shared<Session>(*this, std::move(socket))->read();
            accept();
        });
    }

    Handler handler_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace velnor::testing
