#pragma once
// Test support: counts how often a file is replaced in a directory (every write of the system's
// own files is one rename into place), so a test can tell one write from two, or none.
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace velnor::testing {

class ReplaceCounter {
  public:
    ReplaceCounter(const std::filesystem::path& dir, std::string name) : name_(std::move(name)) {
        std::filesystem::create_directories(dir);
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The temporary file's move out too: inotify merges identical events that follow each
        // other unread, so two replaces in a row would otherwise count as one.
        ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~ReplaceCounter() { ::close(fd_); }
    ReplaceCounter(const ReplaceCounter&) = delete;
    ReplaceCounter& operator=(const ReplaceCounter&) = delete;

    // The writes seen so far.
    int count() {
        alignas(inotify_event) char buf[8192];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if ((e->mask & IN_MOVED_TO) && e->len && name_ == e->name) ++count_;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return count_;
    }

  private:
    int fd_ = -1;
    std::string name_;
    int count_ = 0;
};

}  // namespace velnor::testing
