// The program itself as the desktop application, on the test display and session bus.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "lib/assets.hpp"
#include "lib/instance_socket.hpp"
#include "support/child.hpp"
#include "support/desktop_session.hpp"
#include "support/desktop_xfce.hpp"
#include "support/file_watch.hpp"
#include "support/machine.hpp"
#include "switch/claude.hpp"
#include "switch/codex.hpp"
#include "util/process.hpp"

namespace velnor::lib {
namespace {

using namespace velnor::testing::desktop;
namespace process = util::process;

const std::string kUserSettings =
    "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://mine.example\"\n  }\n}\n";

// Nothing the program reaches for answers: no request leaves the machine, none waits long.
std::map<std::string, std::string> environment(const testing::InProcessHomes& homes, std::string_view lang) {
    auto env = process::current_env();
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env.erase(name);
    env["LANG"] = std::string(lang);
    env["VELNOR_DATA_DIR"] = homes.data.path().string();
    env["VELNOR_TEST_HOME"] = homes.home.path().string();
    env["VELNOR_REMOTE_URL"] = "http://127.0.0.1:9/clients/velnor.json";
    env["VELNOR_PORTAL_BASE"] = "http://127.0.0.1:9";
    return env;
}

// One run of the program, its standard error kept; killed if the test leaves it running.
class Velnor {
  public:
    explicit Velnor(const testing::InProcessHomes& homes, std::string_view lang = "en_US.UTF-8",
                    std::map<std::string, std::string> extra_env = {}, std::string program = VELNOR_BINARY) {
        process::Command cmd;
        cmd.program = std::move(program);
        cmd.env = environment(homes, lang);
        for (auto& [k, v] : extra_env) (*cmd.env)[k] = v;
        cmd.err = process::Stdio::Pipe;
        auto child = process::spawn(cmd);
        if (!child) throw std::runtime_error(child.error().display());
        child_.emplace(std::move(*child));
        reader_ = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = ::read(child_->stderr_pipe.get(), buf, sizeof buf)) > 0;) {
                std::lock_guard guard(mutex_);
                errors_.append(buf, std::size_t(n));
            }
        });
    }
    ~Velnor() {
        if (!status_) (void)child_->kill();
        reader_.join();
    }
    Velnor(const Velnor&) = delete;
    Velnor& operator=(const Velnor&) = delete;

    pid_t pid() const { return child_->pid(); }
    void signal(int sig) const { ::kill(child_->pid(), sig); }
    std::string errors() const {
        std::lock_guard guard(mutex_);
        return errors_;
    }
    bool running() {
        if (!status_) status_ = child_->try_wait().value_or(std::nullopt);
        return !status_;
    }
    // The exit status, once it has ended (the main loop runs meanwhile).
    std::optional<process::ExitStatus> wait(std::chrono::milliseconds limit = 60s) {
        pump_until([&] { return !running(); }, limit);
        return status_;
    }
    // The popover, once it is in the state asked for; none if it never gets there.
    std::optional<XWindow> popover(bool viewable) {
        std::optional<XWindow> seen;
        bool reached = pump_until([&] {
            seen = find_window(pid(), "Velnor");
            return seen && seen->viewable == viewable;
        });
        return reached ? seen : std::nullopt;
    }

  private:
    std::optional<process::Child> child_;
    std::optional<process::ExitStatus> status_;
    mutable std::mutex mutex_;
    std::string errors_;
    std::thread reader_;
};

// A second launch, run to its end: it hands over to the running one.
testing::ChildOutput launch_again(const testing::InProcessHomes& homes) {
    process::Command again;
    again.program = VELNOR_BINARY;
    again.env = environment(homes, "en_US.UTF-8");
    again.err = process::Stdio::Pipe;
    return testing::run_to_end(again, 30s);
}

// The page has drawn something; written to $VELNOR_SCREENS when that is set.
bool painted(Velnor& app, std::string_view name) {
    auto shoot = [&] {
        auto w = app.popover(true);
        return w ? screenshot(w->x, w->y, w->width, w->height, name) : Owned<GdkPixbuf>();
    };
    bool drawn = pump_until([&] {
        auto shot = shoot();
        return shot && !blank(shot.get());
    });
    pump_for(1500ms);  // the page settles and sizes its window; the saved picture is what a person sees
    auto shot = shoot();
    return drawn && shot && !blank(shot.get());
}

void switch_claude_on(const testing::InProcessHomes& homes) {
    testing::write_file(homes.claude.settings_json(), kUserSettings);
    auto original =
        switching::claude::switch_on(homes.claude, {"sk-claude-test", "https://gw.kestrune.example"});
    ASSERT_TRUE(original.has_value()) << original.error().display();
    state::AppState s;
    s.claude = {true, util::time::now(), "https://gw.kestrune.example", *original};
    homes.save(s);
}

