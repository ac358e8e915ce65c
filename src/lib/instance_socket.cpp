/*
 * Opens, serves and calls the Unix socket by which a second launch asks the running instance to
 * surface. The running side calls `listen`, takes connections with `accept_own` and passes the
 * bytes gathered so far to `judge`; the launching side needs only `notify_surface`. Both ends
 * build the path through `address`, so a data directory too long for a socket address fails on
 * either side.
 */
#include "lib/instance_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "error.hpp"

namespace velnor::lib::instance_socket {
namespace {

std::expected<sockaddr_un, std::string> address(const std::filesystem::path& data_dir) {
    const std::string path = (data_dir / kFileName).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL needs room too: with Linux's 108-byte `sun_path`, a path of 107 bytes
    // fits and one of 108 is refused.
    if (path.size() >= sizeof addr.sun_path) {
        return std::unexpected("the socket path " + error::path_text(path) +
                               " is too long for a Unix socket");
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

}  // namespace

std::expected<int, std::string> listen(const std::filesystem::path& data_dir) {
    auto addr = address(data_dir);
    if (!addr) return std::unexpected(addr.error());
    // bind fails on a name that exists, even a dead socket's, so it goes first. When unlink fails
    // but nothing stands in the way, bind decides the outcome.
    if (::unlink(addr->sun_path) != 0 && errno != ENOENT) {
        if (auto in_the_way = obstacle(data_dir)) return std::unexpected(*in_the_way);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("cannot create the socket: " + error::os_error_text(errno));
    // Connections are checked by their peer's user as well; the mode keeps others from the door.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::chmod(addr->sun_path, 0600) != 0 || ::listen(fd, 8) != 0) {
        // The text is made before the close, which could change errno.
        std::string text = error::io_errno(addr->sun_path).display();
        ::close(fd);
        return std::unexpected(text);
    }
    return fd;
}

void close(int listen_fd, const std::filesystem::path& data_dir) {
    // Without a listener the path is left alone.
    if (listen_fd < 0) return;
    ::close(listen_fd);
    if (auto addr = address(data_dir)) ::unlink(addr->sun_path);
}

bool notify_surface(const std::filesystem::path& data_dir) {
    auto addr = address(data_dir);
    if (!addr) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // MSG_NOSIGNAL turns a peer that has hung up into an error instead of SIGPIPE. True means the
    // bytes were sent, not that the popover has appeared.
    bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 &&
                ::send(fd, kSurface.data(), kSurface.size(), MSG_NOSIGNAL) == ssize_t(kSurface.size());
    ::close(fd);
    return sent;
}

std::optional<std::string> obstacle(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kFileName;
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as an obstacle even when it points to
    // a socket.
    if (::lstat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) return std::nullopt;
    return error::path_quoted(path) + (S_ISDIR(st.st_mode) ? " is a directory" : " is a file") +
           ", not a socket; remove it";
}

std::expected<std::optional<int>, int> accept_own(int listen_fd) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

Verdict judge(std::string_view received) {
    if (received == kSurface) return Verdict::Surface;
    // "surf" or nothing yet gives More; "surfing" gives Ignore, and so does anything after the
    // newline.
    if (received.size() < kSurface.size() && kSurface.starts_with(received)) return Verdict::More;
    return Verdict::Ignore;
}

}  // namespace velnor::lib::instance_socket
