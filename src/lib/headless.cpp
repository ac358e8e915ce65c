#include "lib/headless.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/app.hpp"
#include "lib/dispatch.hpp"
#include "lib/request.hpp"
#include "platform/runtime.hpp"

namespace velnor::lib::headless {
namespace {

using namespace std::chrono_literals;

// How long the end of input waits for the answers of asynchronous commands.
constexpr auto kDrainLimit = 30s;

// The longest request line: far above the largest request (an avatar of 2 MiB, sent as numbers).
// A longer one is refused and its bytes dropped as they come, never held.
constexpr std::size_t kLineLimit = std::size_t(16) << 20;

std::string encode_line(const ordered_json& value) { return request::to_text(value) + "\n"; }

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

// What the answers of every call share with the command thread.
struct Host {
    std::shared_ptr<Writer> writer;
    int wake_fd = -1;  // an eventfd: an exit was asked for, or the last answer went out
    std::atomic<int> outstanding{0};
    std::atomic<bool> exit_requested{false};

    void wake() const {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    }
};

ordered_json answered(ordered_json id, Answer answer) {
    ordered_json j = ordered_json::object();
    j["id"] = std::move(id);
    request::put_answer(j, std::move(answer));
    return j;
}

ordered_json failure(ordered_json id, std::string text) { return answered(std::move(id), std::unexpected(std::move(text))); }

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

void refuse_long_line(const Host& host) {
    host.writer->post(failure(nullptr, "malformed request: a line longer than " + std::to_string(kLineLimit >> 20) +
                                           " MiB"));
}

// One request line: answered now (a synchronous command, or a line that is no request) or
// later from the runtime (an asynchronous command).
void handle_line(const std::shared_ptr<Host>& host, const Shell& shell, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line)) return;
    if (line.size() > kLineLimit) return refuse_long_line(*host);
    auto doc = request::parse(line);
    if (!doc) return host->writer->post(failure(nullptr, "malformed request: " + doc.error()));
    if (!doc->is_object()) return host->writer->post(failure(nullptr, "malformed request: not a JSON object"));

    const ordered_json* id = util::json::find(*doc, "id");
    if (!id || !(id->is_number() || id->is_string())) {
        return host->writer->post(failure(nullptr, "malformed request: `id` must be a number or a string"));
    }
    auto req = request::read(*doc);
    if (!req) return host->writer->post(failure(*id, std::move(req.error())));

    Call call;
    call.name = std::move(req->cmd);
    call.args = std::move(req->args);
    call.window = std::string(kPopoverLabel);
    call.reply = [host, id = *id](Answer answer) {
        host->writer->post(answered(id, std::move(answer)));
        if (--host->outstanding == 0) host->wake();
    };
    std::string name = call.name;
    auto reply = call.reply;
    ++host->outstanding;
    if (!invoke_handler(shell, std::move(call))) reply(std::unexpected(command_not_found(name)));
}

// Threads that libraries start before `run` (WebKit's JavaScript engine starts one as it loads)
// do not block the exit signals; one that catches a signal hands it to the main thread, whose
// signal descriptor then sees it.
pid_t main_thread_id = 0;
extern "C" void hand_to_main_thread(int sig) { ::syscall(SYS_tgkill, ::getpid(), main_thread_id, sig); }

// Takes a pending signal, without waiting.
bool take_signal(int signal_fd) {
    signalfd_siginfo info{};
    return ::read(signal_fd, &info, sizeof info) == ssize_t(sizeof info);
}

void drain(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

// Waits, bounded, for the answers still owed; a signal or an exit request ends the wait.
void await_answers(Host& host, int signal_fd) {
    auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    while (host.outstanding > 0 && !host.exit_requested) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            std::fprintf(stderr, "headless: %d answers still owed after %lld s; exiting without them\n",
                         host.outstanding.load(), static_cast<long long>(kDrainLimit.count()));
            return;
        }
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {host.wake_fd, POLLIN, 0}};
        int n = ::poll(fds, 2, int(left.count()));
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN && take_signal(signal_fd)) return;
        if (fds[1].revents & POLLIN) drain(host.wake_fd);
    }
}

// Events go out through the host's one writer, as {"event":…,"payload":…} lines.
class WriterSink final : public events::Sink {
public:
    explicit WriterSink(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
    void emit(std::string_view event, const ordered_json& payload) noexcept override {
        ordered_json j = ordered_json::object();
        j["event"] = std::string(event);
        j["payload"] = payload;
        writer_->post(j);
    }

private:
    std::shared_ptr<Writer> writer_;
};

}  // namespace

