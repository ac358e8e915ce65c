#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/time.hpp"

namespace velnor::util::json {

using ordered_json = nlohmann::ordered_json;

// A record read straight from its bytes rejects a member given twice; a document
// parsed whole first (state.json, settings.json) takes the last value.
enum class Duplicates { Reject, LastWins };

// Deeper documents are refused ("nested too deeply"): no real file comes near, and a copy of a
// value goes down it recursively.
inline constexpr std::size_t kMaxDepth = 256;

// Exactly one JSON document, white space around it allowed; a NUL byte anywhere is refused. The
// error names the kind of failure with its line and column, never an excerpt: these files can
// hold keys.
// With Reject, an object that is the value of a member named `open_map` (when given) is a map
// whose names others choose: there a name given twice takes the later value.
// An array of integers 0 to 255 that is the value of a member named in `byte_members` comes back
// as a binary value (a snapshot's bytes: one byte each instead of one JSON value each).
std::expected<ordered_json, std::string> parse(std::string_view bytes, Duplicates duplicates,
                                               std::string_view open_map = {},
                                               std::span<const std::string_view> byte_members = {});

// Two-space indentation, ": " after keys, non-ASCII kept as UTF-8; no final newline. A binary
// value is written as an array of its bytes on one line ("[104,105]").
// Fails only on text that is not valid UTF-8.
std::expected<std::string, std::string> pretty(const ordered_json& value);
std::expected<std::string, std::string> compact(const ordered_json& value);
// Compact, with invalid UTF-8 in strings written as replacement characters: never fails.
std::string compact_lossy(const ordered_json& value);

// Member lookup that never inserts (unlike non-const operator[]).
const ordered_json* find(const ordered_json& object, std::string_view key);
ordered_json* find(ordered_json& object, std::string_view key);

// Removes `key`, the object's last member taking its place; false when absent.
bool remove_member(ordered_json& object, std::string_view key);

// "null", "boolean", "integer", "floating point", "string", "sequence" or "map".
std::string_view type_name(const ordered_json& value);

// Reads one record's members by the lenient rules: any order, unknown members ignored,
// null absent only for optional members, a wrong type fails the whole record.
class Reader {
public:
    static std::expected<Reader, std::string> open(const ordered_json& value, std::string_view record);

    template <class T>
    Reader& optional(std::string_view key, std::optional<T>& out) {
        if (const ordered_json* v = member(key); v && !v->is_null()) {
            T value{};
            if (read(key, *v, value)) out = std::move(value);
        }
        return *this;
    }

    template <class T>
    Reader& defaulted(std::string_view key, T& out) {
        if (const ordered_json* v = member(key)) read(key, *v, out);
        return *this;
    }

    template <class T>
    Reader& required(std::string_view key, T& out) {
        if (const ordered_json* v = member(key)) {
            read(key, *v, out);
        } else if (!error_) {
            error_ = "missing field `" + std::string(key) + "`";
        }
        return *this;
    }

    // Byte strings are arrays of integers 0 to 255 (or binary values, see `parse`).
    Reader& optional_bytes(std::string_view key, std::optional<std::string>& out);
    // A JSON object kept as it is, member order included.
    Reader& optional_object(std::string_view key, std::optional<ordered_json>& out);

    std::expected<void, std::string> finish() const;

private:
    const ordered_json* member(std::string_view key) const;
    void fail(std::string_view key, const ordered_json& value, std::string_view expected);

    bool read(std::string_view key, const ordered_json& v, bool& out);
    bool read(std::string_view key, const ordered_json& v, std::string& out);
    bool read(std::string_view key, const ordered_json& v, std::uint32_t& out);
    bool read(std::string_view key, const ordered_json& v, std::uint64_t& out);
    bool read(std::string_view key, const ordered_json& v, std::int64_t& out);
    bool read(std::string_view key, const ordered_json& v, double& out);
    bool read(std::string_view key, const ordered_json& v, std::vector<std::string>& out);
    bool read(std::string_view key, const ordered_json& v, time::Timestamp& out);
    bool read(std::string_view key, const ordered_json& v, ordered_json& out);

    template <class T>
        requires requires(const ordered_json& j) { T::from_json(j); }
    bool read(std::string_view, const ordered_json& v, T& out) {
        auto value = T::from_json(v);
        if (!value) {
            if (!error_) error_ = value.error();
            return false;
        }
        out = std::move(*value);
        return true;
    }

    template <class T>
        requires requires(const ordered_json& j) { T::from_json(j); }
    bool read(std::string_view key, const ordered_json& v, std::vector<T>& out) {
        if (!v.is_array()) return fail(key, v, "a sequence"), false;
        std::vector<T> items;
        for (const auto& item : v) {
            T value{};
            if (!read(key, item, value)) return false;
            items.push_back(std::move(value));
        }
        out = std::move(items);
        return true;
    }

    // A map of records keyed by any text.
    template <class T>
        requires requires(const ordered_json& j) { T::from_json(j); }
    bool read(std::string_view key, const ordered_json& v, std::map<std::string, T>& out) {
        if (!v.is_object()) return fail(key, v, "a map"), false;
        std::map<std::string, T> items;
        for (const auto& [name, item] : v.items()) {
            T value{};
            if (!read(key, item, value)) return false;
            items.insert_or_assign(name, std::move(value));
        }
        out = std::move(items);
        return true;
    }

    Reader(const ordered_json& object, std::string_view record) : object_(&object), record_(record) {}

    const ordered_json* object_;
    std::string record_;
    std::optional<std::string> error_;
};

}  // namespace velnor::util::json
