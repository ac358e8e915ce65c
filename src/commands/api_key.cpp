/*
 * Checks a pasted key against the gateway and files it under the vendor that comes back. Nothing
 * is written until the vendor is known, so a rejected key leaves the stored ones alone.
 */
#include "commands/api_key.hpp"

#include "codex/atomic.hpp"
#include "commands/claude_sync.hpp"
#include "state.hpp"
#include "usage/client.hpp"
#include "util/text.hpp"

namespace velnor::commands {

util::json::ordered_json to_json(const SavedKey& saved) {
    util::json::ordered_json j = util::json::ordered_json::object();
    j["vendor"] = std::string(secrets::vendor_text(saved.vendor));
    return j;
}

Result<SavedKey> validate_and_save_api_key(const std::string& base_url, const std::string& key) {
    const std::string text = util::text::lossy_utf8(key);
    const std::string trimmed(util::text::trim(text));
    if (trimmed.empty()) return std::unexpected("invalid_api_key");
    auto vendor = usage::detect_vendor(base_url, trimmed);
    if (!vendor) return std::unexpected(vendor.error().code());
    // The request succeeded but named no vendor, which is reported apart from a failed request.
    if (!*vendor) return std::unexpected("unrecognized_key");
    if (auto stored = secrets::put(**vendor, trimmed); !stored) return err(stored.error());
    auto paths = state::AppPaths::resolve();
    if (!paths) return err(paths.error());
    // The cached figures belong to the key just replaced.
    (void)codex::atomic::remove_if_exists(paths->usage_cache_for(**vendor));
    // The sync takes the switch lock itself, so this function must not be called with that lock
    // held.
    if (**vendor == secrets::Vendor::Claude) sync_claude_key_if_active(*paths, trimmed);
    return SavedKey{**vendor};
}

}  // namespace velnor::commands
