/*
 * Turns the display name and account email into a JSON file and back; to_json and from_json must
 * agree on the key names.
 */
#include "preferences.hpp"

#include "codex/atomic.hpp"

namespace velnor::preferences {

std::expected<Preferences, error::Error> Preferences::load(const std::filesystem::path& path) {
    auto prefs = codex::atomic::read_json_if_exists<Preferences>(path);
    if (!prefs) return std::unexpected(prefs.error());
    // A failed read has already returned above, so defaults stand in only for an absent record,
    // never for an error.
    return prefs->value_or(Preferences{});
}

std::expected<void, error::Error> Preferences::save(const std::filesystem::path& path) const {
    auto text = util::json::pretty(to_json(*this));
    if (!text) return std::unexpected(error::Error::json(path, text.error()));
    // Mode 0600 leaves the file to its owner, as it may hold an email address.
    return codex::atomic::write_bytes_with_mode(path, *text + "\n", 0600);
}

std::expected<Preferences, std::string> Preferences::from_json(const util::json::ordered_json& j) {
    auto r = util::json::Reader::open(j, "struct Preferences");
    if (!r) return std::unexpected(r.error());
    Preferences p;
    r->optional("display_name", p.display_name).optional("account_email", p.account_email);
    // A failure here discards the partly filled p.
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return p;
}

util::json::ordered_json to_json(const Preferences& prefs) {
    util::json::ordered_json j = util::json::ordered_json::object();
    // Unset fields are left out, not written as null; a set but empty string is still written.
    if (prefs.display_name) j["display_name"] = *prefs.display_name;
    if (prefs.account_email) j["account_email"] = *prefs.account_email;
    return j;
}

}  // namespace velnor::preferences