TEST(DesktopProgram, PopoverAtTheDefaultPlaceHidesOnCloseAndFocusLossAndComesBack) {
    testing::InProcessHomes homes;
    Velnor app(homes);
    auto shown = app.popover(true);
    ASSERT_TRUE(shown.has_value()) << app.errors();
    EXPECT_EQ(std::pair(shown->x, shown->y), std::pair(1072, 30));
    EXPECT_EQ(shown->width, 360);
    EXPECT_TRUE(painted(app, "popover-en-light")) << "the page drew nothing";
    const std::string log = app.errors();
    EXPECT_NE(log.find("apply_vibrancy failed: \"apply_vibrancy()\" is only supported on macOS.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("tray: no status-notifier host; launch velnor again to open the popover\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(std::filesystem::exists(homes.data / instance_socket::kFileName));

    request_close(shown->id);
    ASSERT_TRUE(app.popover(false).has_value());
    EXPECT_TRUE(app.running()) << "closing only hides";

    // A second launch hands over and exits; the first surfaces.
    auto second = launch_again(homes);
    ASSERT_TRUE(second.status);
    EXPECT_EQ(second.status->code, 0) << second.err;
    auto back = app.popover(true);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::pair(back->x, back->y), std::pair(1072, 30));

    // Another window takes the focus.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    take_focus(other);
    EXPECT_TRUE(app.popover(false).has_value()) << "focus loss kept the popover";
    gtk_widget_destroy(other);

    app.signal(SIGTERM);
    auto status = app.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << app.errors();
    EXPECT_FALSE(std::filesystem::exists(homes.data / instance_socket::kFileName));
}

// The program of an unpacked package (scripts/check-package names it in VELNOR_PACKAGED_PROGRAM)
// runs from that root alone: its desktop shell is the packaged one, nothing of the build tree.
TEST(DesktopPackage, TheUnpackedProgramOpensItsPopover) {
    const char* program = std::getenv("VELNOR_PACKAGED_PROGRAM");
    if (!program) GTEST_SKIP() << "no unpacked package named";
    const auto module = std::filesystem::canonical(program).parent_path().parent_path() / "lib" / "velnor" /
                        "velnor-desktop.so";
    testing::InProcessHomes homes;
    Velnor app(homes, "en_US.UTF-8", {}, program);
    auto shown = app.popover(true);
    ASSERT_TRUE(shown.has_value()) << app.errors();
    EXPECT_TRUE(painted(app, "packaged-popover")) << "the page drew nothing";
    const std::string maps = testing::read_file("/proc/" + std::to_string(app.pid()) + "/maps");
    EXPECT_NE(maps.find(module.string()), std::string::npos) << maps;
    app.signal(SIGTERM);
    auto status = app.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << app.errors();
}

TEST(DesktopProgram, QuitAndExitSignalsSuspendTheTakeover) {
    struct Case {
        const char* how;
        int signal;  // 0: the tray's Quit
    };
    for (const Case& c : {Case{"Quit", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGHUP", SIGHUP}}) {
        SCOPED_TRACE(c.how);
        std::optional<FakeDesktop> desktop;
        if (!c.signal) desktop.emplace(true, std::nullopt);
        testing::InProcessHomes homes;
        switch_claude_on(homes);
        Velnor app(homes);
        ASSERT_TRUE(app.popover(true).has_value()) << app.errors();
        if (c.signal) {
            app.signal(c.signal);
        } else {
            auto item = desktop->wait_item();
            ASSERT_TRUE(item.has_value());
            auto menu = desktop->menu(*item);
            ASSERT_EQ(menu.size(), 5u);
            EXPECT_EQ(menu[4].label, "Quit");
            desktop->click(*item, menu[4].id);
        }
        auto status = app.wait();
        ASSERT_TRUE(status.has_value()) << app.errors();
        EXPECT_EQ(status->code, 0) << app.errors();
        EXPECT_EQ(testing::read_file(homes.claude.settings_json()), kUserSettings);
        state::AppState after = homes.load();
        EXPECT_FALSE(after.claude.active);
        EXPECT_EQ(after.resume_on_launch, std::vector<std::string>{"claude"});
    }
}

// The Codex CLI switched on, so that the program starts its proxy on 127.0.0.1:18737.
void switch_codex_on(const testing::InProcessHomes& homes) {
    auto original = switching::codex::switch_on(homes.codex, "http://127.0.0.1:18737/v1");
    ASSERT_TRUE(original.has_value()) << original.error().display();
    state::AppState s;
    s.codex = {true, util::time::now(), "http://127.0.0.1:9/v1", *original};
    homes.save(s);
}

// The status line of the proxy's answer to one request; empty when none comes.
std::string ask_proxy() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(18737);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string_view request = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:18737\r\n\r\n";
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[256];
    ssize_t n = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()))
        n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    std::string_view got(buf, n > 0 ? std::size_t(n) : 0);
    return std::string(got.substr(0, got.find('\r')));
}

// The same once the proxy listens.
std::string proxy_answer() {
    std::string line;
    pump_until([&] { return !(line = ask_proxy()).empty(); }, 20s);
    return line;
}

// The sockets a process holds, as "socket:[inode]".
std::set<std::string> sockets_of(pid_t pid) {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:")) found.insert(target);
    }
    return found;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = testing::read_file(entry.path() / "stat");
        if (stat.rfind(')') == std::string::npos) continue;  // gone meanwhile
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent) found.push_back(pid_t(std::stoi(name)));
    }
    return found;
}

// How long a process's main thread, where the door is watched, was running or waiting to run: a
// thread that spins is runnable throughout however busy the machine is, an idle one hardly ever.
std::chrono::nanoseconds runnable(pid_t pid) {
    const std::string id = std::to_string(pid);
    std::istringstream stat(testing::read_file("/proc/" + id + "/task/" + id + "/schedstat"));
    long long running = 0, waiting = 0;
    if (!(stat >> running >> waiting)) throw std::runtime_error("no scheduler figures for process " + id);
    return std::chrono::nanoseconds(running + waiting);
}

