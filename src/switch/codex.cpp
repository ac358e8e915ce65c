#include "switch/codex.hpp"

#include <toml++/toml.h>

#include <utility>

#include "codex/atomic.hpp"
#include "codex/auth_json.hpp"
#include "codex/config_toml.hpp"
#include "util/log.hpp"
#include "util/safe_write.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velnor::switching::codex {
namespace {

namespace fs = std::filesystem;
namespace atomic = velnor::codex::atomic;
namespace auth_json = velnor::codex::auth_json;
namespace config_toml = velnor::codex::config_toml;

std::expected<void, error::Error> write_private(const fs::path& path, std::string_view bytes) {
    return atomic::write_bytes_with_mode(path, bytes, 0600);
}

// The snapshot's bytes as recorded, unless that would switch the takeover back on.
std::string restorable_snapshot(const std::string& bytes, const fs::path& path) {
    std::string text = util::text::lossy_utf8(bytes);
    // A snapshot taken over a live takeover holds the takeover too.
    if (!config_toml::holds_takeover(text)) return bytes;
    auto stripped = config_toml::strip_managed(text, path);
    return stripped ? *stripped : bytes;
}

// Whether `live` is exactly what switching on wrote over the snapshot: the takeover worked out
// again over the snapshot's text, with the address the file carries, gives the same bytes.
bool written_by_takeover(const std::string& live, const std::string& snapshot_text, const fs::path& path) {
    auto url = config_toml::managed_base_url(path);
    if (!url) return false;
    auto again = config_toml::apply_on(snapshot_text, *url, path);
    return again && *again == live;
}

std::expected<void, error::Error> restore_config(const fs::path& path, const std::optional<std::string>& snapshot) {
    auto bytes = atomic::read_bytes_if_exists(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) {
        if (!snapshot) return {};
        return write_private(path, restorable_snapshot(*snapshot, path));
    }
    std::optional<std::string> snapshot_text;
    if (snapshot) snapshot_text = util::text::lossy_utf8(*snapshot);
    // Untouched since the takeover wrote it: the user's own bytes go back, key order and all.
    if (snapshot_text && written_by_takeover(**bytes, *snapshot_text, path))
        return write_private(path, restorable_snapshot(*snapshot, path));
    auto merged = config_toml::restore_key_fields(util::text::lossy_utf8(**bytes), snapshot_text, path);
    if (!merged) return std::unexpected(merged.error());
    // The file did not exist before switch-on: with nothing of the user's left, it goes again.
    if (snapshot || !util::text::trim(*merged).empty()) return write_private(path, *merged);
    return atomic::remove_if_exists(path);
}

// Whether the placeholder is due over auth.json, and what it would displace. A file that cannot
// be read is left alone.
struct StubPlan {
    bool due = false;
    std::optional<std::string> displaced;
};

StubPlan plan_stub(const fs::path& auth) {
    auto before = atomic::read_bytes_if_exists(auth);
    if (!before) {
        util::log::line("switch_codex_on: reading auth.json failed, skipping stub seed: " +
                        before.error().display());
        return {};
    }
    if (!auth_json::stub_due(*before)) return {};
    return {true, std::move(*before)};
}

bool write_stub(const fs::path& auth) {
    auto w = write_private(auth, auth_json::kPlaceholderRecord);
    if (!w)
        util::log::line("switch_codex_on: auth.json stub seed failed (non-fatal): " + w.error().display());
    return w.has_value();
}

std::expected<void, error::Error> flushed(const CodexPaths& paths, std::expected<void, error::Error> done) {
    if (!done) return done;
    return atomic::sync_dir(paths.home);
}

std::expected<void, error::Error> restore_auth(const fs::path& path, const std::string& snapshot,
                                               const state::AppPaths& app) {
    // A directory or the like is no placeholder the takeover wrote: it stays, as a newer file would.
    const bool foreign = atomic::exists_but_not_a_file(path);
    std::expected<std::optional<std::string>, error::Error> bytes = std::optional<std::string>(std::string());
    if (!foreign) bytes = atomic::read_bytes_if_exists(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (*bytes) {
        auto ours = auth_json::is_our_stub(path);
        if (!ours) return std::unexpected(ours.error());
        if (!*ours) {
            if (!foreign && **bytes == snapshot) return {};
            // Signed in again while switched on: the newer file stays, the older one is kept aside.
            auto saved = util::safe_write::write_backup(
                auth_backup_dir(app), "auth-backup-" + util::time::stamp(util::time::now()),
                [&](const fs::path&) -> std::expected<std::string, error::Error> { return snapshot; });
            if (!saved) return std::unexpected(saved.error());
            util::log::line("switch_codex_off: auth.json changed while switched on; kept it, the earlier one is in " +
                            error::path_text(*saved));
            return {};
        }
    }
    return write_private(path, snapshot);
}

}  // namespace

fs::path auth_backup_dir(const state::AppPaths& app) { return app.data_dir / "auth-backups"; }

std::expected<state::CodexOriginals, error::Error> switch_on(const CodexPaths& paths,
                                                             std::string_view proxy_url,
                                                             const BeforeWrite& before_write) {
    const fs::path config = paths.config_toml();
    auto bytes = atomic::read_bytes_if_exists(config);
    if (!bytes) return std::unexpected(bytes.error());
    std::string text = *bytes ? util::text::lossy_utf8(**bytes) : std::string();
    auto applied = config_toml::apply_on(text, proxy_url, config);
    if (!applied) return std::unexpected(applied.error());
    // Asked after the edit, which has had toml++'s verdict on the text by then.
    auto previous_provider = config_toml::top_level_model_provider(text);
    StubPlan stub = plan_stub(paths.auth_json());
    state::CodexOriginals snapshot{std::move(stub.displaced), std::move(*bytes),
                                   std::move(previous_provider)};
    if (before_write) {
        if (auto recorded = before_write(snapshot); !recorded) return std::unexpected(recorded.error());
    }
    if (auto w = write_private(config, *applied); !w) return std::unexpected(w.error());
    // A seed that fails leaves the user's file where the snapshot says it was: nothing is lost.
    if (stub.due) write_stub(paths.auth_json());
    return snapshot;
}

std::expected<void, error::Error> switch_off(const CodexPaths& paths, const std::optional<state::CodexOriginals>& original,
                                             const state::AppPaths& app) {
    const fs::path config = paths.config_toml();
    const fs::path auth = paths.auth_json();
    if (!original) {
        auto bytes = atomic::read_bytes_if_exists(config);
        if (!bytes) return std::unexpected(bytes.error());
        if (*bytes) {
            auto stripped = config_toml::strip_managed(util::text::lossy_utf8(**bytes), config);
            if (!stripped) return std::unexpected(stripped.error());
            if (auto w = write_private(config, *stripped); !w) return w;
        }
        auto removed = auth_json::remove_stub_if_ours(auth);
        if (!removed) return std::unexpected(removed.error());
        return flushed(paths, {});
    }
    if (auto r = restore_config(config, original->config_toml); !r) return r;
    if (!original->auth_json) {
        auto removed = auth_json::remove_stub_if_ours(auth);
        if (!removed) return std::unexpected(removed.error());
        return flushed(paths, {});
    }
    return flushed(paths, restore_auth(auth, *original->auth_json, app));
}

std::optional<std::string> seed_auth_stub_best_effort(const fs::path& auth_json) {
    StubPlan stub = plan_stub(auth_json);
    if (!stub.due || !write_stub(auth_json)) return std::nullopt;
    return std::move(stub.displaced);
}

bool retake_auth(const CodexPaths& paths, std::optional<std::string>& snapshot_auth,
                 const std::function<bool()>& save) {
    StubPlan stub = plan_stub(paths.auth_json());
    if (!stub.due) return false;
    const bool keep =
        stub.displaced && (!snapshot_auth || auth_json::is_chatgpt_login_bytes(*stub.displaced));
    if (keep) {
        // The displaced file lives only in the snapshot from now on: saved first, then replaced.
        std::optional<std::string> before = std::exchange(snapshot_auth, std::move(stub.displaced));
        if (!save()) {
            snapshot_auth = std::move(before);
            return false;
        }
    }
    write_stub(paths.auth_json());
    return keep;
}

std::expected<void, error::Error> release_auth(const CodexPaths& paths, const std::optional<std::string>& snapshot_auth) {
    const fs::path auth = paths.auth_json();
    if (!snapshot_auth) {
        auto removed = auth_json::remove_stub_if_ours(auth);
        if (!removed) return std::unexpected(removed.error());
        return flushed(paths, {});
    }
    auto ours = auth_json::is_our_stub(auth);
    if (!ours) return std::unexpected(ours.error());
    if (*ours) return flushed(paths, write_private(auth, *snapshot_auth));
    return {};
}

}  // namespace velnor::switching::codex
