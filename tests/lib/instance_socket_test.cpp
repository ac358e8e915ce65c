#include "lib/instance_socket.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
    testing::write_file(dir / kFileName, "left by an instance that is gone");

    auto fd = listen(dir.path());
    ASSERT_TRUE(fd.has_value()) << fd.error();
    struct stat st {};
    ASSERT_EQ(::lstat((dir / kFileName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(accept_own(*fd), -1) << "nobody waits";
    ASSERT_TRUE(notify_surface(dir.path()));
    int conn = accept_own(*fd);
    ASSERT_GE(conn, 0);
    char buf[32];
    ssize_t n = ::read(conn, buf, sizeof buf);
    ::close(conn);
    ASSERT_GT(n, 0);
    EXPECT_EQ(judge(std::string_view(buf, std::size_t(n))), Verdict::Surface);

    close(*fd, dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir / kFileName));
    EXPECT_FALSE(notify_surface(dir.path()));
}

TEST(InstanceSocket, APathTooLongIsRefusedWithItsReason) {
    TempDir dir;
    const auto deep = dir / std::string(120, 'd');
    auto fd = listen(deep);
    ASSERT_FALSE(fd.has_value());
    EXPECT_NE(fd.error().find("too long for a Unix socket"), std::string::npos) << fd.error();
    EXPECT_FALSE(notify_surface(deep));
}

}  // namespace
}  // namespace velnor::lib::instance_socket
