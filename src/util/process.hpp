#pragma once
#include <cstddef>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace velnor::util::process {

// An owned file descriptor, closed when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void close();

  private:
    int fd_ = -1;
};

// Each standard stream of a child is either the null device or a pipe to this process.
enum class Stdio { Null, Pipe };

struct Command {
    // A path with a "/" is run as given; a bare name is looked up in this process's PATH.
    std::string program;
    std::vector<std::string> args;  // after argv[0], which is `program`
    // The child's whole environment; unset means this process's own.
    std::optional<std::map<std::string, std::string>> env;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
    // Where the child starts; unset means this process's working directory.
    std::optional<std::filesystem::path> cwd = std::nullopt;
};

// How a child ended: exactly one of the two is set.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool success() const { return code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

// A started child process. Dropping one that has not been waited for kills and reaps it,
// so no child outlives its owner as a zombie or a stray.
class Child {
  public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // The parent's ends of the pipes asked for; invalid when not piped or already taken.
    Fd stdin_pipe;
    Fd stdout_pipe;
    Fd stderr_pipe;

    // The status once the child has ended, nothing while it still runs.
    std::expected<std::optional<ExitStatus>, error::Error> try_wait();
    std::expected<ExitStatus, error::Error> wait();
    // SIGKILL; a child already reaped is left alone (its pid may belong to another process).
    std::expected<void, error::Error> kill();

  private:
    friend std::expected<Child, error::Error> spawn(const Command& command);
    explicit Child(pid_t pid) : pid_(pid) {}

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
};

// Starts the program directly, no shell in between. The error is an Io error on the program
// whose source is the operating system's text.
std::expected<Child, error::Error> spawn(const Command& command);

// Marks every descriptor of this process but the standard three close-on-exec, for a library
// that opens its own inheritable (libcurl 7.88's wake-up socket pairs).
void mark_close_on_exec();

// The processes `parent` started whose name (the kernel's, cut to 15 bytes) begins with `prefix`
// and that still run: one that has ended is left out even while its parent has not yet reaped it.
std::vector<pid_t> children_named(pid_t parent, std::string_view prefix);

// A snapshot of this process's environment, for building a child's.
std::map<std::string, std::string> current_env();

// The most of a child's output that is kept: far above what the programs run here print.
inline constexpr std::size_t kOutputLimit = std::size_t(16) << 20;

// Reads the descriptor to its end; more than `limit` bytes is an error, and the rest goes unread.
std::expected<std::string, error::Error> read_to_end(const Fd& fd, std::size_t limit = kOutputLimit);

}  // namespace velnor::util::process
