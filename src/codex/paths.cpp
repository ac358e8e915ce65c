/*
 * Settles which directory serves as the Codex home; the user's home directory is looked up only
 * when neither environment variable supplies one.
 */
#include "codex/paths.hpp"

#include "util/os.hpp"

namespace velnor::codex::paths {

std::expected<CodexPaths, error::Error> CodexPaths::resolve() {
    if (auto test_home = util::os::env_text("VELNOR_TEST_HOME")) return CodexPaths{*test_home};
    if (auto codex_home = util::os::env_text("CODEX_HOME")) return CodexPaths{*codex_home};
    auto home = util::os::home_dir();
    if (!home) return std::unexpected(error::Error::home_missing());
    return CodexPaths{*home / ".codex"};
}

}  // namespace velnor::codex::paths
