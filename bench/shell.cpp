// The desktop shell's benchmark (scripts/bench-shell), run on a display and session bus of its
// own under a window manager and a panel: the time from launch to the page's first pixels in the
// popover and to the whole popover drawn at the size the page asked for, the memory of the
// program and its web processes after idling, and the program's wake-ups while it is hidden.
//   bench_shell VELNOR_BINARY [LAUNCHES] [IDLE_SECONDS] [HIDDEN_SECONDS]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Starts the given program repeatedly and watches it from outside, through X11 for its window, the
// screen's pixels for what is drawn and /proc for memory and context switches. launch starts a
// process, wait_drawn polls popover and look_at until the window is whole, and stop ends the
// process before the next one starts. main does this once unmeasured, then for the timed launches,
// then for a last run that it leaves idle, closes and watches while hidden. All launches share one
// temporary data directory, so the unmeasured start has to come first.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Window {
    ::Window id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

std::optional<unsigned long> pid_of(Display* d, ::Window w) {
    Atom type;
    int format;
    unsigned long count, left;
    unsigned char* data = nullptr;
    // A missing property still returns Success, with no data or a count of 0, so both are checked
    // apart from the status.
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &left, &data) != Success ||
        !data || count != 1) {
        if (data) XFree(data);
        return std::nullopt;
    }
    // Xlib hands out 32-bit property items as unsigned long, also where that is 64 bits wide, so
    // the value must be read as that type.
    unsigned long pid = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
    return pid;
}

// The program's largest top-level window: the popover. A window manager puts each window in a
// frame: the program's windows are the root's children or theirs.
std::optional<Window> popover(pid_t pid) {
    GdkDisplay* display = gdk_display_get_default();
    Display* d = gdk_x11_display_get_xdisplay(display);
    // A window may vanish between being listed and being asked about. The X error that follows
    // would end this program if it were not trapped, so every query stays between the push and the
    // pop.
    gdk_x11_display_error_trap_push(display);
    const ::Window root = DefaultRootWindow(d);
    std::optional<Window> found;
    // A lambda can't name itself, so it is passed in as self. Depth 0 is the root's children and
    // depth 1 the children of those; it goes no deeper.
    auto look = [&](auto& self, ::Window parent, int depth) -> void {
        ::Window r, p, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, parent, &r, &p, &children, &count)) return;
        for (unsigned int i = 0; i < count; ++i) {
            // A window without a pid compares unequal too, which is how a window manager's frame
            // gets searched. A window that does match is not searched inside.
            if (pid_of(d, children[i]) != static_cast<unsigned long>(pid)) {
                if (depth == 0) self(self, children[i], 1);
                continue;
            }
            XWindowAttributes a;
            if (!XGetWindowAttributes(d, children[i], &a)) continue;
            // Compares areas, and a tie keeps the earlier window: a helper of 10 by 10 (100) never
            // replaces a popover of 400 by 500 (200,000).
            if (found && a.width * a.height <= found->width * found->height) continue;
            int x = 0, y = 0;
            ::Window child;
            // The window's own x and y are relative to its frame. look_at cuts its picture from
            // the root window, so it needs the corner in root coordinates.
            XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
            found = Window{children[i], x, y, a.width, a.height, a.map_state == IsViewable};
        }
        if (children) XFree(children);
    };
    look(look, root, 0);
    gdk_x11_display_error_trap_pop_ignored(display);
    return found;
}

struct Picture {
    bool varied = false;  // anything but one flat colour: the page has drawn
    int black_rows = 0;   // rows nothing has drawn
    bool footed = false;  // the last 60 rows are not flat: the main view's footer, not the loading view
};

Picture look_at(const Window& w) {
    Picture out;
    // Taken from the root window, so it shows what is on the screen at that place, including
    // anything that covers the popover.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), w.x, w.y, w.width, w.height);
    // Without a picture the defaults say that nothing is drawn yet, and wait_drawn goes on
    // polling.
    if (!shot) return out;
    // Rows may be padded, so the next row is found by the stride and not by width times channels.
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* p = gdk_pixbuf_read_pixels(shot);
    for (int y = 0; y < w.height; ++y) {
        bool black = true;
        for (int x = 0; x < w.width; ++x) {
            const guchar* q = p + y * stride + x * channels;
            // Every pixel is held against the top left one; a single difference is enough.
            out.varied = out.varied || q[0] != p[0] || q[1] != p[1] || q[2] != p[2];
            black = black && !q[0] && !q[1] && !q[2];
        }
        out.black_rows += black;
        if (y >= w.height - 60) {
            for (int x = 0; x < w.width && !out.footed; ++x) {
                const guchar* q = p + y * stride + x * channels;
                // The first pixel of the strip is the reference: in a window 500 high, rows 440 to
                // 499 are compared with the start of row 440.
                const guchar* r = p + (w.height - 60) * stride;
                out.footed = q[0] != r[0] || q[1] != r[1] || q[2] != r[2];
            }
        }
    }
    g_object_unref(shot);
    return out;
}

