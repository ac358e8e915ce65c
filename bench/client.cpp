// The benchmark's own client, for what wrk does not measure: event timing of streams, many
// streams at once, idle connections, a slow reader and connection churn. Prints one line of
// "name=value" pairs. Usage: bench_client MODE PORT [ARGS...] (see main).
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"

namespace {

using bench::now_ns;

// Each mode opens loopback connections to PORT, speaks plain HTTP/1.1 on them and prints what it
// timed or what it read from /proc about another process. Conn carries the traffic: request builds
// the text, send writes it, and response, or head followed by chunk, takes the answer from a
// buffer that fill tops up from the socket. An answer has to be read to its end before the next
// one on the same connection, because parsing simply goes on from the front of that buffer. main
// picks the mode by name and returns its result as the exit status.
class Conn {
public:
    // A failed connect does not throw: fd_ is then -1, ok gives false and the destructor has
    // nothing to close.
    explicit Conn(std::uint16_t port) : port_(port), fd_(bench::connect_to(port)) {}
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(std::string_view s) { return bench::send_all(fd_, s); }
    std::string request(std::string_view method, std::string_view target, std::string_view body = {}) {
        std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port_) + "\r\n";
        // A POST states its length even when the body is empty, so the server knows where the
        // request ends and the connection can carry the next one.
        if (!body.empty() || method == "POST") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + std::string(body);
    }
    // One wait and one read. A timeout, an error and a close by the other side all give false, so
    // callers can't tell them apart.
    bool fill(int timeout_ms = 30000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, size_t(n));
        return true;
    }
    // Gives the line without its CRLF. An empty string is a real result, the blank line that ends
    // a head; only a missing value means failure.
    std::optional<std::string> line() {
        for (;;) {
            if (auto p = buf_.find("\r\n"); p != std::string::npos) {
                std::string l = buf_.substr(0, p);
                buf_.erase(0, p + 2);
                return l;
            }
            if (!fill()) return std::nullopt;
        }
    }
    // Gives exactly n bytes and leaves any surplus in buf_ for the next call. With n at 0 it
    // returns an empty string without touching the socket.
    std::optional<std::string> take(size_t n) {
        while (buf_.size() < n)
            if (!fill()) return std::nullopt;
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }
    // Reads a head; gives whether the body is chunked and its length otherwise.
    bool head(bool& chunked, size_t& length) {
        auto status = line();
        if (!status) return false;
        chunked = false;
        length = 0;
        for (;;) {
            auto l = line();
            if (!l) return false;
            if (l->empty()) return true;
            // Header names may come in any case, so the match is made on a lowered copy. The
            // number is read from the original line after the 15 characters of "content-length:",
            // and strtoul skips the space: "Content-Length: 1024" gives 1024.
            std::string lower = *l;
            for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos) chunked = true;
            if (lower.starts_with("content-length:")) length = std::strtoul(l->c_str() + 15, nullptr, 10);
        }
    }
    // One chunk's data; none at the last chunk or on failure.
    std::optional<std::string> chunk() {
        auto size = line();
        if (!size) return std::nullopt;
        // Chunk sizes are hexadecimal: a line "400" means 1024 bytes. strtoul stops at the first
        // other character, so an extension after the size does no harm.
        size_t n = std::strtoul(size->c_str(), nullptr, 16);
        if (n == 0) {
            // The blank line after the last chunk is taken too; left in the buffer, it would be
            // read as the status line of the next answer.
            line();
            return std::nullopt;
        }
        auto data = take(n);
        // Each chunk's data is followed by a CRLF that is not part of it and would otherwise be
        // read as the next size line.
        take(2);
        return data;
    }
    bool response() {
        bool chunked;
        size_t length;
        if (!head(chunked, length)) return false;
        if (!chunked) return take(length).has_value();
        while (chunk()) {
        }
        return true;
    }
    int fd() const { return fd_; }

private:
    std::uint16_t port_;
    int fd_;
    // Bytes received but not yet parsed. One recv may bring a head together with the first chunks,
    // and what head doesn't use waits here for chunk.
    std::string buf_;
};

