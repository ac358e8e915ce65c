/*
 * Detects the stored Codex key in auth.json while the switch is off, and takes it out on request.
 * gather does the reading, evaluate decides from the gathered values without touching the disk,
 * and fix runs both before it changes anything. The bytes read once by gather serve the check, the
 * backup and the edit, so all three work on the same content.
 */
#include "stale_auth.hpp"

#include "codex/atomic.hpp"
#include "codex/paths.hpp"
#include "secrets.hpp"
#include "state.hpp"
#include "util/safe_write.hpp"
#include "util/time.hpp"

namespace velnor::stale_auth {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyMember = "OPENAI_API_KEY";

// Shared by evaluate and fix, so a repeated member is resolved the same way in the check and in
// the edit.
std::expected<ordered_json, std::string> parse(std::string_view bytes) {
    return util::json::parse(bytes, util::json::Duplicates::LastWins);
}

}  // namespace

ordered_json to_json(const StaleAuthFinding& f) {
    ordered_json j = ordered_json::object();
    j["authPath"] = f.auth_path;
    j["keySuffix"] = f.key_suffix;
    return j;
}

ordered_json to_json(const StaleAuthFixResult& r) {
    ordered_json j = ordered_json::object();
    j["backupPath"] = r.backup_path ? ordered_json(*r.backup_path) : ordered_json(nullptr);
    return j;
}

std::expected<std::optional<Gathered>, error::Error> gather() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return std::unexpected(paths.error());
    auto key = secrets::get_at(paths->data_dir, secrets::Vendor::Codex);
    if (!key) return std::unexpected(key.error());
    // Without a stored key the work ends here, so a broken state.json goes unreported in that
    // case.
    if (!*key) return std::optional<Gathered>{};
    auto app = state::AppState::load(paths->state_file());
    if (!app) return std::unexpected(app.error());
    auto codex = codex::paths::CodexPaths::resolve();
    if (!codex) return std::unexpected(codex.error());
    auto bytes = codex::atomic::read_bytes_if_exists(codex->auth_json());
    if (!bytes) return std::unexpected(bytes.error());
    // A missing auth.json still gives a Gathered, with auth_bytes none; callers must test both
    // layers.
    return Gathered{std::move(**key), codex->auth_json(), std::move(*bytes), paths->data_dir / "auth-backups",
                    app->codex.active};
}

std::optional<StaleAuthFinding> evaluate(const std::optional<std::string>& auth_bytes, bool codex_on,
                                         std::string_view key, const fs::path& auth_path) {
    // The empty key is ruled out because it would equal an empty member in the file.
    if (codex_on || key.empty() || !auth_bytes) return std::nullopt;
    auto doc = parse(*auth_bytes);
    // Text that does not parse is no finding, not an error: no key can be recognised in it.
    if (!doc || !doc->is_object()) return std::nullopt;
    const ordered_json* value = util::json::find(*doc, kKeyMember);
    // Compares the whole string exactly, so a different key the user put there is left alone.
    if (!value || !value->is_string() || value->get_ref<const std::string&>() != key) return std::nullopt;
    return StaleAuthFinding{error::path_text(auth_path), secrets::suffix(key)};
}

std::expected<StaleAuthFixResult, error::Error> fix() {
    auto gathered = gather();
    if (!gathered) return std::unexpected(gathered.error());
    if (!*gathered || !(*gathered)->auth_bytes) return StaleAuthFixResult{};
    const Gathered& g = **gathered;
    if (!evaluate(g.auth_bytes, g.codex_on, g.key, g.auth_path)) return StaleAuthFixResult{};

    // Earlier backups stay: a second fix in the same second gets a suffixed name.
    auto backup = util::safe_write::write_backup(
        g.backup_dir, "auth-backup-" + util::time::stamp(util::time::now()),
        [&](const fs::path&) -> std::expected<std::string, error::Error> { return *g.auth_bytes; });
    // auth.json is untouched up to here; without a backup nothing is changed.
    if (!backup) return std::unexpected(backup.error());

    auto doc = parse(*g.auth_bytes);
    if (!doc) return std::unexpected(error::Error::json(g.auth_path, doc.error()));
    util::json::remove_member(*doc, kKeyMember);
    // The sign-in decides the file's fate, not whether other members remain: with "tokens" an
    // object the rest is rewritten, with "tokens" null or absent the whole file is removed.
    const ordered_json* tokens = util::json::find(*doc, "tokens");
    if (tokens && !tokens->is_null()) {
        if (auto w = codex::atomic::write_json_pretty(g.auth_path, *doc); !w) return std::unexpected(w.error());
    } else if (auto r = codex::atomic::remove_if_exists(g.auth_path); !r) {
        return std::unexpected(r.error());
    }
    return StaleAuthFixResult{error::path_text(*backup)};
}

}  // namespace velnor::stale_auth
