// The benchmark's fake gateway: small fixed replies and streams of known timing, one thread per
// connection. Routes: POST /small (1 KiB reply), GET /sse?n=N&gap=MS&first=MS (N timestamped events
// MS apart, the first after its own wait), GET /big?mb=M (M MiB as fast as the reader takes them), GET /long?s=S (one event a
// second for S seconds). Usage: bench_upstream PORT
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common.hpp"

namespace {

// The text "name=" is searched for in the whole target and the number read right after it: in
// "/sse?n=5&gap=20", "gap" gives 20 and "n" gives 5, since `atol` stops at the '&'. The fallback
// is used only when the name is absent; a name with no number after it gives 0.
long param(const std::string& target, const char* name, long fallback) {
    auto pos = target.find(std::string(name) + "=");
    if (pos == std::string::npos) return fallback;
    return std::atol(target.c_str() + pos + std::strlen(name) + 1);
}

// One HTTP chunk: the size in hex, a line end, the data, a line end, so a 65536-byte block is
// headed "10000". `data` must not be empty, because a chunk of size zero ends the body.
bool chunk(int fd, std::string_view data) {
    char head[32];
    int n = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
    std::string out(head, size_t(n));
    out += data;
    out += "\r\n";
    return bench::send_all(fd, out);
}

// The time is taken while the event is built, so the caller has to finish its wait first. The
// blank line at the end closes the event for the reader.
std::string event(long i) {
    std::string e = "data: {\"i\":" + std::to_string(i) + ",\"t\":" + std::to_string(bench::now_ns()) + ",\"pad\":\"";
    e.append(160, 'x');
    return e + "\"}\n\n";
}

// Owns `fd` and closes it on every return. Requests on one connection are answered in turn, and
// `buf` carries bytes read past one request over to the next.
void serve(int fd) {
    static const std::string small_reply = [] {
        std::string body(1024, 'r');
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1024\r\n\r\n" + body;
    }();
    static const std::string stream_head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string buf;
    char tmp[65536];
    for (;;) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) { ::close(fd); return; }
            buf.append(tmp, size_t(n));
        }
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        size_t length = 0;
        // Both spellings are 15 characters long, and `strtoul` skips the space before the number.
        // Without the header the length stays 0.
        for (const char* name : {"Content-Length:", "content-length:"})
            if (auto p = head.find(name); p != std::string::npos) length = std::strtoul(head.c_str() + p + 15, nullptr, 10);
        while (buf.size() < length) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) { ::close(fd); return; }
            buf.append(tmp, size_t(n));
        }
        // The body is not used, but it must be read and dropped so that the next request starts at
        // the front of `buf`.
        buf.erase(0, length);
        // "POST /small HTTP/1.1" becomes "/small HTTP/1.1" here and "/small" on the next line.
        std::string target = head.substr(head.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        bool ok = true;
        if (target.starts_with("/small")) {
            ok = bench::send_all(fd, small_reply);
        } else if (target.starts_with("/sse") || target.starts_with("/long")) {
            bool is_long = target.starts_with("/long");
            long n = is_long ? param(target, "s", 10) : param(target, "n", 100);
            long gap = is_long ? 1000 : param(target, "gap", 10);
            long first = param(target, "first", 0);
            ok = bench::send_all(fd, stream_head);
            for (long i = 0; ok && i < n; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(i ? gap : first));
                ok = chunk(fd, event(i));
            }
            // The zero-size chunk marks the end of the reply, so the same connection can carry
            // another request.
            ok = ok && bench::send_all(fd, "0\r\n\r\n");
        } else if (target.starts_with("/big")) {
            // mb=1 gives 1048576 bytes, which is exactly 16 blocks of 65536.
            long total = param(target, "mb", 100) << 20;
            std::string block(64 * 1024, 'b');
            ok = bench::send_all(fd, stream_head);
            for (long sent = 0; ok && sent < total; sent += long(block.size())) ok = chunk(fd, block);
            ok = ok && bench::send_all(fd, "0\r\n\r\n");
        } else {
            ok = bench::send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        }
        if (!ok) { ::close(fd); return; }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(std::atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1024) != 0) {
        std::perror("bench_upstream");
        return 1;
    }
    // Printed only once the socket listens, and flushed because output to a pipe is buffered:
    // whoever reads the line can connect at once.
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, fd).detach();
    }
}