pid_t launch(const std::string& program, const fs::path& dir) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("VELNOR_DATA_DIR=" + (dir / "data").string());
    env.push_back("VELNOR_TEST_HOME=" + (dir / "home").string());
    // The maker's hosts are not reached: nothing that waits on the network is measured.
    env.push_back("VELNOR_REMOTE_URL=http://127.0.0.1:9/clients/velnor.json");
    env.push_back("VELNOR_PORTAL_BASE=http://127.0.0.1:9");
    // Pointers into the strings of env, so they are gathered only after the last push_back; a
    // later one could move the strings and leave them dangling. posix_spawn needs the null at the
    // end.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error goes to one log that every launch appends to, readable by its
    // owner only.
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "velnor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        std::perror("bench_shell: cannot start velnor");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits, without a limit, until the process is gone, so two launches never overlap and no zombie
// is left.
void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// When the popover was first on the screen, when the page had drawn in it, and when it was drawn
// whole at the size the page asked for its main view (not the window's first size, 760, nor the
// loading view's, 220: every row drawn, the footer at its foot); then the black rows seen in the
// second after that.
struct Shown {
    Clock::time_point mapped, drawn, whole;
    Window window;
    // The highest count in a single look, not a sum over the looks.
    int black_rows_after = 0;
};

std::optional<Shown> wait_drawn(pid_t pid, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    std::optional<Clock::time_point> mapped, drawn;
    while (Clock::now() < deadline) {
        // Handles the GDK events already waiting and returns without blocking when there are none.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        auto w = popover(pid);
        if (w && w->viewable) {
            if (!mapped) mapped = Clock::now();
            Picture seen = look_at(*w);
            if (seen.varied && !drawn) drawn = Clock::now();
            if (seen.footed && !seen.black_rows && w->height != 760 && w->height != 220) {
                // drawn is set by now: footed means that two pixels differ, and then varied is
                // true in the same picture.
                Shown out{*mapped, *drawn, Clock::now(), *w, 0};
                // The three times are already taken, so this extra second of looking is not part
                // of the measured launch.
                for (auto until = Clock::now() + 1s; Clock::now() < until;) {
                    if (auto again = popover(pid); again && again->viewable)
                        out.black_rows_after = std::max(out.black_rows_after, look_at(*again).black_rows);
                    std::this_thread::sleep_for(20ms);
                }
                return out;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// A file that can't be opened gives an empty string. Processes and threads may end while /proc is
// being read, and the callers rely on this.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The program and every process it started (the web content and network processes).
std::vector<pid_t> family(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_text(entry.path() / "stat");
        // The name in stat stands in parentheses and may hold spaces or parentheses itself, so the
        // last one is searched for. From "123 (a b) S 45" the part after ") " is "S 45": state S,
        // parent 45.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    std::vector<pid_t> out{root};
    // A child can have a lower pid than its parent, so one pass in pid order isn't enough. With
    // root 10, 30 started by 10 and 20 started by 30, the first pass adds 30, the second 20, and
    // the third adds nothing and ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, ppid] : parent) {
            if (std::find(out.begin(), out.end(), ppid) != out.end() &&
                std::find(out.begin(), out.end(), pid) == out.end()) {
                out.push_back(pid);
                grew = true;
            }
        }
    }
    return out;
}

// Takes the first match. atol skips the blanks before the number and stops at the unit; an absent
// field counts as 0.
long field_kib(const std::string& text, const std::string& name) {
    auto at = text.find(name + ":");
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + name.size() + 1);
}

std::string comm(pid_t pid) {
    std::string c = read_text("/proc/" + std::to_string(pid) + "/comm");
    if (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
}

struct Thread {
    std::string name;
    // Counted since the thread began, so only the difference of two readings tells about a period.
    long switches = 0;
};

// Context switches of every thread of `pid`, by thread id.
std::map<std::string, Thread> switches(pid_t pid) {
    std::map<std::string, Thread> out;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string status = read_text(task.path() / "status");
        std::string name = read_text(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        // The first name is also the tail of the second. It finds the right line because the
        // kernel writes the voluntary count before the nonvoluntary one.
        out[task.path().filename()] = {name, field_kib(status, "voluntary_ctxt_switches") +
                                                 field_kib(status, "nonvoluntary_ctxt_switches")};
    }
    return out;
}

// Asks the window to close in the way a window manager's close button does. The program itself
// decides what follows, and main goes on to count its switches afterwards.
void close_window(const Window& w) {
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w.id;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w.id, False, NoEventMask, &event);
    // Sends the event out and waits until the X server has handled it; otherwise it could sit in
    // Xlib's buffer while main sleeps.
    XSync(d, False);
}

}  // namespace

