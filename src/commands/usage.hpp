#pragma once
// What the popover shows about the user's account on the gateway, and the filing of the
// single key of earlier releases under the tool it belongs to.
#include <expected>
#include <string>

#include "usage/summary.hpp"

namespace velnor::commands {

// One usage request with the stored key (Codex's, else the legacy key, else Claude's); nothing
// is cached. Fails only when no key can be read ("no api key set" without any).
std::expected<usage::ProbeResult, std::string> test_connection(const std::string& base_url);

// Both tools' figures, Codex first, each through its 120-second cache, merged. A key both
// tools fall back to is asked about once. Fails with "invalid_api_key" when the gateway
// rejects a key, or with the display text of a key or cache file that cannot be read.
std::expected<usage::UsageFetch, std::string> get_usage(const std::string& base_url, bool force_refresh);

// Files the legacy key under the tool the gateway names, drops it when the gateway rejects it,
// and leaves it for a later try otherwise. Never fails; logs only.
void classify_legacy_key(const std::string& base_url);

// The start-up task: the legacy key against the gateway of the configuration in force.
void startup_task();

// Starts `startup_task` on the asynchronous runtime; nobody waits for it.
void spawn_startup_task();

}  // namespace velnor::commands
