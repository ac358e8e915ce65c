/*
 * Starts programs with posix_spawn and hands each back as a Child that owns the pid and this
 * side's pipe ends. spawn() collects the stream wiring, signal settings, arguments and environment
 * first, then starts the program in one call. Afterwards try_wait(), wait(), kill() and the
 * destructor share `status_`: once it is set the child has been reaped, and its pid is not used
 * for a system call again. The remaining functions read /proc, copy the environment and drain a
 * pipe.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace velnor::util::process {

namespace {

// Exit code 3 gives {3, none} and death by SIGKILL gives {none, 9}. A raw status of neither kind
// becomes signal 0, which keeps one of the two fields set.
ExitStatus decode(int raw) {
    if (WIFEXITED(raw)) return {WEXITSTATUS(raw), std::nullopt};
    return {std::nullopt, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

error::Error child_error(pid_t pid, int errnum) {
    return error::Error::io("process " + std::to_string(pid), error::os_error_text(errnum));
}

// Frees the spawn attributes and file actions on every path out of spawn().
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Wires one standard stream; for a pipe, `parent_end` receives this side.
int wire(SpawnSetup& setup, Stdio how, int target, Fd& child_end, Fd& parent_end) {
    if (how == Stdio::Null) {
        int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", flags, 0);
    }
    int fds[2];
    // Close-on-exec, so children started by other threads never inherit these ends.
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    // Both ends are owned from here on, so a failed return still closes them.
    Fd read_end(fds[0]), write_end(fds[1]);
    if (target == STDIN_FILENO) {
        child_end = std::move(read_end);
        parent_end = std::move(write_end);
    } else {
        child_end = std::move(write_end);
        parent_end = std::move(read_end);
    }
    // The duplicate made in the child does not carry close-on-exec and survives exec, unlike the
    // original. `child_end` must stay open until the spawn call has run this action.
    return posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, or it would leak when overwritten.
        close();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::close() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 stored, a second close() does nothing and cannot hit a descriptor number reused
    // elsewhere.
    fd_ = -1;
}

Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(other.pid_),
      status_(other.status_) {
    // Without this, the moved-from object's destructor would kill the child that now belongs to
    // this one.
    other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Child old(std::move(*this));  // the child held until now is reaped as `old` goes
        stdin_pipe = std::move(other.stdin_pipe);
        stdout_pipe = std::move(other.stdout_pipe);
        stderr_pipe = std::move(other.stderr_pipe);
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

Child::~Child() {
    stdin_pipe.close();
    stdout_pipe.close();
    stderr_pipe.close();
    // Signalling comes before waiting, because the waitpid below blocks until the child is gone. A
    // moved-from Child has pid -1 and skips both.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int raw;
        while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
    }
}

std::expected<std::optional<ExitStatus>, error::Error> Child::try_wait() {
    // A child can be reaped only once; another waitpid on it would fail, so later calls answer
    // from the stored status.
    if (status_) return status_;
    int raw = 0;
    pid_t got;
    do got = waitpid(pid_, &raw, WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(child_error(pid_, errno));
    // With WNOHANG, 0 means the child has not changed state yet.
    if (got == 0) return std::optional<ExitStatus>{};
    status_ = decode(raw);
    return status_;
}

// The pipes stay open while this blocks: a child reading its input to the end finishes only after
// `stdin_pipe` is closed, and one that fills an unread output pipe stalls.
std::expected<ExitStatus, error::Error> Child::wait() {
    if (status_) return *status_;
    int raw = 0;
    pid_t got;
    do got = waitpid(pid_, &raw, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(child_error(pid_, errno));
    status_ = decode(raw);
    return *status_;
}

std::expected<void, error::Error> Child::kill() {
    if (status_) return {};
    // ESRCH counts as success, as there is nothing left to kill. The child is not reaped here, so
    // `status_` stays unset until a wait or the destructor collects it.
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(child_error(pid_, errno));
    return {};
}

std::expected<Child, error::Error> spawn(const Command& command) {
    // The posix_spawn family returns its error number instead of setting errno, so the number is
    // passed in.
    auto fail = [&](int errnum) {
        return std::unexpected(error::Error::io(command.program, error::os_error_text(errnum)));
    };

    SpawnSetup setup;
    // The child starts with default signal handling and nothing blocked, whatever this
    // process has set up for itself (an ignored SIGPIPE would otherwise be inherited).
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Exec itself resets signals that have a handler, but ignored ones stay ignored; SIGPIPE is
    // the one put back explicitly.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    // The two sets above take effect only with these flags.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The child's ends live until this function returns, past the spawn call that duplicates them.
    // Their closing then matters too: while this process held a write end of an output pipe,
    // reading that pipe would never reach its end.
    Fd child_in, child_out, child_err, parent_in, parent_out, parent_err;
    // File actions run in the child in the order they are added, so the streams must be wired
    // before the action that closes everything from descriptor 3 up, which includes the original
    // pipe ends.
    if (int rc = wire(setup, command.in, STDIN_FILENO, child_in, parent_in)) return fail(rc);
    if (int rc = wire(setup, command.out, STDOUT_FILENO, child_out, parent_out)) return fail(rc);
    if (int rc = wire(setup, command.err, STDERR_FILENO, child_err, parent_err)) return fail(rc);

    // Nothing but the three standard streams goes to the child, whatever a library left
    // inheritable.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1)) return fail(rc);

    // The directory changes before exec, so a relative program path with a "/" is resolved from
    // `cwd`.
    if (command.cwd) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str()))
            return fail(rc);
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_lines;
    std::vector<char*> envp;
    char** env = environ;
    if (command.env) {
        for (const auto& [name, value] : *command.env) env_lines.push_back(name + "=" + value);
        // Pointers are taken only once `env_lines` is complete, since growing the vector moves its
        // strings and would leave earlier pointers dangling. An empty map yields just the null
        // terminator, an empty environment.
        for (std::string& line : env_lines) envp.push_back(line.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    bool search = command.program.find('/') == std::string::npos;
    int rc = search
                 ? posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
                 : posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
    if (rc != 0) return fail(rc);

    // From here the Child owns the process, so dropping it on any path ends and reaps it.
    Child child(pid);
    child.stdin_pipe = std::move(parent_in);
    child.stdout_pipe = std::move(parent_out);
    child.stderr_pipe = std::move(parent_err);
    return child;
}

// Only descriptors open at the time of the call are marked; ones opened later need another call.
void mark_close_on_exec() {
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
}

std::vector<pid_t> children_named(pid_t parent, std::string_view prefix) {
    std::vector<pid_t> out;
    // If /proc cannot be opened, the loop sees an empty range and the result is empty.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // "PID (COMM) STATE PPID ...": the name may hold spaces and parentheses, the last ")" ends it.
        // A process may end while it is read: its file then reads as empty.
        std::string stat(512, '\0');
        const Fd file(::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
        const ssize_t n = file.valid() ? ::read(file.get(), stat.data(), stat.size()) : -1;
        stat.resize(n > 0 ? std::size_t(n) : 0);
        // In "12 (a) b) S 7" the brackets are at 3 and 8, so the name is "a) b", the state is at
        // 10 (close + 2) and the parent's pid starts at 12 (close + 4).
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        const std::string_view comm = std::string_view(stat).substr(open + 1, close - open - 1);
        // Ended and not yet reaped ("Z", or "X" on its way out): nothing of it runs any more.
        const char state = stat[close + 2];
        if (state == 'Z' || state == 'X') continue;
        // atoi stops at the space after the parent's pid, so the later fields do not matter.
        if (comm.starts_with(prefix) && std::atoi(stat.c_str() + close + 4) == parent) out.push_back(std::stoi(pid));
    }
    return out;
}

std::map<std::string, std::string> current_env() {
    std::map<std::string, std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view line(*entry);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The split is at the first "=", so "A=b=c" gives "A" and "b=c". For a name that appears
        // twice, emplace keeps the first value.
        out.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return out;
}

std::expected<std::string, error::Error> read_to_end(const Fd& fd, std::size_t limit) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            // Checked before appending, so `out` never exceeds the limit; exactly `limit` bytes
            // still pass. On this or a read error, what was gathered is dropped.
            if (out.size() + static_cast<size_t>(n) > limit)
                return std::unexpected(error::Error::io("fd " + std::to_string(fd.get()),
                                                        "output larger than " + std::to_string(limit >> 20) + " MiB"));
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            // A pipe reports its end only when every write end is closed, so this may come later
            // than the child's exit if a descendant still holds one.
            return out;
        } else if (errno != EINTR) {
            return std::unexpected(
                error::Error::io("fd " + std::to_string(fd.get()), error::os_error_text(errno)));
        }
    }
}

}  // namespace velnor::util::process