// Sorts its own copy, so the caller's samples keep their order. The index is rounded down: 100
// samples at 0.5 give index 50, the 51st smallest. The min keeps p = 1 inside the vector, and no
// samples give -1.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

const std::string kSmallBody(1024, 'q');

int latency(std::uint16_t port, int n) {
    Conn c(port);
    std::vector<double> us;
    for (int i = 0; i < n; ++i) {
        // The connection is opened once, outside the clock. Each sample covers building the
        // request, sending it and reading the whole answer, and the next request starts only after
        // that.
        auto t0 = now_ns();
        if (!c.send(c.request("POST", "/small", kSmallBody)) || !c.response()) return 1;
        us.push_back(double(now_ns() - t0) / 1000.0);
    }
    std::printf("p50_us=%.1f p99_us=%.1f\n", percentile(us, 0.5), percentile(us, 0.99));
    return 0;
}

int sse(std::uint16_t port, int n, int gap) {
    Conn c(port);
    std::string target = "/sse?n=" + std::to_string(n) + "&gap=" + std::to_string(gap) + "&first=200";
    auto asked = now_ns();
    c.send(c.request("GET", target));
    bool chunked;
    size_t length;
    if (!c.head(chunked, length) || !chunked) return 1;
    auto head_at = now_ns();
    std::vector<double> delay_us;
    int coalesced = 0, events = 0;
    std::int64_t first_sent = 0;
    while (auto data = c.chunk()) {
        // Taken once for the whole chunk, so events that arrive together share one arrival time.
        auto at = now_ns();
        int in_chunk = 0;
        // Each event carries its sending time after "t":, and p + 4 steps over those four
        // characters to the digits. The sender must use the same monotonic clock: sent at
        // 4,800,000 ns and seen at 5,000,000 ns is a delay of 200 us.
        for (size_t p = 0; (p = data->find("\"t\":", p)) != std::string::npos; p += 4) {
            std::int64_t t = std::atoll(data->c_str() + p + 4);
            if (!first_sent) first_sent = t;
            delay_us.push_back(double(at - t) / 1000.0);
            ++in_chunk;
        }
        events += in_chunk;
        // Counts chunks, not events: three events in one chunk add 1.
        if (in_chunk > 1) ++coalesced;
    }
    // head_before_first is 1 when the head was here before the first event was even sent, so it
    // was not held back to travel with that event.
    std::printf("events=%d median_us=%.1f p99_us=%.1f coalesced_chunks=%d head_before_first=%d head_ms=%.1f\n", events,
                percentile(delay_us, 0.5), percentile(delay_us, 0.99), coalesced, head_at < first_sent ? 1 : 0,
                double(head_at - asked) / 1e6);
    return events == n ? 0 : 1;
}

int mixed(std::uint16_t port, int streams, int seconds, int pid) {
    long base = pid ? bench::rss_kib(pid) : 0;
    // One list for each stream, made before the threads start. A thread appends only to its own
    // list and the lists are read after the joins, so no lock is needed.
    std::vector<std::vector<std::int64_t>> arrivals{size_t(streams)};
    std::vector<std::thread> threads;
    for (int s = 0; s < streams; ++s)
        threads.emplace_back([&, s] {
            Conn c(port);
            c.send(c.request("GET", "/long?s=" + std::to_string(seconds)));
            bool chunked;
            size_t length;
            if (!c.head(chunked, length)) return;
            while (c.chunk()) arrivals[size_t(s)].push_back(now_ns());
        });
    std::atomic<bool> stop{false};
    std::atomic<long> shorts{0};
    std::vector<std::thread> loaders;
    for (int i = 0; i < 4; ++i)
        loaders.emplace_back([&] {
            Conn c(port);
            while (!stop && c.send(c.request("POST", "/small", kSmallBody)) && c.response()) ++shorts;
        });
    // Half of the run, as seconds * 500 ms: 10 seconds give a reading after 5, while the streams
    // are meant to be open.
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500));
    long mid = pid ? bench::rss_kib(pid) : 0;
    // The streams are joined before stop is set, so the short requests keep loading the server
    // until the last stream ends.
    for (auto& t : threads) t.join();
    stop = true;
    for (auto& t : loaders) t.join();
    size_t fewest = SIZE_MAX;
    double worst_gap_ms = 0;
    for (auto& a : arrivals) {
        // A stream that never got its head has an empty list and brings this down to 0.
        fewest = std::min(fewest, a.size());
        for (size_t i = 1; i < a.size(); ++i) worst_gap_ms = std::max(worst_gap_ms, double(a[i] - a[i - 1]) / 1e6);
    }
    std::printf("streams=%d fewest_events=%zu expected=%d worst_gap_ms=%.1f short_requests=%ld rss_base_kib=%ld "
                "rss_mid_kib=%ld per_stream_kib=%.1f\n",
                streams, fewest, seconds, worst_gap_ms, shorts.load(), base, mid,
                double(mid - base) / double(streams));
    return 0;
}

