#include "lib/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "error.hpp"
#include "state.hpp"
#include "util/log.hpp"

namespace velnor::lib::instance_lock {
namespace {

using namespace std::chrono_literals;

// How often a waiting instance tries again; flock(2) has no time-out of its own.
constexpr auto kRetryEvery = 25ms;

std::mutex held_mutex;
int held_fd = -1;

}  // namespace

std::expected<void, std::string> claim(std::chrono::milliseconds wait) {
    {
        std::lock_guard guard(held_mutex);
        if (held_fd >= 0) return {};
    }
    auto paths = state::AppPaths::resolve();
    if (!paths) return {};
    const std::filesystem::path file = paths->data_dir / kFileName;

    std::error_code ec;
    std::filesystem::create_directories(paths->data_dir, ec);
    // Close-on-exec: a child (the model probe, the installer) must never keep the claim alive.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        util::log::line("instance lock: " + error::io_errno(file).display() + "; running without it");
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            util::log::line("instance lock: io error on " + error::path_text(file) + ": " + error::os_error_text(err) +
                            "; running without it");
            ::close(fd);
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return std::unexpected("velnor: another instance is already running with the data directory " +
                                   error::path_text(paths->data_dir) + "; this one exits without touching anything");
        }
        std::this_thread::sleep_for(kRetryEvery);
    }
    std::lock_guard guard(held_mutex);
    held_fd = fd;
    return {};
}

void release() {
    std::lock_guard guard(held_mutex);
    if (held_fd < 0) return;
    ::close(held_fd);  // closing the only descriptor of the open file drops the lock
    held_fd = -1;
}

}  // namespace velnor::lib::instance_lock
