/*
 * Looks a program up by name, first through the entries of PATH in order and then through a fixed
 * list of install directories. Both passes use the same test for a regular file this user may
 * execute, and the first hit ends the search.
 */
#include "binpath.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/os.hpp"

namespace velnor::binpath {
namespace {

namespace fs = std::filesystem;

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<fs::path> fixed_dirs() {
    std::vector<fs::path> dirs = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
    if (auto home = util::os::home_dir()) {
        for (const char* sub : {".local/bin", ".npm-global/bin", ".bun/bin", ".deno/bin", ".cargo/bin", ".volta/bin"})
            dirs.push_back(*home / sub);
    }
    return dirs;
}

}  // namespace

std::optional<fs::path> find(std::string_view name) {
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (true) {
            auto colon = rest.find(':');
            // At the last entry `colon` is npos, so `substr` takes all that is left. An empty
            // entry yields the bare name, which is looked up in the current directory.
            std::string entry(rest.substr(0, colon));
            if (!entry.empty() && entry[0] == '~') {
                // With a home of /home/u, "~/bin" becomes "/home/u/bin"; without a home the '~'
                // stays as it is.
                if (auto home = util::os::home_dir()) entry = home->native() + entry.substr(1);
            }
            fs::path candidate = fs::path(entry) / name;
            if (is_executable_file(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }

    // The fixed list is searched as one search path, so a directory with ':' in it spoils it.
    auto dirs = fixed_dirs();
    for (const auto& dir : dirs)
        if (dir.native().find(':') != std::string::npos) return std::nullopt;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
    for (const auto& dir : dirs) {
        fs::path candidate = dir / name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace velnor::binpath
