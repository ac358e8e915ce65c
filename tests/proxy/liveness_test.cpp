// Gateway connections that died without a word: a pooled one idle past the limit, every pooled one
// after the machine slept, and a gateway that vanished in the middle of an answer or while a
// request goes out to it, noticed by TCP keep-alive; a gateway that is only silent is waited for.
// The shipped limits and keep-alive, and the sleep read off the machine's clocks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proxy/fixture.hpp"
#include "support/child.hpp"
#include "support/temp.hpp"

namespace velnor::proxy {
namespace {

RawResponse post(std::uint16_t port) {
    return RawClient(port).request(request_head("POST", "/responses", port, {{"Content-Length", "2"}}) + "{}");
}

// The close is lost: a gateway that let the connection go answers what comes on it later with a
// reset, and a request that is not idempotent is never sent twice, so reusing it fails the request.
TEST_F(ProxyTest, GatewayConnectionIdleOverTheLimitIsClosedNotReused) {
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        FakeGateway gateway([](const SeenRequest&, Exchange& ex) {
            thread_local bool answered = false;  // a thread per connection
            if (!std::exchange(answered, true)) return void(ex.reply(200, {}, "fresh"));
            linger reset{1, 0};
            ::setsockopt(ex.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ex.close_after = true;
        }, route.scheme);
        ScopedEnv proxy("http_proxy", route.through_proxy ? std::optional(gateway.url()) : std::nullopt);
        ScopedEnv excluded("no_proxy", std::nullopt), upper("NO_PROXY", std::nullopt);
        ServerOptions options;
        options.threads = 1;
        options.liveness.idle_limit = 1000ms;
        auto server = start(route.through_proxy ? "http://gateway.invalid/v1" : gateway.url("/v1"), options);
        ASSERT_TRUE(server);
        EXPECT_EQ(post(server->port()).body, "fresh");
        if (route.through_proxy) {
            std::this_thread::sleep_for(2500ms);  // libcurl counts the idle time in whole seconds
        } else {
            EXPECT_TRUE(wait_until([&] { return gateway.open_connections() == 0; }))
                << "the idle connection is still open";
        }
        RawResponse r = post(server->port());
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "fresh");
        EXPECT_EQ(gateway.connections(), 2);
    }
}

// The time slept is a seam the test sets: once it grows, no pooled connection is used again, and
// each is closed.
TEST_F(ProxyTest, SleepOfTheMachineEmptiesThePool) {
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        FakeGateway gateway(FakeGateway::ok_handler("ok"), route.scheme);
        ScopedEnv proxy("http_proxy", route.through_proxy ? std::optional(gateway.url()) : std::nullopt);
        ScopedEnv excluded("no_proxy", std::nullopt), upper("NO_PROXY", std::nullopt);
        auto slept = std::make_shared<std::atomic<std::int64_t>>(0);
        ServerOptions options;
        options.threads = 1;
        options.liveness.slept = [slept] { return std::chrono::nanoseconds(slept->load()); };
        auto server = start(route.through_proxy ? "http://gateway.invalid/v1" : gateway.url("/v1"), options);
        ASSERT_TRUE(server);
        EXPECT_EQ(get_models(server->port()).body, "ok");
        EXPECT_EQ(get_models(server->port()).body, "ok");
        EXPECT_EQ(gateway.connections(), 1) << "pooled and used again while the machine is awake";
        *slept += std::chrono::nanoseconds(30s).count();
        EXPECT_EQ(get_models(server->port()).body, "ok");
        EXPECT_EQ(gateway.connections(), 2);
        EXPECT_TRUE(wait_until([&] { return gateway.open_connections() == 1; })) << "the slept connection is still open";
    }
}

// A pooled connection is let go before the gateway lets it go: common gateways do after 60 s
// idle, and the loop that closes it may run a few seconds late.
TEST(GatewayConnectionDefaults, IdleLimitIsBelowTheGatewaysOwnWithTimeToSpare) {
    EXPECT_LE(ServerOptions{}.liveness.idle_limit, 55s);
}

