/*
 * Reports account usage with the stored keys and sorts out the key of the single-key layout.
 * get_usage runs classify_legacy_key before its per-vendor lookups, so a key filed by that call is
 * already found under its vendor. The same classification is posted to the task runtime at
 * start-up. What the functions share is the key files in the data directory, not memory.
 */
#include "commands/usage.hpp"

#include <algorithm>
#include <vector>

#include "codex/atomic.hpp"
#include "commands/lifecycle.hpp"
#include "platform/runtime.hpp"
#include "secrets.hpp"
#include "state.hpp"
#include "usage/client.hpp"
#include "usage/figures.hpp"
#include "util/log.hpp"

namespace velnor::commands {

std::expected<usage::ProbeResult, std::string> test_connection(const std::string& base_url) {
    auto key = secrets::any();
    // The outer result reports a failed read, the optional inside it a missing key.
    if (!key) return std::unexpected(key.error().display());
    if (!*key) return std::unexpected("no api key set");
    return usage::probe_result(usage::fetch(base_url, **key));
}

std::expected<usage::UsageFetch, std::string> get_usage(const std::string& base_url, bool force_refresh) {
    classify_legacy_key(base_url);
    auto paths = state::AppPaths::resolve();
    if (!paths) return std::unexpected(paths.error().display());

    std::vector<usage::VendorFigures> figures;
    std::vector<std::string> used;
    for (secrets::Vendor vendor : {secrets::Vendor::Codex, secrets::Vendor::Claude}) {
        auto key = secrets::get_at(paths->data_dir, vendor);
        if (!key) return std::unexpected(key.error().display());
        // With no key for either vendor the loop ends normally and usage_fetch merges an empty
        // list.
        if (!*key) continue;
        // Both tools falling back to the one legacy key: its figures count once.
        if (std::find(used.begin(), used.end(), **key) != used.end()) continue;
        auto vendor_figures = usage::vendor_figures(paths->data_dir, vendor, base_url, **key, force_refresh);
        // One vendor's failure fails the whole call, even when the other's figures are already
        // collected.
        if (!vendor_figures) return std::unexpected(std::move(vendor_figures.error()));
        // The key may be moved away only now, after the request above has used it.
        used.push_back(std::move(**key));
        figures.push_back(std::move(*vendor_figures));
    }
    return usage::usage_fetch(figures);
}

void classify_legacy_key(const std::string& base_url) {
    auto paths = state::AppPaths::resolve();
    if (!paths) return;
    const auto legacy = secrets::legacy_key_file(paths->data_dir);
    auto key = secrets::read_key(legacy);
    if (!key || !*key) return;

    auto vendor = usage::detect_vendor(base_url, **key);
    if (vendor) {
        if (!*vendor) return;  // the model list does not tell: asked again next time
        if (auto filed = secrets::classify_legacy_at(paths->data_dir, **vendor); !filed)
            util::log::line("classify_legacy_key: could not file the key: " + filed.error().display());
        return;
    }
    // Only an explicit rejection removes the file; every other error kind keeps it for a later
    // call.
    if (vendor.error().kind == usage::FetchError::Kind::InvalidApiKey) {
        if (auto dropped = codex::atomic::remove_if_exists(legacy); !dropped)
            util::log::line("classify_legacy_key: could not drop a rejected key: " + dropped.error().display());
        return;
    }
    util::log::line("classify_legacy_key: gateway unavailable (" + vendor.error().code() + "); will retry");
}

void startup_task() { classify_legacy_key(base_url_in_force()); }

void spawn_startup_task() { asio::post(platform::runtime::tasks(), [] { startup_task(); }); }

}  // namespace velnor::commands
