/*
 * Runs real programs as child processes and checks what they receive, what they print, how their
 * end is reported and which error comes back when they cannot start. Most tests fill a Command,
 * launch it through start, drain its output with read_all and then call wait for the status. That
 * order matters: a child blocked on a full pipe does not exit, so waiting before reading could
 * hang. The expected texts rely on POSIX tools, and some tests also need Linux facilities such as
 * /proc.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp.hpp"

namespace process = velnor::util::process;
using process::Command;
using process::Stdio;

namespace {

// The Child is moved out to the caller, whose scope then decides how long the process may live,
// because dropping a running Child kills it.
process::Child start(Command command) {
    auto child = process::spawn(command);
    if (!child) ADD_FAILURE() << child.error().display();
    return std::move(*child);
}

// Blocks until the writing end is closed everywhere, usually when the child exits. A failed read
// is recorded and yields an empty string, so the caller's own comparison still runs.
std::string read_all(const process::Fd& fd) {
    auto text = process::read_to_end(fd);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

}  // namespace

TEST(Process, PipesBothOutputsAndGivesTheExitCode) {
    auto child = start(
        {"/bin/sh", {"-c", "printf out; printf err >&2; exit 7"}, {}, Stdio::Null, Stdio::Pipe, Stdio::Pipe});
    // Each stream on its own thread, as a caller with large outputs must.
    std::string err;
    std::thread err_reader([&] { err = read_all(child.stderr_pipe); });
    std::string out = read_all(child.stdout_pipe);
    // The join must come before err is compared: until then the other thread may still be
    // assigning it.
    err_reader.join();
    EXPECT_EQ(out, "out");
    EXPECT_EQ(err, "err");
    auto status = child.wait();
    ASSERT_TRUE(status);
    // The pair holds an exit code and a signal number, and a normal exit fills just the first. A
    // child ended by a signal gives the reverse, as the kill test below shows.
    EXPECT_EQ(*status, (process::ExitStatus{7, std::nullopt}));
    EXPECT_FALSE(status->success());
}

TEST(Process, PassesArgumentsUnchangedWithoutAShell) {
    auto child =
        start({"printf", {"%s|", "a b", "$HOME", "'q'", ""}, {}, Stdio::Null, Stdio::Pipe, Stdio::Null});
    // printf repeats its format until the arguments run out, so four arguments give four fields,
    // the last one empty. A shell in between would have expanded $HOME and stripped the quotes.
    EXPECT_EQ(read_all(child.stdout_pipe), "a b|$HOME|'q'||");
    EXPECT_TRUE(child.wait()->success());
}

TEST(Process, ChildSeesExactlyTheChosenEnvironment) {
    std::map<std::string, std::string> env{{"ONLY", "this one"}, {"EMPTY", ""}};
    auto child = start({"/usr/bin/env", {}, env, Stdio::Null, Stdio::Pipe, Stdio::Null});
    // The exact text proves that nothing else, such as PATH, was inherited. EMPTY comes first
    // because std::map hands out its keys sorted.
    EXPECT_EQ(read_all(child.stdout_pipe), "EMPTY=\nONLY=this one\n");
    child.wait();

    ::setenv("VELNOR_PROCESS_TEST", "inherited", 1);
    // With the environment left as {}, the child inherits this process's variables, including the
    // one just set.
    auto inheriting = start(
        {"/bin/sh", {"-c", "printf %s \"$VELNOR_PROCESS_TEST\""}, {}, Stdio::Null, Stdio::Pipe, Stdio::Null});
    EXPECT_EQ(read_all(inheriting.stdout_pipe), "inherited");
    inheriting.wait();
    EXPECT_EQ(process::current_env().at("VELNOR_PROCESS_TEST"), "inherited");
    ::unsetenv("VELNOR_PROCESS_TEST");
}

// Only the three standard streams reach the child, whatever this process left inheritable, as a
// library may. The shell lists its own descriptors from within its own code, once its loader
// has closed what it opened.
TEST(Process, TheChildHoldsOnlyTheStandardStreams) {
    process::Fd inheritable(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(inheritable.valid());
    // Guards the premise: a close-on-exec descriptor would vanish at exec anyway, and the test
    // would prove nothing.
    ASSERT_FALSE(::fcntl(inheritable.get(), F_GETFD) & FD_CLOEXEC);
    // Piped input is tried too because the parent then holds one more pipe end that must not leak
    // into the child.
    for (Stdio how : {Stdio::Null, Stdio::Pipe}) {
        SCOPED_TRACE(how == Stdio::Pipe ? "input piped" : "input from the null device");
        auto child = start({"/bin/sh", {"-c", "ls /proc/$$/fd"}, {}, how, Stdio::Pipe, Stdio::Null});
        EXPECT_EQ(read_all(child.stdout_pipe), "0\n1\n2\n");
        EXPECT_TRUE(child.wait()->success());
    }
}

TEST(Process, StartsInTheChosenDirectory) {
    // Symbolic links are resolved first because /bin/pwd prints the resolved directory; a linked
    // temporary directory would otherwise not match.
    std::filesystem::path dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
    Command command{"/bin/pwd", {}, {}, Stdio::Null, Stdio::Pipe, Stdio::Null};
    command.cwd = dir;
    auto child = start(command);
    EXPECT_EQ(read_all(child.stdout_pipe), dir.string() + "\n");
    child.wait();

    // The same program has just started, so the directory alone can cause this failure. It
    // surfaces from spawn itself, not later as an exit status.
    command.cwd = "/nonexistent/velnor-dir";
    auto missing = process::spawn(command);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().source, "No such file or directory (os error 2)");
}

TEST(Process, StandardInputIsThePipeOrTheNullDevice) {
    auto piped = start({"/bin/cat", {}, {}, Stdio::Pipe, Stdio::Pipe, Stdio::Null});
    ASSERT_EQ(::write(piped.stdin_pipe.get(), "fed\n", 4), 4);
    // cat runs until end of input, which it sees once this write end is closed. Left open, the
    // read below would wait forever.
    piped.stdin_pipe.close();
    EXPECT_EQ(read_all(piped.stdout_pipe), "fed\n");
    EXPECT_TRUE(piped.wait()->success());

    auto null_in = start({"/bin/cat", {}, {}, Stdio::Null, Stdio::Pipe, Stdio::Null});
    EXPECT_EQ(read_all(null_in.stdout_pipe), "");
    EXPECT_TRUE(null_in.wait()->success());
}

TEST(Process, TryWaitThenKillReportsTheSignal) {
    auto child = start({"/bin/sleep", {"30"}, {}});
    auto running = child.try_wait();
    ASSERT_TRUE(running);
    // Two layers: the outer result says whether the poll worked, the inner optional stays empty
    // while the child runs.
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(child.kill());
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (process::ExitStatus{std::nullopt, SIGKILL}));
    // Once reaped the status stays, and kill no longer touches the old pid.
    EXPECT_EQ(child.try_wait()->value(), *status);
    EXPECT_TRUE(child.kill());
}

TEST(Process, TryWaitSeesAQuickExit) {
    auto child = start({"/bin/true", {}, {}});
    std::optional<process::ExitStatus> status;
    // try_wait returns at once whether or not the child has ended, hence the polling. A failed
    // poll leaves through the assertion instead of spinning.
    while (!status) {
        auto polled = child.try_wait();
        ASSERT_TRUE(polled);
        status = *polled;
        if (!status) std::this_thread::yield();
    }
    EXPECT_TRUE(status->success());
}

TEST(Process, AProgramThatCannotStartFailsWithTheSystemText) {
    std::string not_executable =
        std::filesystem::temp_directory_path() / ("velnor-plain-" + std::to_string(::getpid()));
    { std::ofstream(not_executable) << "#!/bin/sh\n"; }
    // Mode 0644 has no execute bit for anyone, so exec is refused even when the tests run as root.
    std::filesystem::permissions(not_executable, std::filesystem::perms(0644));
    struct Case {
        std::string program;
        std::string source;
    };
    for (const Case& c : {Case{"/nonexistent/velnor-nothing", "No such file or directory (os error 2)"},
                          Case{"velnor-no-such-program", "No such file or directory (os error 2)"},
                          Case{not_executable, "Permission denied (os error 13)"}}) {
        SCOPED_TRACE(c.program);
        auto child = process::spawn({c.program, {}, {}, Stdio::Null, Stdio::Pipe, Stdio::Pipe});
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().kind, velnor::error::Kind::Io);
        // The error names the program just as the caller gave it, so a bare name stays bare.
        EXPECT_EQ(child.error().path, c.program);
        EXPECT_EQ(child.error().source, c.source);
    }
    std::filesystem::remove(not_executable);
}

TEST(Process, DroppingARunningChildKillsAndReapsIt) {
    pid_t pid;
    {
        auto child = start({"/bin/sleep", {"30"}, {}});
        pid = child.pid();
    }
    // Reaped, so the pid no longer names any process of ours.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A child that has ended is no longer listed, even before it is reaped: nothing of it runs.
TEST(Process, ChildrenNamedListsThoseStillRunning) {
    velnor::testing::TempDir dir;
    const std::filesystem::path named = dir / "velnor-named-cat";  // the kernel names it after the link
    std::filesystem::create_symlink("/bin/cat", named);
    auto child = start({named.string(), {}, {}, Stdio::Pipe, Stdio::Null, Stdio::Null});
    // Linux keeps 15 bytes of a process name, so the 16-character link name becomes
    // velnor-named-ca. The 12 characters asked for still match. cat is still running because its
    // input pipe is open.
    EXPECT_EQ(process::children_named(::getpid(), "velnor-named"), std::vector<pid_t>{child.pid()});
    EXPECT_EQ(process::children_named(::getpid(), "velnor-other"), std::vector<pid_t>{});
    child.stdin_pipe.close();
    siginfo_t ended{};
    // waitid blocks until cat has ended, so the next check does not race with its exit. WNOWAIT
    // leaves the status in place for the final wait to collect.
    ASSERT_EQ(::waitid(P_PID, id_t(child.pid()), &ended, WEXITED | WNOWAIT), 0);  // ended, not reaped
    EXPECT_EQ(process::children_named(::getpid(), "velnor-named"), std::vector<pid_t>{});
    EXPECT_TRUE(child.wait()->success());
}

// A child that never stops printing does not fill the reader's memory.
TEST(Process, OutputAboveTheLimitIsAnError) {
    // exec replaces the shell with yes, so the kill below reaches the printing process itself.
    auto child = start({"/bin/sh", {"-c", "exec yes"}, {}, Stdio::Null, Stdio::Pipe, Stdio::Null});
    // 1 << 20 is 1048576 bytes, the 1 MiB named in the error. The call has to return although the
    // pipe stays open and yes keeps writing.
    auto text = process::read_to_end(child.stdout_pipe, 1 << 20);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().source, "output larger than 1 MiB");
    (void)child.kill();
    (void)child.wait();
}
