#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

// Every edit of the Codex CLI's config.toml. The file is edited, never re-modelled: what an edit
// does not touch comes out byte for byte, except that key/value and table header lines are
// re-ended with "\n". Nothing here reads state or writes files; the text functions take the text
// (invalid UTF-8 already replaced) and the path it came from, used only to name it in an error.
namespace velnor::codex::config_toml {

// Follows the managed `openai_base_url` value on its line; written, never tested.
inline constexpr std::string_view MANAGED_COMMENT = " # managed by Velnor \u2014 removed when the switch is turned off";
// The block that older releases wrote around their provider table.
inline constexpr std::string_view LEGACY_BEGIN_MARKER =
    "# \u2500\u2500 BEGIN GATEWAY SWITCH (managed, do not edit) \u2500\u2500";
inline constexpr std::string_view LEGACY_END_MARKER = "# \u2500\u2500 END GATEWAY SWITCH \u2500\u2500";

// One line-level piece of the file: a key/value pair or a table header, with the blank and
// comment lines directly above it.
struct Item {
    // Text: tables that an edit does not touch, held whole as they render (in `value`, the
    // comment lines above them in `prefix`), so an edit of a large file makes items only for
    // what it may change; `parse` never gives one.
    enum class Kind { KeyValue, Table, ArrayTable, Text };
    Kind kind = Kind::KeyValue;
    std::string prefix;                 // the blank and comment lines above, with their own line ends
    std::string indent;                 // white space before the key or "["
    std::string key_text;               // as written: `a . "b"` (inside the brackets for a header)
    std::vector<std::string> key_path;  // decoded key segments
    std::string before_eq;              // white space between the key and "=" (inside "[" for a header)
    std::string after_eq;               // white space between "=" and the value (before "]" for a header)
    std::string value;                  // the value exactly as written, possibly over several lines
    std::string trailer;                // after the value (or "]") to the line end: spaces and a comment
    std::string line_end;               // "\n", "\r\n" or "" at the end of the file
    std::size_t line = 0;               // 1-based line of the key or "[" in the text it came from
};

// A scanned document: its items in file order, the blank and comment lines after the last one,
// and whether the file began with a UTF-8 byte order mark.
struct Document {
    bool bom = false;
    std::vector<Item> items;
    std::string tail;
};

// "http://127.0.0.1:" + one or more ASCII digits + "/v1", byte for byte.
bool is_managed_base_url(std::string_view text);

// Scans `text` into items; toml++ judges validity first (a dotted key of more than 256 parts is
// refused before it: toml++ would overflow the stack). Failure: `Error::Toml` naming `path`.
std::expected<Document, error::Error> parse(std::string_view text, const std::filesystem::path& path);

// Every untouched byte as read; key/value and header lines end with "\n".
std::string render(const Document& doc);

// The current managed shape: `openai_base_url` = `proxy_url` with MANAGED_COMMENT, no
// top-level `model_provider`, no older shape.
std::expected<std::string, error::Error> apply_on(std::string_view text, std::string_view proxy_url,
                                                  const std::filesystem::path& path);

// Without the managed `openai_base_url` (a user's own address stays) and the older shape.
std::expected<std::string, error::Error> strip_managed(std::string_view text, const std::filesystem::path& path);

// Switch-off with a snapshot: `strip_managed`, then `model_provider`, `openai_base_url` and
// `model` taken back from the snapshot text (a snapshot that does not parse is ignored). A
// snapshot's managed address or `model_provider = "gateway"` counts as absent, so switching
// off never puts the takeover back.
std::expected<std::string, error::Error> restore_key_fields(std::string_view current,
                                                            std::optional<std::string_view> snapshot,
                                                            const std::filesystem::path& path);

// Sets the top-level `model` to `model` as a TOML string, or removes it when none.
std::expected<std::string, error::Error> set_top_level_model(std::string_view text,
                                                             std::optional<std::string_view> model,
                                                             const std::filesystem::path& path);

// The top-level `model` when it is a string.
std::expected<std::optional<std::string>, error::Error> top_level_model(std::string_view text,
                                                                         const std::filesystem::path& path);

// The top-level `model_provider` when it is a string; none also when the text does not parse.
std::optional<std::string> top_level_model_provider(std::string_view text);

// The text carries the older block, a managed address or `model_provider = "gateway"`, as a
// snapshot taken over a live takeover does; false when it does not parse.
bool holds_takeover(std::string_view text);

// Removes `model_provider = "gateway"` and the `gateway` entry of a `model_providers` table
// (and the table when that leaves it empty).
void strip_legacy(Document& doc);

// The text without the first block from the line holding LEGACY_BEGIN_MARKER through the line
// holding LEGACY_END_MARKER; unchanged when either is missing.
std::string strip_block(std::string_view text);

// The file holds LEGACY_BEGIN_MARKER; false when missing or unreadable.
bool is_legacy_format(const std::filesystem::path& path);

// The managed top-level `openai_base_url`, else the older `model_providers.gateway.base_url`
// string; none when missing, unreadable or not TOML.
std::optional<std::string> managed_base_url(const std::filesystem::path& path);

// The file carries the older block, or a managed address.
bool has_takeover(const std::filesystem::path& path);

}  // namespace velnor::codex::config_toml