// Connections pooled at different times are each closed once idle past the limit, the later one
// too, with no request coming that would look at the pool.
TEST_F(ProxyTest, EachPooledConnectionIsClosedOnceIdlePastTheLimit) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    FakeGateway gateway([released](const SeenRequest& req, Exchange& ex) {
        if (req.target.ends_with("/held")) released.wait_for(60s);  // bounded: the test may stop early
        ex.reply(200, {}, "ok");
    });
    ServerOptions options;
    options.threads = 1;
    options.liveness.idle_limit = 2000ms;
    auto server = start(gateway.url("/v1"), options);
    ASSERT_TRUE(server);
    const auto port = server->port();
    RawClient held(port);
    held.send(request_head("GET", "/held", port));
    ASSERT_TRUE(gateway.wait_requests(1));
    EXPECT_EQ(get_models(port).body, "ok");  // on a second connection, pooled first
    // Pooled half the limit later: the first connection's sweep finds this one not yet due.
    std::this_thread::sleep_for(1000ms);
    release.set_value();
    EXPECT_EQ(held.read().body, "ok");
    EXPECT_TRUE(wait_until([&] { return gateway.open_connections() == 0; }))
        << gateway.open_connections() << " pooled connections still open well past the limit";
}

// The calling test, run again in a child process whose boot clock is `ahead` of this one's, as on
// a machine that slept that much longer. In the child it gives the time slept as read here, and
// the test goes on; here it gives none, once the child has passed or failed the test.
std::optional<std::chrono::nanoseconds> again_with_the_boot_clock_ahead(std::chrono::seconds ahead) {
    static constexpr const char* kSleptOutside = "VELNOR_TEST_SLEPT_OUTSIDE";
    if (const char* outside = std::getenv(kSleptOutside))
        return std::chrono::nanoseconds(std::stoll(outside));
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    ScopedEnv outside(kSleptOutside, std::to_string(Liveness{}.slept().count()));
    // A time namespace of its own (Linux 5.6, CONFIG_TIME_NS) gives the child's boot clock the lead.
    ChildOutput child = run_to_end({.program = "unshare",
                                    .args = {"--time", "--boottime", std::to_string(ahead.count()),
                                             std::filesystem::read_symlink("/proc/self/exe").string(),
                                             "--gtest_filter=" + name},
                                    .env = std::nullopt,
                                    .in = util::process::Stdio::Null,
                                    .out = util::process::Stdio::Pipe,
                                    .err = util::process::Stdio::Pipe});
    const bool passed = child.out.find("[  PASSED  ] 1 test.") != std::string::npos;
    EXPECT_TRUE(child.status && child.status->success() && passed)
        << "the test in a time namespace of its own:\n" << child.out << child.err;
    return std::nullopt;
}

// The time slept is the boot clock's lead over the monotonic one, which grows only while the
// machine sleeps: where the boot clock is an hour ahead, an hour more has been slept.
TEST(TimeSlept, IsWhatTheBootClockRanAheadOfTheMonotonicOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a time namespace of its own";
    const auto outside = again_with_the_boot_clock_ahead(1h);
    if (!outside) return;
    const auto inside = Liveness{}.slept();
    EXPECT_TRUE(slept_between(*outside, inside));
    EXPECT_NEAR(std::chrono::duration<double>(inside - *outside).count(), 3600, 1);
}

// On a machine that slept before the proxy started, and not since, pooled connections are used
// again: only a sleep after a connection was pooled lets it go.
TEST_F(ProxyTest, PooledConnectionsAreReusedOnAMachineThatSleptBeforeTheyWerePooled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a time namespace of its own";
    if (!again_with_the_boot_clock_ahead(1h)) return;
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        FakeGateway gateway(FakeGateway::ok_handler("ok"), route.scheme);
        ScopedEnv proxy("http_proxy", route.through_proxy ? std::optional(gateway.url()) : std::nullopt);
        ScopedEnv excluded("no_proxy", std::nullopt), upper("NO_PROXY", std::nullopt);
        ServerOptions options;
        options.threads = 1;
        auto server = start(route.through_proxy ? "http://gateway.invalid/v1" : gateway.url("/v1"), options);
        ASSERT_TRUE(server);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(get_models(server->port()).body, "ok");
        EXPECT_EQ(gateway.connections(), 1);
    }
}

