/*
 * Decides from the bytes of a JSON sign-in record whether the placeholder may take its place, and
 * writes, recognises or removes that placeholder on disk. The file functions read through `atomic`
 * and leave the judgement to the predicates on the parsed root, which hold no state. Text that is
 * not blank but does not parse counts as neither due nor ours, so it stays untouched.
 */
#include "codex/auth_json.hpp"

#include "codex/atomic.hpp"
#include "util/text.hpp"

namespace velnor::codex::auth_json {
namespace {

using util::json::ordered_json;

std::optional<ordered_json> parse_lossy(std::string_view bytes) {
    auto doc = util::json::parse(util::text::lossy_utf8(bytes), util::json::Duplicates::LastWins);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

bool has_usable_key(const ordered_json& root) {
    const ordered_json* key = util::json::find(root, "OPENAI_API_KEY");
    return key && key->is_string() && !util::text::trim(key->get_ref<const std::string&>()).empty();
}

bool has_tokens(const ordered_json& root) {
    const ordered_json* tokens = util::json::find(root, "tokens");
    // Any other value counts as tokens, even an empty string or array.
    return tokens && !tokens->is_null() && !(tokens->is_object() && tokens->empty());
}

bool is_blank(std::string_view text) { return util::text::trim(text).empty(); }

}  // namespace

bool stub_due(const std::optional<std::string>& bytes) {
    if (!bytes) return true;
    std::string text = util::text::lossy_utf8(*bytes);
    // Tested before parsing: empty text is no JSON and would otherwise end as "not due" below.
    if (is_blank(text)) return true;
    auto root = parse_lossy(text);
    if (!root || !root->is_object()) return false;
    // The second half catches a sign-in that also carries a key: `auth_mode` "chatgpt" with tokens
    // is due even beside a usable key. The placeholder's own key is usable, so a second seeding
    // writes nothing.
    return (!has_usable_key(*root) && !has_tokens(*root)) || is_chatgpt_login(*root);
}

std::expected<bool, error::Error> seed_stub(const std::filesystem::path& path) {
    auto bytes = atomic::read_bytes_if_exists(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!stub_due(*bytes)) return false;
    if (auto w = atomic::write_bytes_with_mode(path, kPlaceholderRecord, 0600); !w) return std::unexpected(w.error());
    return true;
}

std::expected<bool, error::Error> is_our_stub(const std::filesystem::path& path) {
    // The placeholder is only ever a file: whatever else stands there is the user's.
    if (atomic::exists_but_not_a_file(path)) return false;
    auto bytes = atomic::read_bytes_if_exists(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return false;
    auto root = parse_lossy(**bytes);
    if (!root) return false;
    const ordered_json* key = util::json::find(*root, "OPENAI_API_KEY");
    const ordered_json* tokens = util::json::find(*root, "tokens");
    // Narrower than `has_tokens`: an empty `tokens` object already makes the file not ours.
    return key && key->is_string() && key->get_ref<const std::string&>() == kPlaceholderKey &&
           (!tokens || tokens->is_null());
}

std::expected<bool, error::Error> remove_stub_if_ours(const std::filesystem::path& path) {
    auto ours = is_our_stub(path);
    // Passes on both a read error and a plain false.
    if (!ours || !*ours) return ours;
    if (auto r = atomic::remove_if_exists(path); !r) return std::unexpected(r.error());
    return true;
}

bool is_chatgpt_login(const ordered_json& root) {
    if (!has_tokens(root)) return false;
    // A string `auth_mode` decides alone; the key matters only without one, and there an empty
    // string is not null, so the answer is false.
    if (const ordered_json* mode = util::json::find(root, "auth_mode"); mode && mode->is_string())
        return mode->get_ref<const std::string&>().starts_with("chatgpt");
    const ordered_json* key = util::json::find(root, "OPENAI_API_KEY");
    return !key || key->is_null();
}

bool is_chatgpt_login_bytes(std::string_view bytes) {
    auto root = parse_lossy(bytes);
    return root && is_chatgpt_login(*root);
}

}  // namespace velnor::codex::auth_json
