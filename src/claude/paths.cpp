/*
 * Works out which directory holds Claude Code's settings, from the environment or the home
 * directory, and judges from the disk whether the program is installed.
 */
#include "claude/paths.hpp"

#include "binpath.hpp"
#include "util/os.hpp"

namespace velnor::claude::paths {

std::expected<ClaudePaths, error::Error> ClaudePaths::resolve() {
    if (auto test_home = util::os::env_text("VELNOR_TEST_HOME"))
        return ClaudePaths{std::filesystem::path(*test_home) / ".claude"};
    if (auto claude_home = util::os::env_text("CLAUDE_HOME")) return ClaudePaths{*claude_home};
    auto home = util::os::home_dir();
    if (!home) return std::unexpected(error::Error::home_missing());
    return ClaudePaths{*home / ".claude"};
}

bool ClaudePaths::is_installed() const {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return true;
    if (binpath::find("claude")) return true;
    // An empty path or "/" has no usable parent. For /home/u/.claude the next line looks at
    // /home/u/.local/bin/claude.
    if (dir.empty() || (dir.has_root_path() && dir.relative_path().empty())) return false;
    return std::filesystem::exists(dir.parent_path() / ".local" / "bin" / "claude", ec);
}

}  // namespace velnor::claude::paths
