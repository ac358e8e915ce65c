#pragma once
#include <expected>
#include <filesystem>

#include "error.hpp"

namespace velnor::codex::paths {

// The Codex CLI's home directory.
struct CodexPaths {
    std::filesystem::path home;

    // `VELNOR_TEST_HOME`, else `CODEX_HOME`, else ~/.codex; checks nothing on disk.
    static std::expected<CodexPaths, error::Error> resolve();

    std::filesystem::path config_toml() const { return home / "config.toml"; }
    std::filesystem::path auth_json() const { return home / "auth.json"; }
    std::filesystem::path models_cache() const { return home / "models_cache.json"; }
};

}  // namespace velnor::codex::paths