// This process's connections to `port`, one descriptor each: the proxy's to the gateway there.
std::vector<int> sockets_to(std::uint16_t port) {
    std::set<ino_t> seen;
    return descriptors([&](int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        struct stat st {};
        return ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
               ntohs(a.sin_port) == port && ::fstat(fd, &st) == 0 && seen.insert(st.st_ino).second;
    });
}

// Each way to the gateway sets the shipped keep-alive on its connections: a gateway gone away is
// given up within a minute, whether the connection is silent (probes after 30 s, three 10 s
// apart) or its data waits to be acknowledged (60 s), where the system's own would wait hours.
TEST_F(ProxyTest, GatewayConnectionsCarryTheShippedKeepAlive) {
    struct Option {
        std::string name;
        int level, option, value;
    };
    const std::vector<Option> shipped = {
        {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},        {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 30},
        {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 10},    {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 3},
        {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 60000},
    };
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        FakeGateway gateway(FakeGateway::ok_handler("ok"), route.scheme);
        ScopedEnv proxy("http_proxy", route.through_proxy ? std::optional(gateway.url()) : std::nullopt);
        ScopedEnv excluded("no_proxy", std::nullopt), upper("NO_PROXY", std::nullopt);
        auto server = start(route.through_proxy ? "http://gateway.invalid/v1" : gateway.url("/v1"));
        ASSERT_TRUE(server);
        EXPECT_EQ(get_models(server->port()).body, "ok");
        const std::vector<int> pooled = sockets_to(gateway.port());
        ASSERT_FALSE(pooled.empty()) << "no connection to the gateway";
        for (int fd : pooled) {
            for (const Option& o : shipped) {
                int value = -1;
                socklen_t len = sizeof value;
                ASSERT_EQ(::getsockopt(fd, o.level, o.option, &value, &len), 0) << o.name;
                EXPECT_EQ(value, o.value) << o.name;
            }
        }
    }
}

// A thread in a network namespace of its own, running there what it is given. Threads and child
// processes it starts are in that namespace too, and so are the sockets it makes, wherever they
// are used later.
class NetnsThread {
public:
    NetnsThread() {
        thread_ = std::thread([this] {
            const bool ok = ::unshare(CLONE_NEWNET) == 0;
            {
                std::lock_guard lock(mutex_);
                ok_ = ok;
                tid_ = pid_t(::syscall(SYS_gettid));
                started_ = true;
            }
            changed_.notify_all();
            for (;;) {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
            }
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_; });
    }
    ~NetnsThread() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    bool ok() const { return ok_; }
    pid_t tid() const { return tid_; }

    template <class F>
    auto run(F f) {
        std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
        auto done = task.get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.emplace_back([&task] { task(); });
        }
        changed_.notify_all();
        return done.get();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::move_only_function<void()>> tasks_;
    bool started_ = false, stop_ = false, ok_ = false;
    pid_t tid_ = 0;
    std::thread thread_;
};

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// What the far gateway does after the head and the first event of its answer.
enum class Then { Vanishes, FallsSilentAWhile };