// How many descriptors a process holds.
std::size_t descriptors_held(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// The lowest descriptor number a process has free: with its limit there, it can make no new one.
rlim_t lowest_free_descriptor(pid_t pid) {
    std::set<rlim_t> held;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        held.insert(rlim_t(std::stoul(entry.path().filename().string())));
    rlim_t n = 0;
    while (held.contains(n)) ++n;
    return n;
}

// The main thread sleeps in poll: whatever was ready when it last looked has been dealt with.
bool asleep_in_poll(pid_t pid) {
    const std::string call =
        testing::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
    const std::string number = call.substr(0, call.find(' '));
#ifdef SYS_poll
    if (number == std::to_string(SYS_poll)) return true;
#endif
    return number == std::to_string(SYS_ppoll);
}

// WebKit starts its web processes itself, not through our helper: what they must not hold
// the sockets need to refuse themselves, so that Codex is refused, not queued, once the proxy
// has gone.
TEST(DesktopProgram, WebProcessesHoldNoSocketOfTheProgramPort18737) {
    testing::InProcessHomes homes;
    switch_codex_on(homes);
    Velnor app(homes);
    ASSERT_TRUE(app.popover(true).has_value()) << app.errors();
    ASSERT_FALSE(proxy_answer().empty()) << app.errors();
    const auto ours = sockets_of(app.pid());
    ASSERT_FALSE(ours.empty());
    const auto children = children_of(app.pid());
    ASSERT_FALSE(children.empty()) << "no web process";
    for (pid_t child : children) {
        for (const auto& socket : sockets_of(child))
            EXPECT_FALSE(ours.contains(socket)) << "process " << child << " holds " << socket;
    }
    app.signal(SIGTERM);
    ASSERT_TRUE(app.wait().has_value());
}

// A runaway script's connections to the door that never say a word, more than the program
// has descriptors for: the program holds only the few it hears at a time and stays idle, a second
// launch still surfaces the popover, and the proxy still answers.
TEST(DesktopProgram, ADoorFloodedWithSilentConnectionsStillOpensThePopoverPort18737) {
    testing::InProcessHomes homes;
    switch_codex_on(homes);
    Velnor app(homes);
    auto shown = app.popover(true);
    ASSERT_TRUE(shown.has_value()) << app.errors();
    ASSERT_FALSE(proxy_answer().empty()) << app.errors();
    request_close(shown->id);
    ASSERT_TRUE(app.popover(false).has_value());

    // The session's usual limit for the program; room for the flood here.
    rlimit usual{1024, 1024}, own{}, saved{};
    ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, &usual, nullptr), 0);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    own = saved;
    own.rlim_cur = std::max<rlim_t>(saved.rlim_cur, std::min<rlim_t>(saved.rlim_max, 4096));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    sockaddr_un door{};
    door.sun_family = AF_UNIX;
    const std::string path = (homes.data / instance_socket::kFileName).string();
    std::memcpy(door.sun_path, path.c_str(), path.size() + 1);
    const auto before = runnable(app.pid());
    const auto started = std::chrono::steady_clock::now();
    const std::size_t held = descriptors_held(app.pid());
    std::size_t most = held;
    std::vector<int> flood;
    // As fast as the door takes them, for three seconds: a connection refused for a full queue
    // is tried again.
    for (auto until = std::chrono::steady_clock::now() + 3s;
         flood.size() < 1500 && std::chrono::steady_clock::now() < until;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&door), sizeof door) == 0) {
            flood.push_back(fd);
            if (flood.size() % 16 == 0) most = std::max(most, descriptors_held(app.pid()));
        } else {
            ::close(fd);
            std::this_thread::sleep_for(2ms);
        }
    }
    const auto busy = runnable(app.pid()) - before;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(busy, took / 2) << "runnable " << busy / 1ms << " ms of " << took / 1ms << " ms of a flood of "
                              << flood.size();
    // Eight knocks are heard at a time; the rest wait in the socket's queue, which holds none of
    // the program's descriptors.
    most = std::max(most, descriptors_held(app.pid()));
    EXPECT_LE(most, held + 8 + 8) << "the program held " << most << " descriptors, " << held
                                  << " before a flood of " << flood.size();

    auto second = launch_again(homes);
    ASSERT_TRUE(second.status);
    EXPECT_EQ(second.status->code, 0) << second.err;
    EXPECT_TRUE(app.popover(true).has_value()) << app.errors();
    EXPECT_TRUE(proxy_answer().starts_with("HTTP/1.1 ")) << app.errors();
    for (int fd : flood) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    app.signal(SIGTERM);
    auto status = app.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << app.errors();
}

// A knock while the program has no descriptor to spare: the door rests and then takes it, and
// later launches still open the popover.
TEST(DesktopProgram, ADoorThatRanOutOfDescriptorsIsWatchedAgain) {
    testing::InProcessHomes homes;
    Velnor app(homes);
    auto shown = app.popover(true);
    ASSERT_TRUE(shown.has_value()) << app.errors();
    request_close(shown->id);
    ASSERT_TRUE(app.popover(false).has_value());

    // Starved only until the door has tried the knock, so that the rest of the program, idle,
    // never wants a descriptor meanwhile.
    rlimit saved{};
    ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit starved = saved;
    starved.rlim_cur = lowest_free_descriptor(app.pid());
    ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, &starved, nullptr), 0);
    const bool knocked = instance_socket::notify_surface(homes.data.path());
    // The knock woke the program; back asleep with it still waiting, the door has tried it.
    bool tried = false;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !tried && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
        tried = asleep_in_poll(app.pid());
    }
    ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    ASSERT_TRUE(knocked);
    ASSERT_TRUE(tried) << "the program never went back to sleep";

    auto surfaced = app.popover(true);
    ASSERT_TRUE(surfaced.has_value()) << "the knock made while starved was never taken" << app.errors();
    request_close(surfaced->id);
    ASSERT_TRUE(app.popover(false).has_value());
    auto second = launch_again(homes);
    ASSERT_TRUE(second.status);
    EXPECT_EQ(second.status->code, 0) << second.err;
    EXPECT_TRUE(app.popover(true).has_value()) << app.errors();

    app.signal(SIGTERM);
    auto status = app.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << app.errors();
}

// A directory where the door's socket belongs: said at start, and a second launch says at once
// what to remove instead of waiting for an instance that cannot hear it.
TEST(DesktopProgram, APathPlantedWhereTheDoorGoesIsNamedToTheUser) {
    testing::InProcessHomes homes;
    const auto planted = homes.data / instance_socket::kFileName;
    std::filesystem::create_directories(planted);
    Velnor app(homes);
    ASSERT_TRUE(app.popover(true).has_value()) << app.errors();
    const std::string what = error::path_quoted(planted) + " is a directory, not a socket; remove it";
    EXPECT_NE(app.errors().find("instance socket: " + what + "; a second launch cannot open the popover\n"),
              std::string::npos)
        << app.errors();

    // A launch that waited for the lock would end with the lock's own error, never this text; no
    // clock here, which a busy machine would stretch past any bound.
    auto second = launch_again(homes);
    ASSERT_TRUE(second.status);
    EXPECT_EQ(second.status->code, 1);
    EXPECT_TRUE(
        second.err.ends_with("\nvelnor: Velnor is already running, but this launch cannot reach it: " + what +
                             ", then quit Velnor from its tray menu and start it again\n"))
        << second.err;
    EXPECT_TRUE(app.running());

    app.signal(SIGTERM);
    ASSERT_TRUE(app.wait().has_value());
}

