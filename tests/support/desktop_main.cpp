// The desktop shell's checks run under Xvfb with a private session bus (see CMakeLists.txt).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Tells cmake/desktop-session how far the start has come, so that a start that never ends is
// named by its stage: one line per stage in the file it names.
void mark(std::string_view stage) {
    const char* file = std::getenv("VELNOR_SESSION_MARKS");
    if (!file || !*file) return;
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    std::string line(stage);
    line += '\n';
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    mark("started");
    ::testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr,
                     "velnor_desktop_tests: no display; run them under xvfb-run with a session bus\n");
        return 1;
    }
    mark("display");
    // The programs the checks start are none of the session's business.
    ::unsetenv("VELNOR_SESSION_MARKS");
    return RUN_ALL_TESTS();
}
