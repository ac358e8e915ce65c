/*
 * Checks the socket through which a second launch asks the running instance to surface, first as a
 * pure verdict on received bytes and then over real sockets in a temporary directory. The running
 * side calls listen, takes a connection with accept_own, reads it and hands the bytes to judge;
 * the launching side makes the one call notify_surface. The result of accept_own is nested: an
 * error when nobody waits, an empty value when the caller was turned away, otherwise a descriptor
 * that the taker must close.
 */
#include "lib/instance_socket.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp.hpp"

namespace velnor::lib::instance_socket {
namespace {

using testing::TempDir;

TEST(InstanceSocket, OnlyTheWholeSurfaceLineSurfaces) {
    struct Case {
        std::string_view received;
        Verdict verdict;
    };
    // A proper prefix of the line, even an empty one, asks for more bytes, so a short read refuses
    // nobody. The last case states its length, 8, because a view of the bare literal would end at
    // the NUL and be the prefix "surf".
    for (const Case& c :
         {Case{"", Verdict::More}, Case{"surf", Verdict::More}, Case{"surface", Verdict::More},
          Case{"surface\n", Verdict::Surface}, Case{"surface\nsurface\n", Verdict::Ignore},
          Case{"Surface\n", Verdict::Ignore}, Case{"surface \n", Verdict::Ignore},
          Case{"quit\n", Verdict::Ignore}, Case{std::string_view("surf\0ce\n", 8), Verdict::Ignore}}) {
        SCOPED_TRACE(std::string(c.received));
        EXPECT_EQ(judge(c.received), c.verdict);
    }
}

TEST(InstanceSocket, ASecondLaunchReachesTheListener) {
    TempDir dir;
    EXPECT_FALSE(notify_surface(dir.path())) << "nobody listens yet";
    // A plain file in the way would make bind fail, so listen has to clear the path first.
    testing::write_file(dir / kFileName, "left by an instance that is gone");

    auto fd = listen(dir.path());
    ASSERT_TRUE(fd.has_value()) << fd.error();
    struct stat st {};
    ASSERT_EQ(::lstat((dir / kFileName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The listener does not block: with no connection queued the call returns at once.
    auto none = accept_own(*fd);
    ASSERT_FALSE(none.has_value()) << "nobody waits";
    EXPECT_EQ(none.error(), EAGAIN);
    ASSERT_TRUE(notify_surface(dir.path()));
    auto taken = accept_own(*fd);
    ASSERT_TRUE(taken.has_value() && taken->has_value());
    int conn = **taken;
    char buf[32];
    // The sender has already finished, so one read finds the line waiting.
    ssize_t n = ::read(conn, buf, sizeof buf);
    ::close(conn);
    ASSERT_GT(n, 0);
    EXPECT_EQ(judge(std::string_view(buf, std::size_t(n))), Verdict::Surface);

    close(*fd, dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir / kFileName));
    EXPECT_FALSE(notify_surface(dir.path()));
}

TEST(InstanceSocket, APathThatCannotBeUsedIsRefusedWithWhatToDo) {
    TempDir dir;
    // 120 characters on top of the temporary path exceed what a Unix socket address can hold.
    const auto deep = dir / std::string(120, 'd');
    auto fd = listen(deep);
    ASSERT_FALSE(fd.has_value());
    EXPECT_NE(fd.error().find("too long for a Unix socket"), std::string::npos) << fd.error();
    EXPECT_FALSE(notify_surface(deep));

    const auto planted = dir / kFileName;
    std::filesystem::create_directory(planted);
    EXPECT_EQ(obstacle(dir.path()), "\"" + planted.string() + "\" is a directory, not a socket; remove it");
    fd = listen(dir.path());
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error(), *obstacle(dir.path()));
    std::filesystem::remove(planted);
    testing::write_file(planted, "");
    EXPECT_EQ(obstacle(dir.path()), "\"" + planted.string() + "\" is a file, not a socket; remove it");
    fd = listen(dir.path());  // a file is replaced
    ASSERT_TRUE(fd.has_value()) << fd.error();
    EXPECT_EQ(obstacle(dir.path()), std::nullopt);
    close(*fd, dir.path());
}

// A connection from another user is closed unheard, whatever it says; run as root, which can
// become another user.
TEST(InstanceSocket, AnotherUsersKnockIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TempDir dir;
    auto fd = listen(dir.path());
    ASSERT_TRUE(fd.has_value()) << fd.error();
    // Reachable by that user for this test only: the mode alone keeps others out in use.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / kFileName).c_str(), 0666), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The group is dropped first, since a process that has given up root may no longer change it.
    // Leaving through _exit keeps the child from running the parent's cleanup, which would delete
    // the directory.
    if (child == 0) {
        bool sent = ::setgid(65534) == 0 && ::setuid(65534) == 0 && notify_surface(dir.path());
        ::_exit(sent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The knock succeeds for its sender because the connection completes in the queue; the refusal
    // comes only when accept_own looks at it.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nobody could not knock";
    auto taken = accept_own(*fd);
    ASSERT_TRUE(taken.has_value()) << "no knock waited: " << taken.error();
    EXPECT_EQ(*taken, std::nullopt) << "another user's knock was taken";
    close(*fd, dir.path());
}

}  // namespace
}  // namespace velnor::lib::instance_socket
