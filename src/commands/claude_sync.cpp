#include "commands/claude_sync.hpp"

namespace velnor::commands {

void sync_claude_key_if_active(const state::AppPaths&, std::string_view) {}

}  // namespace velnor::commands
