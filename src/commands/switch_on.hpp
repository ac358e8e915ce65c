#pragma once
// Switching a tool onto the gateway. Each command first compares what state.json records
// with what the tool's file holds now, since either may have changed behind the app's back.
#include <string>
#include <string_view>

#include "commands/result.hpp"
#include "commands/status.hpp"

namespace velnor::commands {

// What the comparison decides; the names are what the log prints.
enum class ReconcileAction {
    Idempotent,            // record, snapshot and file agree: only refresh what runs around the takeover
    RebuildKeepingBackup,  // the file carries a takeover the record does not fully account for
    RebuildFreshSnapshot,  // the file carries no takeover: write it again over a new snapshot
};

std::string_view action_name(ReconcileAction action);

// `recorded_with_backup`: recorded active and holding a snapshot; `live`: the file carries the takeover.
ReconcileAction choose_action(bool recorded_with_backup, bool live);

// "no drift", "B (external revert: backup ✓, live ✗)", "C (…)" or "D (…)".
std::string_view drift_case(bool backup, bool live);

// The address written into config.toml: the local proxy on its fixed port.
std::string managed_proxy_url();

// Points the Codex CLI at the local proxy, which forwards to `base_url`. Fails with
// "no_codex_key", "codex_not_installed" or an error's display text. Takes the switch lock.
Result<AppStatus> switch_codex_on(const std::string& base_url);

// Points Claude Code at `base_url` with the stored Claude key. Fails with "no_claude_key",
// "claude_not_installed" or an error's display text. Takes the switch lock.
Result<AppStatus> switch_claude_on(const std::string& base_url);

}  // namespace velnor::commands
