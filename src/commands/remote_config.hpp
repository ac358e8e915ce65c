#pragma once
// The gateway configuration in force, from the cache alone or after a fresh fetch.
#include "commands/result.hpp"
#include "remote.hpp"

namespace velnor::commands {

// The cached configuration, else the built-in default; no request.
Result<remote::EffectiveConfig> get_effective_config();

// Fetches the maker's configuration (the stored key as bearer where it stays private) and
// caches a new one. A failed fetch is logged and answered from the cache or the default;
// only a failed cache write fails the command.
Result<remote::EffectiveConfig> refresh_remote_config();

}  // namespace velnor::commands
