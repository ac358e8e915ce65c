#include "util/json.hpp"

#include <limits>
#include <set>

namespace velnor::util::json {
namespace {

// nlohmann's message is "[json.exception.parse_error.N] parse error at line L, column C: what; last read: '…'".
// Keep the kind and the position, drop the excerpt.
std::string describe(const nlohmann::json::parse_error& e) {
    std::string msg = e.what();
    if (auto cut = msg.find("; last read: '"); cut != std::string::npos) msg.erase(cut);
    std::string where;
    if (auto at = msg.find(" at line "); at != std::string::npos) {
        auto colon = msg.find(": ", at);
        if (colon != std::string::npos) {
            where = msg.substr(at + 1, colon - at - 1);
            msg = msg.substr(colon + 2);
            if (auto comma = where.find(", column "); comma != std::string::npos) where.erase(comma, 1);
            return msg + " " + where;
        }
    }
    if (auto colon = msg.find(": "); colon != std::string::npos) msg = msg.substr(colon + 2);
    return msg;
}

std::string with_context(std::string_view base, std::string_view key, std::string_view record) {
    return std::string(base) + " (`" + std::string(key) + "` in " + std::string(record) + ")";
}

}  // namespace

std::expected<ordered_json, std::string> parse(std::string_view bytes, Duplicates duplicates,
                                               std::string_view open_map) {
    struct Frame {
        bool object;
        bool open;  // the members are names others chose, not record fields
        std::set<std::string> keys;
        std::string last_key;
    };
    std::vector<Frame> frames;
    std::optional<std::string> duplicate;
    auto callback = [&](int, nlohmann::json::parse_event_t event, ordered_json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (duplicates == Duplicates::LastWins) return true;
        switch (event) {
            case E::object_start:
            case E::array_start: {
                bool open = event == E::object_start && !open_map.empty() && !frames.empty() &&
                            frames.back().object && frames.back().last_key == open_map;
                frames.push_back({event == E::object_start, open, {}, {}});
                break;
            }
            case E::object_end:
            case E::array_end:
                if (!frames.empty()) frames.pop_back();
                break;
            case E::key:
                if (!frames.empty()) {
                    Frame& f = frames.back();
                    f.last_key = parsed.get<std::string>();
                    if (!f.open && !f.keys.insert(f.last_key).second && !duplicate) duplicate = f.last_key;
                }
                break;
            case E::value: break;
        }
        return true;
    };
    try {
        ordered_json doc = ordered_json::parse(bytes.begin(), bytes.end(), callback);
        if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
        return doc;
    } catch (const nlohmann::json::parse_error& e) {
        return std::unexpected(describe(e));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("invalid JSON"));
    }
}

std::expected<std::string, std::string> pretty(const ordered_json& value) {
    try {
        return value.dump(2);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(std::string("string is not valid UTF-8"));
    }
}

std::expected<std::string, std::string> compact(const ordered_json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(std::string("string is not valid UTF-8"));
    }
}