int main(int argc, char** argv) {
    // gtk_init_check gives false where there is no display, and takes GTK's own options out of
    // argv before the positions below are read.
    if (argc < 2 || !gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr,
                     "usage (on a display): bench_shell VELNOR_BINARY [LAUNCHES] [IDLE_S] [HIDDEN_S]\n");
        return 2;
    }
    const std::string program = argv[1];
    const int launches = argc > 2 ? std::atoi(argv[2]) : 10;
    const int idle_s = argc > 3 ? std::atoi(argv[3]) : 30;
    const int hidden_s = argc > 4 ? std::atoi(argv[4]) : 60;
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/velnor-bench-shell-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "home");

    // One unmeasured start fills the data directory, as a user's machine has it.
    pid_t warm = launch(program, dir);
    if (!wait_drawn(warm, 120s)) {
        std::fprintf(stderr, "bench_shell: the popover never drew; see %s\n", (dir / "velnor.log").c_str());
        stop(warm);
        return 1;
    }
    stop(warm);

    std::vector<double> first, whole;
    int black_after = 0;
    for (int i = 0; i < launches; ++i) {
        // Before the spawn, so starting the process is part of each time.
        auto start = Clock::now();
        pid_t pid = launch(program, dir);
        auto shown = wait_drawn(pid, 60s);
        // Stopped before the result is checked, so a failed launch leaves no process behind.
        stop(pid);
        if (!shown) {
            std::fprintf(stderr, "bench_shell: launch %d was never drawn whole\n", i + 1);
            return 1;
        }
        auto since = [&](Clock::time_point t) {
            return std::chrono::duration<double, std::milli>(t - start).count();
        };
        first.push_back(since(shown->drawn));
        whole.push_back(since(shown->whole));
        black_after = std::max(black_after, shown->black_rows_after);
        std::printf("launch %2d: whole %.0f ms at %d px high (on the screen after %.0f ms, first pixels %.0f ms)\n",
                    i + 1, since(shown->whole), shown->window.height, since(shown->mapped), since(shown->drawn));
    }
    // Gets a copy to sort. An even count averages the two middle values: for 10 launches those at
    // indexes 4 and 5.
    auto summary = [](const char* what, std::vector<double> ms) {
        std::sort(ms.begin(), ms.end());
        const double median =
            ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
        std::printf("launch to %s: median %.0f ms, min %.0f, max %.0f (%zu launches)\n", what, median, ms.front(),
                    ms.back(), ms.size());
    };
    summary("first pixels", first);
    summary("whole popover drawn", whole);
    std::printf("black rows in the second after each whole drawing: at most %d\n", black_after);

    pid_t pid = launch(program, dir);
    auto shown = wait_drawn(pid, 60s);
    if (!shown) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    long total = 0;
    for (pid_t p : family(pid)) {
        // Pss splits each shared page among the processes that map it, so the sum over the family
        // doesn't count shared memory twice. A process that has ended adds 0.
        long pss = field_kib(read_text("/proc/" + std::to_string(p) + "/smaps_rollup"), "Pss");
        total += pss;
        std::printf("  PSS %-24s %7.1f MiB\n", comm(p).c_str(), pss / 1024.0);
    }
    std::printf("PSS after %d s idle: %.1f MiB in all\n", idle_s, total / 1024.0);

    close_window(shown->window);
    std::this_thread::sleep_for(2s);  // the hide settles
    // Only the program's own threads are read here, not those of its web processes.
    auto before = switches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(hidden_s));
    auto after = switches(pid);
    long woke = 0;
    std::map<std::string, long> by_name;
    for (auto& [tid, t] : after) {
        auto was = before.find(tid);
        // A thread at 120 before and 150 after adds 30. One that started in between has no earlier
        // count and adds all its switches; one that ended is not in after and adds nothing.
        long d = t.switches - (was == before.end() ? 0 : was->second.switches);
        woke += d;
        // Several threads may bear the same name, so their counts are added together.
        by_name[t.name] += d;
    }
    for (auto& [name, d] : by_name) {
        if (d) std::printf("  wake-ups %-20s %ld\n", name.c_str(), d);
    }
    std::printf("hidden for %d s: %.2f wake-ups/s (context switches of all the program's threads)\n",
                hidden_s, double(woke) / hidden_s);
    // Stopped before its directory is removed, since a running program could still write there.
    stop(pid);
    fs::remove_all(dir);
    return 0;
}