// When the process started, in clock ticks since boot: an image started again by exec keeps it.
std::string started(pid_t pid) {
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    return field;
}

std::size_t count(std::string_view text, std::string_view line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// The environment that preloads the probe (tests/support/desktop_restart_probe.cpp), with `probe`'s
// settings for it.
std::map<std::string, std::string> with_probe(std::map<std::string, std::string> probe) {
    const std::string asan = process::current_env()["ASAN_OPTIONS"];
    probe["LD_PRELOAD"] = VELNOR_RESTART_PROBE;
    // The probe comes before the sanitizer's runtime in the list of libraries.
    probe["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    return probe;
}

// The page asks for a restart (a preloaded probe makes the first page ask, as after an update):
// the same process runs the program's file again, the tools suspended on the way out and
// resumed on the way in.
TEST(DesktopProgram, ARestartRunsTheProgramAgainInTheSameProcess) {
    testing::InProcessHomes homes;
    switch_claude_on(homes);
    testing::write_file(homes.data / "secret-claude", "sk-claude-test");  // what a switch-on on launch needs
    testing::ReplaceCounter settings_writes(homes.claude.dir, "settings.json");
    const auto mark = homes.home / "restart-asked";
    Velnor app(homes, "en_US.UTF-8", with_probe({{"VELNOR_PROBE_RESTART_MARK", mark.string()}}));
    const std::string first_start = started(app.pid());
    const std::string vibrancy = "apply_vibrancy failed";
    // Two starts of the whole program, pages and all: on a busy machine that alone can take a minute.
    EXPECT_TRUE(pump_until([&] { return count(app.errors(), vibrancy) == 2 || !app.running(); }, 180s))
        << app.errors();
    ASSERT_TRUE(app.running()) << app.errors();
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the page never asked";
    EXPECT_EQ(count(app.errors(), vibrancy), 2u) << app.errors();
    EXPECT_EQ(started(app.pid()), first_start) << "not the same process";
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe"),
              std::filesystem::canonical(VELNOR_BINARY));
    auto shown = app.popover(true);
    ASSERT_TRUE(shown.has_value()) << app.errors();

    // Off on the way out, the user's own settings back; on again on the way in.
    EXPECT_EQ(settings_writes.count(), 2);
    EXPECT_NE(testing::read_file(homes.claude.settings_json()).find("sk-claude-test"), std::string::npos);
    state::AppState after = homes.load();
    EXPECT_TRUE(after.claude.active) << app.errors();
    EXPECT_TRUE(after.resume_on_launch.empty());

    // The program started again has its own door for a second launch.
    request_close(shown->id);
    ASSERT_TRUE(app.popover(false).has_value());
    auto second = launch_again(homes);
    ASSERT_TRUE(second.status);
    EXPECT_EQ(second.status->code, 0) << second.err;
    EXPECT_TRUE(app.popover(true).has_value()) << app.errors();

    app.signal(SIGTERM);
    auto status = app.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << app.errors();
}

// What the page stores just before the program ends, or starts itself again, is what it finds
// when it comes back: the web engine writes it on its own time.
TEST(DesktopProgram, WhatThePageStoredLastOutlivesAQuitAnExitSignalAndARestart) {
    testing::InProcessHomes homes;
    const auto report = homes.home / "storage";
    auto reported = [&] { return std::filesystem::exists(report) ? testing::read_file(report) : std::string(); };
    struct Case {
        std::string what;
        std::map<std::string, std::string> env;
        bool tray_quit;        // ended by the tray's Quit, else by SIGTERM
        std::string expected;  // the whole report once this run has stored and come back
    };
    const Case cases[] = {
        {"stored, then the tray's Quit", {{"VELNOR_PROBE_THEME", "dark"}}, true, "none\nset dark\n"},
        {"stored, then an exit signal", {{"VELNOR_PROBE_THEME", "light"}}, false, "none\nset dark\ndark\nset light\n"},
        {"stored, then a restart",
         {{"VELNOR_PROBE_THEME", "dark"}, {"VELNOR_PROBE_RESTART_MARK", (homes.home / "restart-asked").string()}},
         false, "none\nset dark\ndark\nset light\nlight\nset dark\ndark\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<FakeDesktop> desktop;
        if (c.tray_quit) desktop.emplace(true, std::nullopt);
        std::map<std::string, std::string> env = c.env;
        env["VELNOR_PROBE_STORAGE"] = report.string();
        Velnor app(homes, "en_US.UTF-8", with_probe(env));
        // A start of the whole program, twice for the restart: on a busy machine that can take a minute.
        EXPECT_TRUE(pump_until([&] { return reported() == c.expected || !app.running(); }, 180s))
            << reported() << app.errors();
        if (c.tray_quit) {
            auto item = desktop->wait_item();
            ASSERT_TRUE(item.has_value()) << app.errors();
            auto menu = desktop->menu(*item);
            ASSERT_EQ(menu.size(), 5u);
            desktop->click(*item, menu[4].id);
        } else {
            app.signal(SIGTERM);
        }
        auto status = app.wait();
        ASSERT_TRUE(status.has_value()) << app.errors();
        EXPECT_EQ(status->code, 0) << app.errors();
        ASSERT_EQ(reported(), c.expected) << app.errors();
    }
}

TEST(DesktopProgram, TheTrayInEitherLanguageAndItsToggleShowsThePopover) {
    struct Case {
        const char* lang;
        std::uint32_t scheme;  // the desktop's colour scheme: 1 dark, 2 light
        bool svg;              // whether images of SVG can be decoded here
        const char* title;
        std::vector<std::string> labels;
        const char* screen;
    };
    const std::vector<std::string> english = {"Open Velnor", "Toggle Codex", "Toggle Claude Code", "",
                                              "Quit"};
    const Case cases[] = {
        {"en_US.UTF-8", 2, true, "Velnor", english, "popover-en-light-tray"},
        {"zh_CN.UTF-8",
         1,
         true,
         "小岑沐",
         {"打开 Velnor", "切换 Codex", "切换 Claude Code", "", "退出"},
         "popover-zh-dark"},
        {"en_US.UTF-8", 2, false, "Velnor", english, "popover-en-light-no-svg"},
    };
    FakeDesktop desktop(true, 2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lang) + (c.svg ? "" : " without SVG"));
        desktop.set_color_scheme(c.scheme);
        testing::InProcessHomes homes;
        // No image loader modules at all: PNG, built into the library, is all that is left.
        testing::write_file(homes.home / "no-loaders.cache", "");
        std::map<std::string, std::string> env;
        if (!c.svg) env["GDK_PIXBUF_MODULE_FILE"] = (homes.home / "no-loaders.cache").string();
        // The other picture, as an earlier run on this system left it: a panel would take it first.
        const std::string svg = "velnor-tray-symbolic.svg", png = "velnor-tray-symbolic.symbolic.png";
        testing::write_file(homes.data / "icons" / (c.svg ? png : svg), "an earlier run's");
        const std::size_t before = desktop.items();
        Velnor app(homes, c.lang, env);
        auto shown = app.popover(true);
        ASSERT_TRUE(shown.has_value()) << app.errors();
        EXPECT_TRUE(painted(app, c.screen));
        auto item = desktop.wait_item(before);
        ASSERT_TRUE(item.has_value()) << app.errors();
        EXPECT_EQ(desktop.item_text(*item, "Title"), c.title);
        EXPECT_EQ(desktop.item_text(*item, "IconAccessibleDesc"), c.title);
        auto menu = desktop.menu(*item);
        std::vector<std::string> labels;
        for (const auto& entry : menu) labels.push_back(entry.label);
        EXPECT_EQ(labels, c.labels);
        // The figure-eight, as SVG or as GTK's symbolic PNG of it: the icon directory's one picture.
        auto icon = desktop.item_text(*item, "IconName");
        auto theme_path = desktop.item_text(*item, "IconThemePath");
        ASSERT_TRUE(icon && theme_path);
        EXPECT_EQ(*icon, "velnor-tray-symbolic");
        std::set<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(*theme_path))
            files.insert(entry.path().filename().string());
        const std::string picture = c.svg ? svg : png;
        EXPECT_EQ(files, std::set<std::string>{picture});
        EXPECT_EQ(testing::read_file(std::filesystem::path(*theme_path) / picture),
                  c.svg ? assets::tray_icon_svg() : assets::tray_icon_symbolic_png());

        // Hidden, then toggled: shown where it was (the in-process checks move it first).
        request_close(shown->id);
        ASSERT_TRUE(app.popover(false).has_value());
        desktop.click(*item, menu[1].id);
        auto toggled = app.popover(true);
        ASSERT_TRUE(toggled.has_value()) << app.errors();
        EXPECT_EQ(std::pair(toggled->x, toggled->y), std::pair(shown->x, shown->y));
        EXPECT_EQ(app.errors().find("no status-notifier host"), std::string::npos) << app.errors();

        app.signal(SIGTERM);
        auto status = app.wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 0);
    }
}

