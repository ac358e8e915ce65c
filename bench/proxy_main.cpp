// The proxy under test, on a port of the benchmark's choosing, with the product's own key source:
// the Codex key of the data directory that VELNOR_DATA_DIR names, looked up for every request.
// Usage: bench_proxy PORT BASE_URL [CA_FILE], CA_FILE being the CAs an HTTPS gateway is checked against
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "proxy/server.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
    velnor::proxy::ServerOptions options;
    if (argc > 3) options.ca_file = argv[3];
    auto server = velnor::proxy::start_server(std::uint16_t(std::atoi(argv[1])), argv[2],
                                              velnor::proxy::read_codex_key, std::move(options));
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().display().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
