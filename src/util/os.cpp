/*
 * Reads environment variables and finds the home directory, where an unset or empty HOME leads to
 * a lookup function held in an atomic pointer, so it can be swapped while other threads call it.
 */
#include "util/os.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "util/text.hpp"

namespace velnor::util::os {
namespace {

std::optional<std::filesystem::path> account_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A uid without a record gives return code 0 with `found` null, so both are tested.
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return std::nullopt;
    // The path copies the text, since pw_dir points into `buf`.
    return std::filesystem::path(found->pw_dir);
}

std::atomic<AccountHomeLookup> account_lookup{&account_home};

}  // namespace

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    return account_lookup.load()();
}

void set_account_home_lookup(AccountHomeLookup lookup) { account_lookup.store(lookup ? lookup : &account_home); }

}  // namespace velnor::util::os
