#pragma once
// The commands behind the warning banners: overriding shell start-up assignments, a gateway key
// left in the Codex CLI's auth.json, and the health findings.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "env_conflicts.hpp"
#include "error.hpp"
#include "health.hpp"
#include "stale_auth.hpp"

namespace velnor::commands {

// The assignments that override `app`'s takeover ("codex", "claude"; any case).
std::expected<std::vector<env_conflicts::EnvConflict>, error::Error> detect_env_conflicts(const std::string& app);

// Backs up, then removes, the given assignments. Takes no lock: only shell start-up files change.
std::expected<env_conflicts::BackupInfo, error::Error> fix_env_conflicts(std::vector<env_conflicts::EnvConflict> conflicts);

// None when no Codex key is stored or none of it is left in auth.json.
std::expected<std::optional<stale_auth::StaleAuthFinding>, error::Error> detect_stale_codex_auth();

// Removes the leftover key under the switch lock, so the Codex switch cannot move between the
// check and the removal.
std::expected<stale_auth::StaleAuthFixResult, error::Error> fix_stale_codex_auth();

// Repairs each kind in the order given (a kind given twice twice), all under the switch lock so
// no switch runs between them. Never fails: a failed repair is an outcome.
std::vector<health::RepairOutcome> health_repair(const std::vector<std::string>& kinds);

}  // namespace velnor::commands
