/*
 * Turns a failed skill installation into a log line, so callers get no result to check.
 */
#include "commands/image_skill.hpp"

#include "imagetool.hpp"
#include "util/log.hpp"

namespace velnor::commands {

void install_image_skill(const std::filesystem::path& codex_home) {
    if (auto r = imagetool::install(codex_home); !r)
        util::log::line("image skill not installed (non-fatal): " + r.error().display());
}

}  // namespace velnor::commands