// The proxy and its client here, the gateway at 10.77.0.2 in a namespace of its own, joined by a
// virtual cable. Unplugging the gateway's end loses every packet from then on without a word, as
// when the gateway's machine or the network on the way is gone: no close, no reset.
TEST_F(ProxyTest, GatewayThatVanishedEndsTheTransferWithinTheKeepAlive) {
    NetnsThread near, far;
    if (!near.ok() || !far.ok()) GTEST_SKIP() << "needs network namespaces of its own (root)";
    ASSERT_TRUE(near.run([&] {
        return sh("ip link set lo up && ip link add va type veth peer name vg netns " + std::to_string(far.tid()) +
                  " && ip addr add 10.77.0.1/24 dev va && ip link set va up");
    })) << "cannot lay the cable (ip from iproute2)";
    // A cable plugged in carries packets only once the kernel has seen its carrier on both ends,
    // which a loaded machine may take a while to do; until then the next case's connection would
    // be lost as if the gateway had vanished.
    auto carrier = [](NetnsThread& side, const std::string& device) {
        for (auto until = Clock::now() + 15s; Clock::now() < until; std::this_thread::sleep_for(50ms))
            if (side.run([&] { return sh("ip -o link show " + device + " | grep -q 'state UP'"); })) return true;
        return false;
    };
    auto plug = [&](bool in) {
        if (!far.run([in] {
                return sh(in ? "ip link set lo up && ip addr replace 10.77.0.2/24 dev vg && ip link set vg up"
                             : "ip link set vg down");
            }))
            return false;
        return !in || (carrier(far, "vg") && carrier(near, "va"));
    };
    struct Case {
        std::string name;
        bool through_proxy;
        bool pooled_first;  // the gateway vanishes while idle in the pool, and a request goes out to it
        Then then;
    };
    const std::vector<Case> cases = {
        {"own, vanished mid-stream", false, false, Then::Vanishes},
        {"libcurl, vanished mid-stream", true, false, Then::Vanishes},
        {"own, vanished while pooled", false, true, Then::Vanishes},
        {"own, silent but alive", false, false, Then::FallsSilentAWhile},
        {"libcurl, silent but alive", true, false, Then::FallsSilentAWhile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(plug(true));
        Socket listener = far.run([] {
            Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = 0;
            ::inet_pton(AF_INET, "10.77.0.2", &a.sin_addr);
            if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd(), 8) != 0)
                return Socket();
            return s;
        });
        ASSERT_GE(listener.fd(), 0);
        const std::string address = "http://10.77.0.2:" + std::to_string(port_of(listener));
        std::promise<void> streaming, finished;
        std::thread gateway([&, over = finished.get_future()] {
            if (!wait_readable(listener.fd(), 10000ms)) return;
            Socket conn(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            Reader in(conn.fd());
            while (in.buffer.find("\r\n\r\n") == std::string::npos && in.fill(10000ms)) {
            }
            if (c.pooled_first) {
                send_all(conn.fd(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                streaming.set_value();
                over.wait();  // held to the end, with every packet lost
                return;
            }
            send_all(conn.fd(), "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "6\r\nfirst\n\r\n");
            streaming.set_value();
            if (c.then == Then::FallsSilentAWhile) {
                std::this_thread::sleep_for(6s);  // twice the keep-alive's bound
                send_all(conn.fd(), "5\r\nlast\n\r\n0\r\n\r\n");
            }
            over.wait();
        });
        near.run([&] {
            ScopedEnv proxy("http_proxy", c.through_proxy ? std::optional(address) : std::nullopt);
            ScopedEnv excluded("no_proxy", std::nullopt), upper("NO_PROXY", std::nullopt);
            ServerOptions options;
            options.connect_timeout = 3000ms;
            // Probes after 1 s of silence, one a second, given up after two: about 3 s.
            options.liveness.keep_alive = {.idle = 1s, .interval = 1s, .count = 2, .unacked = 2000ms};
            auto server = start(c.through_proxy ? "http://gateway.invalid/v1" : address + "/v1", options);
            ASSERT_TRUE(server);
            const auto port = server->port();
            if (c.pooled_first) {
                EXPECT_EQ(get_models(port).body, "ok");
                ASSERT_EQ(streaming.get_future().wait_for(15s), std::future_status::ready);
                ASSERT_TRUE(plug(false));
                RawClient client(port);
                client.send(request_head("POST", "/responses", port, {{"Content-Length", "2"}}) + "{}");
                ASSERT_TRUE(wait_readable(client.fd(), 20000ms)) << "no answer";
                EXPECT_EQ(client.read().status, 502);
                return;
            }
            RawClient client(port);
            client.send(request_head("GET", "/responses", port));
            ASSERT_EQ(streaming.get_future().wait_for(15s), std::future_status::ready);
            ASSERT_TRUE(wait_readable(client.fd(), 10000ms));
            if (c.then == Then::Vanishes) {
                ASSERT_TRUE(plug(false));
            }
            RawResponse r = client.read();  // each wait for more is bounded at 15 s
            EXPECT_EQ(r.status, 200);
            if (c.then == Then::Vanishes) {
                EXPECT_EQ(r.body, "first\n");
                EXPECT_FALSE(r.chunked.complete);
                EXPECT_TRUE(client.reader().eof) << "the client's connection was not closed";
            } else {
                EXPECT_EQ(r.body, "first\nlast\n");
                EXPECT_TRUE(r.chunked.complete);
            }
        });
        finished.set_value();
        gateway.join();
    }
}

}  // namespace
}  // namespace velnor::proxy