const ordered_json* find(const ordered_json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

ordered_json* find(ordered_json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool remove_member(ordered_json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    if (it == object.end()) return false;
    if (std::next(it) == object.end()) {
        object.erase(it);
        return true;
    }
    // The object's last member moves into the removed member's place.
    std::string last_key = (--object.end()).key();
    ordered_json rebuilt = ordered_json::object();
    for (auto& [k, v] : object.items()) {
        if (k == key) {
            rebuilt[last_key] = std::move(object[last_key]);
        } else if (k != last_key) {
            rebuilt[k] = std::move(v);
        }
    }
    object = std::move(rebuilt);
    return true;
}

std::string_view type_name(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null: return "null";
        case ordered_json::value_t::boolean: return "boolean";
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned: return "integer";
        case ordered_json::value_t::number_float: return "floating point";
        case ordered_json::value_t::string: return "string";
        case ordered_json::value_t::array: return "sequence";
        case ordered_json::value_t::object: return "map";
        default: return "value";
    }
}

std::expected<Reader, std::string> Reader::open(const ordered_json& value, std::string_view record) {
    if (!value.is_object())
        return std::unexpected("invalid type: " + std::string(type_name(value)) + ", expected " + std::string(record));
    return Reader(value, record);
}

const ordered_json* Reader::member(std::string_view key) const { return find(*object_, key); }

void Reader::fail(std::string_view key, const ordered_json& value, std::string_view expected) {
    if (error_) return;
    error_ = with_context("invalid type: " + std::string(type_name(value)) + ", expected " + std::string(expected),
                          key, record_);
}

bool Reader::read(std::string_view key, const ordered_json& v, bool& out) {
    if (!v.is_boolean()) return fail(key, v, "a boolean"), false;
    out = v.get<bool>();
    return true;
}

bool Reader::read(std::string_view key, const ordered_json& v, std::string& out) {
    if (!v.is_string()) return fail(key, v, "a string"), false;
    out = v.get<std::string>();
    return true;
}

bool Reader::read(std::string_view key, const ordered_json& v, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return true;
    }
    if (v.is_number_integer()) {
        if (!error_)
            error_ = with_context("invalid value: integer `" + v.dump() + "`, expected u64", key, record_);
        return false;
    }
    return fail(key, v, "u64"), false;
}

bool Reader::read(std::string_view key, const ordered_json& v, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        if (!error_) error_ = with_context("invalid value: integer `" + v.dump() + "`, expected u32", key, record_);
        return false;
    }
    if (!read(key, v, wide)) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
}

bool Reader::read(std::string_view key, const ordered_json& v, std::int64_t& out) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return true;
    }
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            if (!error_)
                error_ = with_context("invalid value: integer `" + v.dump() + "`, expected i64", key, record_);
            return false;
        }
        out = static_cast<std::int64_t>(v.get<std::uint64_t>());
        return true;
    }
    return fail(key, v, "i64"), false;
}

bool Reader::read(std::string_view key, const ordered_json& v, double& out) {
    if (!v.is_number()) return fail(key, v, "f64"), false;
    out = v.get<double>();
    return true;
}

bool Reader::read(std::string_view key, const ordered_json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return fail(key, v, "a sequence"), false;
    std::vector<std::string> items;
    for (const auto& item : v) {
        if (!item.is_string()) return fail(key, item, "a string"), false;
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return true;
}

bool Reader::read(std::string_view key, const ordered_json& v, time::Timestamp& out) {
    if (!v.is_string()) return fail(key, v, "an RFC 3339 date and time"), false;
    auto t = time::parse_rfc3339(v.get<std::string>());
    if (!t) {
        if (!error_) error_ = with_context("input is not an RFC 3339 date and time", key, record_);
        return false;
    }
    out = *t;
    return true;
}

bool Reader::read(std::string_view, const ordered_json& v, ordered_json& out) {
    out = v;
    return true;
}

Reader& Reader::optional_bytes(std::string_view key, std::optional<std::string>& out) {
    const ordered_json* v = member(key);
    if (!v || v->is_null()) return *this;
    if (!v->is_array()) return fail(key, *v, "a sequence of bytes"), *this;
    std::string bytes;
    bytes.reserve(v->size());
    for (const auto& item : *v) {
        if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
            if (!error_) {
                error_ = item.is_number_integer()
                             ? with_context("invalid value: integer `" + item.dump() + "`, expected u8", key, record_)
                             : with_context("invalid type: " + std::string(type_name(item)) + ", expected u8", key,
                                            record_);
            }
            return *this;
        }
        bytes.push_back(static_cast<char>(item.get<std::uint64_t>()));
    }
    out = std::move(bytes);
    return *this;
}

Reader& Reader::optional_object(std::string_view key, std::optional<ordered_json>& out) {
    const ordered_json* v = member(key);
    if (!v || v->is_null()) return *this;
    if (!v->is_object()) return fail(key, *v, "a map"), *this;
    out = *v;
    return *this;
}

std::expected<void, std::string> Reader::finish() const {
    if (error_) return std::unexpected(*error_);
    return {};
}

}  // namespace velnor::util::json
