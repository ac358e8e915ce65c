/*
 * Keeps a gateway key per vendor as a small file in the data directory, with one shared legacy
 * file as fallback. Reads go through read_key, so a file holding nothing but white space counts as
 * no key. Results have two layers: the outer expected carries a failure, the inner optional tells
 * whether a key was found. Once classify_legacy_at has moved the shared key to one vendor, the
 * other no longer finds it through get_at.
 */
#include "secrets.hpp"

#include "codex/atomic.hpp"
#include "state.hpp"
#include "util/text.hpp"

namespace velnor::secrets {

std::string_view vendor_text(Vendor vendor) { return vendor == Vendor::Claude ? "claude" : "codex"; }

// Matches exactly, case included: "Claude" gives none.
std::optional<Vendor> parse_vendor(std::string_view text) {
    if (text == "claude") return Vendor::Claude;
    if (text == "codex") return Vendor::Codex;
    return std::nullopt;
}

std::filesystem::path key_file(const std::filesystem::path& data_dir, Vendor vendor) {
    return data_dir / ("secret-" + std::string(vendor_text(vendor)));
}

std::filesystem::path legacy_key_file(const std::filesystem::path& data_dir) { return data_dir / "secret"; }

std::expected<std::optional<std::string>, error::Error> read_key(const std::filesystem::path& path) {
    auto bytes = codex::atomic::read_bytes_if_exists(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<std::string>{};
    std::string text = util::text::lossy_utf8(**bytes);
    std::string_view key = util::text::trim(text);
    if (key.empty()) return std::optional<std::string>{};
    // key is a view into the local text, so the result needs its own copy.
    return std::optional<std::string>(std::string(key));
}

std::expected<std::optional<std::string>, error::Error> get_at(const std::filesystem::path& data_dir, Vendor vendor) {
    auto key = read_key(key_file(data_dir, vendor));
    // Returns on an error as well as on a key, so an unreadable vendor file is reported instead of
    // being hidden by the legacy key.
    if (!key || *key) return key;
    return read_key(legacy_key_file(data_dir));
}

std::expected<std::optional<std::string>, error::Error> any() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return std::unexpected(paths.error());
    auto codex = get_at(paths->data_dir, Vendor::Codex);
    // As get_at falls back, the order is secret-codex, secret, secret-claude: a legacy key wins
    // over Claude's own.
    if (!codex || *codex) return codex;
    return get_at(paths->data_dir, Vendor::Claude);
}

std::expected<void, error::Error> put(Vendor vendor, std::string_view key) {
    auto paths = state::AppPaths::resolve();
    if (!paths) return std::unexpected(paths.error());
    return codex::atomic::write_bytes_with_mode(key_file(paths->data_dir, vendor), key, 0600);
}

std::string suffix(std::string_view key) { return std::string(util::text::last_chars(key, 4)); }

std::expected<void, error::Error> classify_legacy_at(const std::filesystem::path& data_dir, Vendor vendor) {
    auto legacy = read_key(legacy_key_file(data_dir));
    if (!legacy) return std::unexpected(legacy.error());
    if (!*legacy) return {};
    auto own = read_key(key_file(data_dir, vendor));
    if (!own) return std::unexpected(own.error());
    // The copy is written before the legacy file goes; a failed write returns with the legacy key
    // still in place.
    if (!*own) {
        if (auto w = codex::atomic::write_bytes_with_mode(key_file(data_dir, vendor), **legacy, 0600); !w) return w;
    }
    return codex::atomic::remove_if_exists(legacy_key_file(data_dir));
}

}  // namespace velnor::secrets
