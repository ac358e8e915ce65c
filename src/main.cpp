#include <cstdio>
#include <cstring>

#include "build_config.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("velnor %s\n", velnor::build_config::kVersion);
        return 0;
    }
    std::fprintf(stderr, "usage: velnor --version\n");
    return 2;
}
