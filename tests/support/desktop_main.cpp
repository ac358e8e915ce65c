// The desktop shell's checks run under Xvfb with a private session bus (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr,
                     "velnor_desktop_tests: no display; run them under xvfb-run with a session bus\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
