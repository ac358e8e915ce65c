#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/json.hpp"

namespace velnor::env_conflicts {

using util::json::ordered_json;

// One assignment in a shell start-up file that overrides the takeover.
struct EnvConflict {
    std::string var_name;     // as written, "export " removed
    std::string var_value;    // quotes stripped
    std::string source_type;  // always "file"
    std::string source_path;  // "{file}:{line}", the line 1-based

    // An object of the four members, or an array of exactly four strings in field order.
    static std::expected<EnvConflict, std::string> from_json(const ordered_json& j);
    bool operator==(const EnvConflict&) const = default;
};

// What one removal did, and the content of its backup record.
struct BackupInfo {
    std::string backup_path;
    std::string timestamp;  // "%Y%m%d_%H%M%S", UTC
    std::vector<EnvConflict> conflicts;
};

ordered_json to_json(const EnvConflict& c);
ordered_json to_json(const BackupInfo& b);

struct Assignment {
    std::string name;
    std::string value;
    bool operator==(const Assignment&) const = default;
};

// The one line parse of both operations; none for blank lines, comments and lines without "=".
std::optional<Assignment> parse_assignment(std::string_view line);

// The assignments concerning "codex", "claude" or "velnor" (any case), in file and line order.
// Any other target gives an empty list without looking at anything.
std::expected<std::vector<EnvConflict>, error::Error> detect(std::string_view target);

// Writes a backup record of `conflicts`, then deletes from each named start-up file every
// assignment of the variable. Records that do not name a scanned start-up file and a variable
// of one of the targets are listed in the backup but change nothing.
std::expected<BackupInfo, error::Error> fix(std::vector<EnvConflict> conflicts);

// Removes the temporary files that a rewrite killed before its rename left beside a start-up file.
void remove_stale_temps();

}  // namespace velnor::env_conflicts
