#pragma once
#include <expected>
#include <filesystem>

#include "error.hpp"

namespace velnor::claude::paths {

// Claude Code's directory.
struct ClaudePaths {
    std::filesystem::path dir;

    // `VELNOR_TEST_HOME`/.claude, else `CLAUDE_HOME`, else ~/.claude; checks nothing on disk.
    static std::expected<ClaudePaths, error::Error> resolve();

    // The directory exists, `claude` is on the lookup path, or .local/bin/claude sits beside the directory.
    bool is_installed() const;

    std::filesystem::path settings_json() const { return dir / "settings.json"; }
};

}  // namespace velnor::claude::paths