// --- on a real desktop: Xfce's window manager and panel ---------------------------------------

// The program's item as the panel's watcher holds it: the latest one registered.
std::optional<FakeDesktop::Item> panel_item(XfceDesktop& desktop) {
    std::optional<FakeDesktop::Item> item;
    pump_until(
        [&] {
            auto names = desktop.items();
            if (names.empty()) return false;
            const std::string& name = names.back();
            const auto slash = name.find('/');
            item = FakeDesktop::Item{name.substr(0, slash), name.substr(slash)};
            return true;
        },
        30s);
    return item;
}

Point at(const XWindow& w) {
    return {w.x, w.y};
}

// Where a click on the icon at `icon` puts the popover: its right edge 12 px right of the click
// and its top 18 px below, under a box of a panel icon's size around the point.
Point under(Point icon) {
    return {icon.x + 12 - 360, icon.y + 12 + 6};
}

// Once the page has sized the popover for its main view, every row of it is drawn and the main
// view is what it shows (in time); the last picture is saved as `name`.
::testing::AssertionResult painted_whole(Velnor& app, std::string_view name) {
    std::optional<XWindow> w;
    bool sized = pump_until([&] {
        w = app.popover(true);
        return w && w->height != 760 && w->height != 220;
    });
    if (!sized) return ::testing::AssertionFailure() << "the page never sized the popover";
    int black = -1;
    bool footer = false;
    pump_until(
        [&] {
            w = app.popover(true);
            Owned<GdkPixbuf> shot = w ? screenshot(w->x, w->y, w->width, w->height, name) : Owned<GdkPixbuf>();
            black = shot ? black_rows(shot.get()) : -1;
            // The main view reaches the window's foot (its footer); the loading view leaves it bare.
            footer = shot && !blank(Owned<GdkPixbuf>(gdk_pixbuf_new_subpixbuf(shot.get(), 0, w->height - 60,
                                                                              w->width, 60))
                                        .get());
            return black == 0 && footer;
        },
        30s);
    if (black == 0 && footer) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << black << " black rows of " << (w ? w->height : 0)
                                         << (footer ? "" : "; the window's foot is bare (an old frame)");
}

// Pixels that differ between two pictures of one size.
int changed(GdkPixbuf* a, GdkPixbuf* b) {
    int n = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(a); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(a); ++x) n += pixel(a, x, y) != pixel(b, x, y);
    }
    return n;
}

