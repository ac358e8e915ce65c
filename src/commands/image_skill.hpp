#pragma once
#include <filesystem>

namespace velnor::commands {

// Installs the image skill into the Codex home; a failure is only logged, the caller carries on.
void install_image_skill(const std::filesystem::path& codex_home);

}  // namespace velnor::commands