Writer::Writer(int fd) : fd_(fd), thread_([this] { loop(); }) {}

Writer::~Writer() { close(); }

void Writer::post(const ordered_json& value) {
    std::string line = encode_line(value);
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        lines_.push_back(std::move(line));
    }
    ready_.notify_one();
}

void Writer::close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Writer::loop() {
    bool broken = false;  // the reader went away: keep taking lines, write none
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [&] { return closing_ || !lines_.empty(); });
        if (lines_.empty()) return;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        lock.unlock();
        if (!broken) broken = !write_all(fd_, line);
        lock.lock();
    }
}

Shell make_shell(std::shared_ptr<Writer> writer, std::function<void()> on_exit) {
    Shell shell;
    shell.events = std::make_shared<WriterSink>(std::move(writer));
    shell.exit = on_exit;
    shell.request_restart = [on_exit] {
        std::fprintf(stderr, "headless: restart requested; the host exits and is started again by its caller\n");
        on_exit();
    };
    shell.surface_popover = [] {};
    shell.set_window_appearance = [](std::string_view, std::string_view) -> std::expected<void, std::string> {
        return {};
    };
    return shell;
}

int run() {
    // Blocked before any thread exists, so every thread inherits the mask and the signals
    // wait, unhandled, until start-up work is done. Children get their own mask back.
    sigset_t exit_signals;
    sigemptyset(&exit_signals);
    sigaddset(&exit_signals, SIGTERM);
    sigaddset(&exit_signals, SIGINT);
    sigaddset(&exit_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);
    main_thread_id = pid_t(::syscall(SYS_gettid));
    struct sigaction hand_over {};
    hand_over.sa_handler = hand_to_main_thread;
    hand_over.sa_flags = SA_RESTART;
    sigfillset(&hand_over.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &hand_over, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a reader that goes away ends the writer, not the process

    int signal_fd = ::signalfd(-1, &exit_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signal_fd < 0 || wake_fd < 0) {
        std::perror("headless: cannot set up the event descriptors");
        return 1;
    }

    auto host = std::make_shared<Host>();
    host->writer = std::make_shared<Writer>(STDOUT_FILENO);
    host->wake_fd = wake_fd;
    Shell shell = make_shell(host->writer, [weak = std::weak_ptr<Host>(host)] {
        if (auto h = weak.lock()) {
            h->exit_requested = true;
            h->wake();
        }
    });

    start_up(shell);

    std::string pending;
    std::size_t searched = 0;  // `pending` holds no newline before this
    bool dropping = false;     // inside a line too long to keep, until its newline
    bool end_of_input = false;
    bool stop = false;
    while (!stop && !end_of_input) {
        pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("headless: poll");
            break;
        }
        if (fds[1].revents & POLLIN && take_signal(signal_fd)) break;
        if (fds[2].revents & POLLIN) drain(wake_fd);
        if (host->exit_requested) break;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;

        char buf[65536];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            std::perror("headless: reading standard input");
            end_of_input = true;
        } else if (n == 0) {
            end_of_input = true;
        } else if (dropping) {
            const char* nl = static_cast<const char*>(std::memchr(buf, '\n', std::size_t(n)));
            if (nl) {
                dropping = false;
                pending.assign(nl + 1, std::size_t(buf + n - (nl + 1)));
                searched = 0;
            }
        } else {
            pending.append(buf, std::size_t(n));
        }
        // Each line in turn; the exit path waits for the command in progress, then no more.
        std::size_t start = 0;
        for (std::size_t nl; !stop && (nl = pending.find('\n', std::max(start, searched))) != std::string::npos;
             start = nl + 1) {
            handle_line(host, shell, std::string_view(pending).substr(start, nl - start));
            stop = host->exit_requested || take_signal(signal_fd);
        }
        pending.erase(0, start);
        searched = pending.size();
        if (pending.size() > kLineLimit && !stop) {
            refuse_long_line(*host);
            pending.clear();
            searched = 0;
            dropping = true;
        }
        if (end_of_input && !stop) {
            if (!dropping) handle_line(host, shell, pending);  // a last line without its newline
            await_answers(*host, signal_fd);
        }
    }

    exit_path();
    host->writer->close();
    if (host->outstanding > 0) {
        // Late answers would have nowhere to go; the tasks still running are not waited for.
        std::_Exit(0);
    }
    platform::runtime::shutdown();
    return 0;
}

}  // namespace velnor::lib::headless
