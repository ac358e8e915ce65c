/*
 * Turns a JSON file into report lines with secrets shortened. summarize_json_keys parses the
 * bytes, lists the top-level names and passes each requested member to append_member, which picks
 * a format by the value's type and name. Strings are masked according to the name they stand
 * under, not their content, with one naming rule for top-level members and another for variables
 * inside env.
 */
#include "diagnostics/mask.hpp"

#include "error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velnor::diagnostics {
namespace {

using util::json::ordered_json;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Top-level members whose names say they may hold a key or a token.
bool is_secret_member(std::string_view name) {
    // Case matters and the position does not: "apiKeyHelper" matches through "Key", "monkey" does
    // not.
    return contains(name, "Token") || contains(name, "Key") || contains(name, "KEY");
}

// Variables in an `env` object, by the shell's naming habit.
bool is_secret_variable(std::string_view name) {
    // Only the ending counts: "API_KEY" matches, "KEY_COUNT" does not.
    return name.ends_with("TOKEN") || name.ends_with("KEY") || name.ends_with("SECRET");
}

std::string compact(const ordered_json& value) {
    auto text = util::json::compact(value);
    return text ? *text : std::string("?");
}

// Enough of an address to tell accounts apart without showing it.
std::string shortened_email(const ordered_json& account) {
    const ordered_json* email = util::json::find(account, "emailAddress");
    if (!email || !email->is_string()) return "(no email field)";
    const std::string& text = email->get_ref<const std::string&>();
    std::size_t at = text.find('@');
    if (at == std::string::npos || at == 0) return "***";
    return std::string(util::text::first_chars(text, 1)) + "\u2026@" + text.substr(at + 1);
}

void append_member(std::string& out, std::string_view name, const ordered_json& doc) {
    std::string label = "  " + std::string(name);
    const ordered_json* value = util::json::find(doc, name);
    if (!value) {
        out += label + ": (not present)\n";
    } else if (value->is_string()) {
        const std::string& text = value->get_ref<const std::string&>();
        out += label + ": " + (is_secret_member(name) ? mask_secret(text) : text) + "\n";
    } else if (value->is_object() && name == "env") {
        // env and oauthAccount need their branches ahead of the general object case, which would
        // reduce them to a count.
        out += label + ": (object, " + std::to_string(value->size()) + " keys)\n";
        for (const auto& [key, item] : value->items()) {
            if (item.is_string()) {
                const std::string& text = item.get_ref<const std::string&>();
                out += "    " + key + ": " + (is_secret_variable(key) ? mask_secret(text) : text) + "\n";
            } else {
                out += "    " + key + ": (" + compact(item) + ")\n";
            }
        }
    } else if (value->is_object() && name == "oauthAccount") {
        out += label + ": present (email: " + shortened_email(*value) + ")\n";
    } else if (value->is_object()) {
        // Nested values stay out of the report; only their number is shown.
        out += label + ": (object, " + std::to_string(value->size()) + " keys)\n";
    } else {
        out += label + ": (" + compact(*value) + ")\n";
    }
}

}  // namespace

std::string mask_secret(std::string_view value) {
    // Counts characters, not bytes. At 12, "abcdefghijkl" becomes "abcdef…ijkl" and hides two;
    // with 10 or fewer, head and tail would show the whole value.
    if (util::text::char_count(value) <= 11) return "***";
    return std::string(util::text::first_chars(value, 6)) + "\u2026" + std::string(util::text::last_chars(value, 4));
}

void summarize_json_keys(std::string& out, const std::filesystem::path& path, std::string_view bytes,
                         std::span<const std::string_view> members) {
    // A repeated member does not stop the report; its last value is the one described.
    auto doc = util::json::parse(bytes, util::json::Duplicates::LastWins);
    if (!doc) {
        out += "(invalid JSON in " + error::path_text(path) + ": " + doc.error() + ")\n";
        return;
    }
    if (!doc->is_object()) {
        out += "(root is not an object)\n";
        return;
    }
    std::string keys;
    for (const auto& [key, value] : doc->items()) keys += (keys.empty() ? "" : ", ") + key;
    out += "Top-level keys (" + std::to_string(doc->size()) + "): " + keys + "\n";
    // A requested member the file lacks still gets a line, "(not present)".
    for (std::string_view name : members) append_member(out, name, *doc);
}

}  // namespace velnor::diagnostics