TEST(DesktopOnAPanel, TheIconsClicksPlaceThePopoverAndItKeepsItsPlaceAndTheKeyboard) {
    XfceDesktop desktop;
    ASSERT_TRUE(desktop.ready()) << "the panel's tray never took the watcher's name";
    FakeDesktop caller(false, std::nullopt);  // to read the exported menu
    testing::InProcessHomes homes;
    Velnor app(homes);
    auto shown = app.popover(true);
    ASSERT_TRUE(shown.has_value()) << app.errors();
    EXPECT_EQ(at(*shown), (Point{1072, 30})) << "placed by the window manager";
    EXPECT_TRUE(painted_whole(app, "panel-en-light"));
    auto icon = desktop.icon();
    ASSERT_TRUE(icon.has_value()) << "no icon in the panel";
    auto item = panel_item(desktop);
    ASSERT_TRUE(item.has_value()) << app.errors();
    std::vector<std::string> labels;
    for (const auto& entry : caller.menu(*item)) labels.push_back(entry.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Velnor", "Toggle Codex", "Toggle Claude Code", "", "Quit"}));
    EXPECT_EQ(app.errors().find("no status-notifier host"), std::string::npos) << app.errors();

    // A left click on the icon hides it; a second launch surfaces it at the default place, as no
    // click has put it anywhere yet.
    const std::string x = std::to_string(icon->x), y = std::to_string(icon->y);
    ASSERT_TRUE(xdotool({"mousemove", x, y, "click", "1"}));
    ASSERT_TRUE(app.popover(false).has_value()) << "the click left the popover";
    ASSERT_EQ(launch_again(homes).status->code, 0);
    auto surfaced = app.popover(true);
    ASSERT_TRUE(surfaced.has_value());
    EXPECT_EQ(at(*surfaced), (Point{1072, 30}));

    // Left clicks on the icon: the first hides it (shown), then shown under the icon, then hidden.
    struct Click {
        bool shown;
    };
    for (const Click& c : {Click{false}, Click{true}, Click{false}}) {
        SCOPED_TRACE(c.shown ? "a click that shows" : "a click that hides");
        ASSERT_TRUE(xdotool({"mousemove", x, y, "click", "1"}));
        auto after = app.popover(c.shown);
        ASSERT_TRUE(after.has_value());
        if (c.shown) {
            EXPECT_EQ(at(*after), under(*icon));
        }
    }

    // A right click opens the menu under the icon (the popover is hidden: the screen was bare).
    const int below = XfceDesktop::kPanelHeight;
    Owned<GdkPixbuf> bare = screenshot(icon->x - 250, below, 250, 150, "panel-bare");
    auto menu_up = [&] {
        Owned<GdkPixbuf> now = screenshot(icon->x - 250, below, 250, 150, "panel-menu");
        return changed(bare.get(), now.get()) > 1000;
    };
    ASSERT_TRUE(xdotool({"mousemove", x, y, "click", "3"}));
    EXPECT_TRUE(pump_until(menu_up, 30s)) << "no menu";
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    pump_for(500ms);
    auto still = find_window(app.pid(), "Velnor");
    EXPECT_FALSE(still && still->viewable) << "the menu opened the popover";

    // The menu's toggle, chosen in the panel's menu, shows it where it was last shown; a second
    // launch surfaces it where the last click put it; either way it has the keyboard: Escape
    // hides it.
    auto choose = [&](int entry) {
        ASSERT_TRUE(xdotool({"mousemove", x, y, "click", "3"}));
        ASSERT_TRUE(pump_until(menu_up, 30s)) << "no menu";  // the keys go to the menu once it is up
        std::vector<std::string> keys = {"key", "--delay", "100"};
        for (int i = 0; i < entry; ++i) keys.push_back("Down");
        keys.push_back("Return");
        ASSERT_TRUE(xdotool(keys));
    };
    struct Show {
        const char* how;
        int entry;  // in the menu, from 1; 0: a second launch
    };
    for (const Show& s : {Show{"Toggle Codex", 2}, Show{"a second launch", 0}}) {
        SCOPED_TRACE(s.how);
        if (s.entry) {
            choose(s.entry);
        } else {
            ASSERT_EQ(launch_again(homes).status->code, 0);
        }
        auto again = app.popover(true);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(at(*again), under(*icon));
        EXPECT_TRUE(painted_whole(app, "panel-shown-again"));
        EXPECT_TRUE(pump_until([&] { return has_focus(*again); }, 30s)) << "shown without the keyboard";
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        EXPECT_TRUE(app.popover(false).has_value()) << "Escape did not hide it";
    }

    // Shown from the menu, a paste reaches the key field without a click into the page.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "sk-pasted-key-0123456789", -1);
    choose(3);
    auto open = app.popover(true);
    ASSERT_TRUE(open.has_value());
    ASSERT_TRUE(painted_whole(app, "panel-before-paste"));
    Owned<GdkPixbuf> before = screenshot(open->x, open->y, open->width, open->height, "panel-before-paste");
    ASSERT_TRUE(xdotool({"key", "ctrl+v"}));
    EXPECT_TRUE(pump_until(
        [&] {
            Owned<GdkPixbuf> now = screenshot(open->x, open->y, open->width, open->height, "panel-pasted");
            return changed(before.get(), now.get()) > 1000;
        },
        30s))
        << "the paste changed nothing";

    app.signal(SIGTERM);
    auto status = app.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << app.errors();
}

// The page sizes the popover as it loads (the loading view, then the main view): every launch,
// in either language, ends with the whole window drawn (showing it again: the test above). One
// test per language: the launches take minutes on a loaded machine.
struct LaunchCase {
    const char* name;
    const char* lang;
    std::uint32_t scheme;  // 1 dark, 2 light
    const char* screen;
};
void PrintTo(const LaunchCase& c, std::ostream* out) {
    *out << c.name;
}
class EachLanguage : public ::testing::TestWithParam<LaunchCase> {};
TEST_P(EachLanguage, ThePopoverIsDrawnWholeAfterThePageSizesIt) {
    const LaunchCase& c = GetParam();
    XfceDesktop desktop;
    ASSERT_TRUE(desktop.ready());
    FakeDesktop portal(false, c.scheme);
    testing::InProcessHomes homes;
    for (int launch = 1; launch <= 10; ++launch) {
        SCOPED_TRACE(launch);
        Velnor app(homes, c.lang);
        ASSERT_TRUE(app.popover(true).has_value()) << app.errors();
        EXPECT_TRUE(painted_whole(app, c.screen));
        app.signal(SIGTERM);
        ASSERT_TRUE(app.wait().has_value());
    }
}
INSTANTIATE_TEST_SUITE_P(DesktopOnAPanel, EachLanguage,
                         ::testing::Values(LaunchCase{"English", "en_US.UTF-8", 2, "panel-en-light"},
                                           LaunchCase{"Chinese", "zh_CN.UTF-8", 1, "panel-zh-dark"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Colours of the popover's palette, light and dark: its edge (the divider) and the failure's dot.
struct Palette {
    std::uint32_t scheme;  // the desktop's: 1 dark, 2 light
    std::uint32_t edge, dot_bad;
    const char* name;
};
constexpr Palette kLight{2, 0xe8dfd0, 0x9b3a2e, "light"}, kDark{1, 0x3d362e, 0xd4644e, "dark"};

// Pixels of the picture's outermost ring that are not `edge`.
int off_edge(GdkPixbuf* shot, std::uint32_t edge) {
    const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
    int n = 0;
    for (int x = 0; x < w; ++x) n += (pixel(shot, x, 0) != edge) + (pixel(shot, x, h - 1) != edge);
    for (int y = 1; y < h - 1; ++y) n += (pixel(shot, 0, y) != edge) + (pixel(shot, w - 1, y) != edge);
    return n;
}

// A white window under the popover's place, kept below it and never taking the focus.
class WhiteGround {
  public:
    WhiteGround() : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
        GtkWindow* w = GTK_WINDOW(window_);
        gtk_window_set_decorated(w, FALSE);
        gtk_window_set_keep_below(w, TRUE);
        gtk_window_set_accept_focus(w, FALSE);
        gtk_window_set_focus_on_map(w, FALSE);
        gtk_window_set_skip_taskbar_hint(w, TRUE);
        gtk_window_set_default_size(w, 440, 900 - XfceDesktop::kPanelHeight);
        gtk_window_move(w, 1000, XfceDesktop::kPanelHeight);
        Owned<GtkCssProvider> css = lib::desktop::adopt(gtk_css_provider_new());
        gtk_css_provider_load_from_data(css.get(), "* { background-color: #ffffff; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        gtk_widget_show(window_);
        pump_until([&] { return gtk_widget_get_mapped(window_); }, 30s);
        pump_for(300ms);
    }
    ~WhiteGround() { gtk_widget_destroy(window_); }
    WhiteGround(const WhiteGround&) = delete;
    WhiteGround& operator=(const WhiteGround&) = delete;

  private:
    GtkWidget* window_;
};

// The pointer away from the tray, where an earlier click left it and the panel's tooltip would
// cover the popover; put back where it was at the end, since with no window manager the window
// under the pointer takes the focus, and a later test's window there would lose it at random.
class PointerAway {
public:
    PointerAway() {
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
        gdk_device_get_position(pointer, nullptr, &x_, &y_);
        moved_ = xdotool({"mousemove", "200", "450"});
    }
    ~PointerAway() { xdotool({"mousemove", std::to_string(x_), std::to_string(y_)}); }
    PointerAway(const PointerAway&) = delete;
    PointerAway& operator=(const PointerAway&) = delete;
    bool moved() const { return moved_; }

private:
    int x_ = 0, y_ = 0;
    bool moved_ = false;
};

// The web view keeps the tallest height the page may ask for, the window only what the page asked
// for: over a white window, the popover still shows its edge all round, its foot included (the
// main view's heights, dark and light: the next test).
TEST(DesktopOnAPanel, ThePopoversEdgeRunsAllRoundAtItsHeight) {
    XfceDesktop desktop;
    ASSERT_TRUE(desktop.ready());
    WhiteGround ground;
    PointerAway pointer;
    ASSERT_TRUE(pointer.moved());
    FakeDesktop portal(false, kLight.scheme);
    testing::InProcessHomes homes;
    Velnor app(homes);
    ASSERT_TRUE(app.popover(true).has_value()) << app.errors();
    ASSERT_TRUE(painted_whole(app, "edge-sign-in-light"));
    // Its ring, once the frame of the window's height is on the screen.
    std::optional<XWindow> w;
    int off = -1;
    pump_until(
        [&] {
            w = app.popover(true);
            Owned<GdkPixbuf> around = w ? screenshot(w->x - 20, w->y, w->width + 40, w->height + 20,
                                                     "edge-sign-in-light")
                                        : Owned<GdkPixbuf>();
            if (!around) return false;
            Owned<GdkPixbuf> shot(gdk_pixbuf_new_subpixbuf(around.get(), 20, 0, w->width, w->height));
            off = off_edge(shot.get(), kLight.edge);
            return off == 0;
        },
        30s);
    ASSERT_TRUE(w.has_value());
    EXPECT_LT(w->height, 900 - 80) << "the sign-in view is shorter than the tallest popover";
    EXPECT_EQ(off, 0) << "pixels of the window's outermost ring that are not its edge";
    app.signal(SIGTERM);
    ASSERT_TRUE(app.wait().has_value());
}

bool has_colour(GdkPixbuf* pixels, std::uint32_t colour) {
    for (int y = 0; y < gdk_pixbuf_get_height(pixels); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(pixels); ++x) {
            if (pixel(pixels, x, y) == colour) return true;
        }
    }
    return false;
}

// The popover as the screen shows it once the page has settled: sized and drawn whole, showing
// `mark` (a colour of its last part to come), and two pictures 2 s apart alike. The picture with
// the ground around it is saved as `name`.
Owned<GdkPixbuf> settled(Velnor& app, std::string_view name, std::uint32_t mark) {
    if (!painted_whole(app, name)) return {};
    Owned<GdkPixbuf> last;
    pump_until([&] {
        auto w = app.popover(true);
        Owned<GdkPixbuf> around =
            w ? screenshot(w->x - 20, w->y, w->width + 40, w->height + 20, name) : Owned<GdkPixbuf>();
        if (!around) return false;
        Owned<GdkPixbuf> now(gdk_pixbuf_new_subpixbuf(around.get(), 20, 0, w->width, w->height));
        const bool same = last && gdk_pixbuf_get_height(last.get()) == w->height &&
                          changed(last.get(), now.get()) == 0 && has_colour(now.get(), mark);
        last = std::move(now);
        if (!same) pump_for(2s);
        return same;
    });
    return last;
}

// The CJK fonts a Chinese Debian desktop may have: a set of tests/support/cjk-fonts, which writes
// a fontconfig file that shows DejaVu and these alone.
struct CjkFonts {
    const char* name;
    const char* set;
};
void PrintTo(const CjkFonts& c, std::ostream* out) {
    *out << c.name;
}

// The system's font matching prefers its CJK face for a Chinese locale, and with Noto CJK binds
// that face to every family the system lacks; the page still draws its Latin text, figures and
// dots in the Latin face there, and its Chinese in the CJK face, so the popover with both keys
// stored looks the same, pixel for pixel, on an English and a Chinese desktop, in either language
// (and theme: the fonts do not depend on it), with either CJK font.
class EachCjkFont : public ::testing::TestWithParam<CjkFonts> {};
TEST_P(EachCjkFont, ThePopoverIsDrawnAlikeOnAnEnglishAndAChineseDesktop) {
    struct Case {
        const char* ui;        // the interface's language
        const char* messages;  // LC_MESSAGES where the desktop's locale is not of that language
        Palette palette;
    };
    const CjkFonts& fonts = GetParam();
    testing::TempDir fonts_dir;
    process::Command write;
    write.program = VELNOR_CJK_FONTS;
    write.args = {fonts_dir.path().string(), fonts.set};
    write.err = process::Stdio::Pipe;
    const testing::ChildOutput written = testing::run_to_end(write, 30s);
    ASSERT_TRUE(written.status && written.status->success()) << written.err;
    const std::string fontconfig = (fonts_dir.path() / "fonts.conf").string();
    XfceDesktop desktop;
    ASSERT_TRUE(desktop.ready());
    WhiteGround ground;
    PointerAway pointer;
    ASSERT_TRUE(pointer.moved());
    const Case cases[] = {{"zh", "zh_CN.UTF-8", kLight}, {"en", "en_US.UTF-8", kDark}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ui) + " " + c.palette.name);
        FakeDesktop portal(false, c.palette.scheme);
        std::map<std::string, Owned<GdkPixbuf>> shots;
        for (const std::string locale : {"en_US.UTF-8", "zh_CN.UTF-8"}) {
            SCOPED_TRACE(locale);
            testing::InProcessHomes homes;
            testing::write_file(homes.data / "secret-codex", "sk-codex-fonts-4a60");
            testing::write_file(homes.data / "secret-claude", "sk-claude-fonts-7b21");
            std::map<std::string, std::string> env{{"FONTCONFIG_FILE", fontconfig}};
            if (!locale.starts_with(c.ui)) env["LC_MESSAGES"] = c.messages;
            Velnor app(homes, locale, env);
            ASSERT_TRUE(app.popover(true).has_value()) << app.errors();
            const std::string screen = "fonts-" + std::string(fonts.set) + "-" + c.ui + "-on-" + locale.substr(0, 2) +
                                       "-" + c.palette.name;
            // The failed connection test's line, whose dot is the view's last part to come.
            shots[locale] = settled(app, screen, c.palette.dot_bad);
            ASSERT_TRUE(shots[locale]) << screen;
            EXPECT_EQ(off_edge(shots[locale].get(), c.palette.edge), 0) << screen << ": off the edge";
            app.signal(SIGTERM);
            ASSERT_TRUE(app.wait().has_value());
        }
        GdkPixbuf* english = shots["en_US.UTF-8"].get();
        GdkPixbuf* chinese = shots["zh_CN.UTF-8"].get();
        ASSERT_EQ(gdk_pixbuf_get_height(chinese), gdk_pixbuf_get_height(english));
        EXPECT_EQ(changed(chinese, english), 0) << "pixels that differ between the two desktops";
    }
}
INSTANTIATE_TEST_SUITE_P(DesktopOnAPanel, EachCjkFont,
                         ::testing::Values(CjkFonts{"NotoCjkBesideWenQuanYi", "noto-cjk-beside-wenquanyi"},
                                           CjkFonts{"WenQuanYiAlone", "wenquanyi-alone"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A clean system has no SVG image loader, for the panel no more than for the program: the panel
// draws the same figure all the same, where the window icon would stand out in full colour.
TEST(DesktopOnAPanel, TheIconLooksTheSameWhereNoImageLoaderReadsSvg) {
    testing::TempDir dir;
    testing::write_file(dir / "no-loaders.cache", "");
    testing::InProcessHomes homes;
    // The icon's box as the panel draws it for the program, both in this environment, once two
    // pictures a moment apart agree.
    auto drawn = [&](const std::map<std::string, std::string>& env, std::string_view name) {
        XfceDesktop desktop(env);
        EXPECT_TRUE(desktop.ready());
        Velnor app(homes, "en_US.UTF-8", env);
        EXPECT_TRUE(app.popover(true).has_value()) << app.errors();
        Owned<GdkPixbuf> last;
        pump_until([&] {
            auto icon = desktop.icon();
            if (!icon) return false;
            Owned<GdkPixbuf> now = screenshot(icon->x - 12, 0, 24, XfceDesktop::kPanelHeight - 1, name);
            const bool same = now && last && changed(now.get(), last.get()) == 0;
            last = std::move(now);
            pump_for(300ms);
            return same;
        });
        return last;
    };
    Owned<GdkPixbuf> figure = drawn({}, "panel-icon-svg");
    Owned<GdkPixbuf> fallback =
        drawn({{"GDK_PIXBUF_MODULE_FILE", (dir / "no-loaders.cache").string()}}, "panel-icon-no-svg");
    ASSERT_TRUE(figure && fallback);
    // How far apart they are: the mean over the box of each pixel's largest step in a channel.
    double sum = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(figure.get()); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(figure.get()); ++x) {
            const std::uint32_t p = pixel(figure.get(), x, y), q = pixel(fallback.get(), x, y);
            int most = 0;
            for (int shift : {0, 8, 16}) most = std::max(most, std::abs(int(p >> shift & 255) - int(q >> shift & 255)));
            sum += most;
        }
    }
    const double distance = sum / (gdk_pixbuf_get_width(figure.get()) * gdk_pixbuf_get_height(figure.get()));
    EXPECT_LT(distance, 6.0) << "the panel's two pictures of the icon: panel-icon-svg, panel-icon-no-svg";
}

}  // namespace
}  // namespace velnor::lib
