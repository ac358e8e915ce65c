#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/server.hpp"
#include "util/json.hpp"

namespace velnor::health {

using util::json::ordered_json;

// One problem that keeps a switched-on tool from reaching the gateway.
struct HealthFinding {
    std::string kind;  // "proxy_down", "proxy_foreign", "remote_url_override", "untrusted_cached_base_url"
    std::string detail;
    bool fixable = false;
    bool operator==(const HealthFinding&) const = default;
};

struct RepairOutcome {
    std::string kind;  // as asked for, also when unknown
    bool ok = false;
    std::string detail;
    bool operator==(const RepairOutcome&) const = default;
};

ordered_json to_json(const HealthFinding& f);
ordered_json to_json(const RepairOutcome& o);

// The problems in a fixed order: proxy, process environment, shell start-up files, cached base
// URL. Never fails: whatever cannot be looked at adds nothing. `proxy_port` is the port probed
// and named (tests pass a free one).
std::vector<HealthFinding> check(std::uint16_t proxy_port = proxy::PORT);

// Repairs one kind; the caller holds the switch lock. Never fails: a failure is an outcome.
RepairOutcome repair_one(std::string_view kind);

}  // namespace velnor::health
