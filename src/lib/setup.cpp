#include "lib/setup.hpp"

#include <filesystem>
#include <vector>

#include "claude/paths.hpp"
#include "codex/paths.hpp"
#include "commands/usage.hpp"
#include "imagetool.hpp"

namespace velnor::lib {

void start_up_before_window() {
    std::vector<std::filesystem::path> roots;
    if (auto home = codex::paths::CodexPaths::resolve()) roots.push_back(home->home);
    if (auto dir = claude::paths::ClaudePaths::resolve()) roots.push_back(dir->dir);
    imagetool::remove_legacy_skills(roots);

    commands::spawn_startup_task();
}

}  // namespace velnor::lib
