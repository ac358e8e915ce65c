/*
 * Passes the warning banners' requests to the modules that detect and repair, and puts the switch
 * lock around the two repairs that must not interleave with a switch. Detection takes no lock, so
 * a switch may outdate its finding.
 */
#include "commands/repair.hpp"

#include <mutex>

#include "commands/switch_lock.hpp"

namespace velnor::commands {

std::expected<std::vector<env_conflicts::EnvConflict>, error::Error> detect_env_conflicts(const std::string& app) {
    return env_conflicts::detect(app);
}

std::expected<env_conflicts::BackupInfo, error::Error> fix_env_conflicts(std::vector<env_conflicts::EnvConflict> conflicts) {
    return env_conflicts::fix(std::move(conflicts));
}

std::expected<std::optional<stale_auth::StaleAuthFinding>, error::Error> detect_stale_codex_auth() {
    auto gathered = stale_auth::gather();
    if (!gathered) return std::unexpected(gathered.error());
    // The outer error means gathering failed; an empty value inside means there is nothing to
    // evaluate, which is answered as no finding.
    if (!*gathered) return std::optional<stale_auth::StaleAuthFinding>{};
    const stale_auth::Gathered& g = **gathered;
    return stale_auth::evaluate(g.auth_bytes, g.codex_on, g.key, g.auth_path);
}

std::expected<stale_auth::StaleAuthFixResult, error::Error> fix_stale_codex_auth() {
    std::lock_guard guard(SWITCH_LOCK);
    return stale_auth::fix();
}

std::vector<health::RepairOutcome> health_repair(const std::vector<std::string>& kinds) {
    std::lock_guard guard(SWITCH_LOCK);
    std::vector<health::RepairOutcome> outcomes;
    outcomes.reserve(kinds.size());
    for (const std::string& kind : kinds) outcomes.push_back(health::repair_one(kind));
    return outcomes;
}

}  // namespace velnor::commands