int idle(std::uint16_t port, int n, int pid) {
    long before = bench::rss_kib(pid);
    // Held by pointer because Conn closes its descriptor when destroyed: a growing vector of plain
    // Conn would copy them and close descriptors still in use. They all stay open until the
    // function returns, past the second reading.
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < n; ++i) conns.push_back(std::make_unique<Conn>(port));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = bench::rss_kib(pid);
    std::printf("idle=%d rss_before_kib=%ld rss_after_kib=%ld per_connection_kib=%.2f\n", n, before, after,
                double(after - before) / double(n));
    return 0;
}

int slow(std::uint16_t port, int mb, int seconds, int pid) {
    long before = bench::rss_kib(pid), worst = before;
    Conn c(port);
    c.send(c.request("GET", "/big?mb=" + std::to_string(mb)));
    // The socket's own buffer is kept small, so that the reader, not the kernel, sets the pace.
    int small = 16 * 1024;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // At most 1 KiB is read each second, so 10 seconds take no more than 10 KiB however large the
    // answer is. recv goes round Conn's buffer here, so the head's bytes are counted as well.
    size_t got = 0;
    for (int s = 0; s < seconds; ++s) {
        char tmp[1024];
        ssize_t n = ::recv(c.fd(), tmp, sizeof tmp, 0);
        if (n > 0) got += size_t(n);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        worst = std::max(worst, bench::rss_kib(pid));
    }
    std::printf("slow_reader_seconds=%d read_bytes=%zu rss_before_kib=%ld rss_worst_kib=%ld growth_kib=%ld\n", seconds,
                got, before, worst, worst - before);
    return 0;
}

int churn(std::uint16_t port, int n, int pid) {
    long before = bench::open_fds(pid);
    for (int i = 0; i < n; ++i) {
        Conn c(port);
        // Even turns complete a request, odd ones close right after connecting; 1000 turns give
        // 500 of each. Conn's destructor closes the socket at the end of the turn.
        if (i % 2 == 0) {
            c.send(c.request("POST", "/small", kSmallBody));
            c.response();
        }
    }
    // Polls for up to 50 * 100 ms, five seconds, and stops early once the count is back at the
    // starting one or below.
    long after = before;
    for (int i = 0; i < 50; ++i) {  // closing takes the proxy a moment
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = bench::open_fds(pid);
        if (after <= before) break;
    }
    std::printf("churn=%d fds_before=%ld fds_after=%ld\n", n, before, after);
    return after <= before ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_client latency|sse|mixed|idle|slow|churn PORT ...\n");
        return 2;
    }
    std::string mode = argv[1];
    auto port = std::uint16_t(std::atoi(argv[2]));
    // A left-out argument takes the fallback. Indexes are those of argv, so 3 is the first one
    // after PORT.
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    if (mode == "latency") return latency(port, arg(3, 2000));
    if (mode == "sse") return sse(port, arg(3, 100), arg(4, 20));
    if (mode == "mixed") return mixed(port, arg(3, 100), arg(4, 10), arg(5, 0));
    if (mode == "idle") return idle(port, arg(3, 1000), arg(4, 0));
    if (mode == "slow") return slow(port, arg(3, 100), arg(4, 10), arg(5, 0));
    if (mode == "churn") return churn(port, arg(3, 1000), arg(4, 0));
    return 2;
}
