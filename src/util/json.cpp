/*
 * Reads JSON text into an ordered document, writes documents back as text, and gives records typed
 * access to members with errors that name the member. Reading first swaps byte lists for short
 * marker strings, parses the shorter text and puts the lists back as binary values; if that does
 * not fully succeed, the given text is parsed by itself, so errors describe what the caller
 * passed. Writing turns binary values into number arrays again. A Reader is opened on an object,
 * remembers its first failed read and reports it in finish.
 */
#include "util/json.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>

namespace velnor::util::json {
namespace {

using Members = std::vector<std::pair<const std::string, ordered_json>>;

// The members of an object as the vector they are kept in: appending there skips the ordered
// map's own search for the name, which made an object of n members cost n² comparisons.
Members& members(ordered_json& object) { return object.get_ref<ordered_json::object_t&>(); }

// nlohmann's message is "[json.exception.parse_error.N] parse error at line L, column C: what; last read: '…'".
// Keep the kind and the position, drop the excerpt.
std::string describe(std::string msg) {
    // The excerpt goes first, so input text quoted in it is not searched for a position or a colon
    // below.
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
    // Without a position, what precedes the first colon and space is dropped; a message with none
    // is returned whole.
    if (auto colon = msg.find(": "); colon != std::string::npos) msg = msg.substr(colon + 2);
    return msg;
}

// "at line L column C" of the byte at `offset`, counted as the JSON reader counts.
std::string position_of(std::string_view bytes, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t k = 0; k < offset; ++k) {
        if (bytes[k] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Where the bracket that goes one level too deep stands, strings skipped.
std::size_t too_deep_at(std::string_view bytes) {
    // The count passes kMaxDepth at the same bracket where Builder::open refuses a container, so
    // the position belongs to the failure being reported.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        char c = bytes[k];
        if (in_string) {
            // The byte after a backslash is skipped, so an escaped quote does not end the string.
            if (c == '\\') ++k;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return k;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return bytes.size();
}

// Base `x`, key `k` and record `r` give x (`k` in r).
std::string with_context(std::string_view base, std::string_view key, std::string_view record) {
    return std::string(base) + " (`" + std::string(key) + "` in " + std::string(record) + ")";
}

// Byte lists are read ahead of the JSON reader, which takes a tenth of a microsecond per number:
// each array of plain integers 0 to 255 under a byte member becomes a marker string in a copy of
// the text, and its bytes wait in `lifted` for the marker. A text that already holds the marker's
// beginning is read as it is.
constexpr std::string_view kLiftedMark = "\\u0000velnor-bytes:";  // as written in the text
// The explicit length is needed: the literal starts with a NUL, at which a view made from the
// plain pointer would end.
constexpr std::string_view kLiftedValue = std::string_view("\0velnor-bytes:", 14);  // as the reader gives it

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes of the array that opens at `at` ('['), and the offset just past it; none when it is
// empty or holds anything but plain integers 0 to 255.
std::optional<std::pair<std::vector<std::uint8_t>, std::size_t>> plain_byte_list(std::string_view text, std::size_t at) {
    std::vector<std::uint8_t> bytes;
    std::size_t k = at + 1;
    for (;;) {
        while (k < text.size() && is_space(text[k])) ++k;
        std::size_t digits = 0;
        unsigned value = 0;
        // Four digits are enough to exceed 255 and keep `value` from overflowing; a longer number
        // fails the test below.
        while (k < text.size() && text[k] >= '0' && text[k] <= '9' && digits < 4) {
            value = value * 10 + unsigned(text[k] - '0');
            ++k;
            ++digits;
        }
        // JSON allows no leading zeros, so `07` is left for the reader to reject, while a lone `0`
        // passes. A minus sign, an empty list and a bracket right after a comma stop here with no
        // digits.
        if (digits == 0 || value > 255 || (digits > 1 && text[k - digits] == '0')) return std::nullopt;
        bytes.push_back(std::uint8_t(value));
        while (k < text.size() && is_space(text[k])) ++k;
        if (k >= text.size()) return std::nullopt;
        if (text[k] == ']') return std::pair{std::move(bytes), k + 1};
        // A fraction such as `1.5` stops here, since only a comma or the closing bracket may
        // follow the digits.
        if (text[k] != ',') return std::nullopt;
        ++k;
    }
}

// The text with its byte lists lifted out, or none when nothing was lifted.
std::optional<std::string> lift_byte_lists(std::string_view text, std::span<const std::string_view> byte_members,
                                           std::vector<std::vector<std::uint8_t>>& lifted) {
    if (byte_members.empty() || text.find(kLiftedMark) != std::string_view::npos) return std::nullopt;
    std::string out;
    // `text` up to `copied` is already in `out` with its lists replaced, so unchanged stretches
    // can be appended whole.
    std::size_t copied = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        // Outside strings only an opening quote matters. The inner loop leaves `k` on the closing
        // quote, so a bracket or colon within a string is not taken for structure.
        if (text[k] != '"') continue;
        const std::size_t open = k;
        bool escaped = false;
        for (++k; k < text.size() && text[k] != '"'; ++k) {
            if (text[k] == '\\') {
                escaped = true;
                ++k;
            }
        }
        // An unclosed string ends the search; the reader will report it.
        if (k >= text.size()) break;
        const std::string_view name = text.substr(open + 1, k - open - 1);
        // A name spelled with escapes is not compared here. Builder sees it decoded and collects
        // its bytes itself, so the value is the same and only the speed differs.
        if (escaped || std::find(byte_members.begin(), byte_members.end(), name) == byte_members.end()) continue;
        std::size_t at = k + 1;
        while (at < text.size() && is_space(text[at])) ++at;
        // A matching string without a colon after it is a value, not a member name.
        if (at >= text.size() || text[at] != ':') continue;
        for (++at; at < text.size() && is_space(text[at]);) ++at;
        if (at >= text.size() || text[at] != '[') continue;
        auto list = plain_byte_list(text, at);
        // After a refused list the scan goes on from the name, so members inside that array are
        // still looked at.
        if (!list) continue;
        out.append(text.substr(copied, at - copied));
        out.append("\"").append(kLiftedMark).append(std::to_string(lifted.size())).append("\"");
        lifted.push_back(std::move(list->first));
        copied = list->second;
        // The loop's `++k` then continues at the byte after the closing bracket.
        k = copied - 1;
    }
    if (lifted.empty()) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

// Builds the document from the reader's events: the depth bounded, names given twice judged as
// the mode says, members appended without a search (an index finds a name in a large object).
class Builder {
public:
    // `open_map` and `byte_members` are kept as views, so what they point at must outlive the
    // builder. `lifted` is given only for the shortened text, and its lists are moved out as they
    // are put back.
    Builder(Duplicates duplicates, std::string_view open_map, std::span<const std::string_view> byte_members,
            std::vector<std::vector<std::uint8_t>>* lifted = nullptr)
        : duplicates_(duplicates), open_map_(open_map), byte_members_(byte_members), lifted_(lifted) {}

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(ordered_json::number_integer_t v) { return add(v); }
    // Only an array under a byte member collects. With 1, 2, 300 the first two wait in `bytes`,
    // then 300 turns them into ordinary elements and the array stays an array. Other kinds of item
    // do the same through add.
    bool number_unsigned(ordered_json::number_unsigned_t v) {
        if (!frames_.empty() && frames_.back().collecting) {
            if (v <= 255) {
                frames_.back().bytes.push_back(static_cast<std::uint8_t>(v));
                return true;
            }
            spill(frames_.back());
        }
        return add(v);
    }
    bool number_float(ordered_json::number_float_t v, const std::string&) { return add(v); }
    bool string(std::string& v) {
        // Without `lifted_` a string that looks like a marker is an ordinary string, which is how
        // the second reading keeps it.
        if (lifted_ && v.starts_with(kLiftedValue)) return add_lifted(std::string_view(v).substr(kLiftedValue.size()));
        return add(std::move(v));
    }
    bool binary(ordered_json::binary_t& v) { return add(ordered_json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(ordered_json::object(), true); }
    bool start_array(std::size_t) { return open(ordered_json::array(), false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // The reader gives a name just before its value, so one waiting name per frame is enough; add
    // and open use it.
    bool key(std::string& name) {
        Frame& f = frames_.back();
        f.key = std::move(name);
        return true;
    }

    // Returning false stops the reader; the message waits for parse to collect it.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = describe(e.what());
        return false;
    }

    // Every lifted list was put back, each once: the text held no marker of its own.
    bool all_lifted_back() const { return !lifted_ || lifted_back_ == lifted_->size(); }

    bool too_deep() const { return too_deep_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<std::string>& duplicate() const { return duplicate_; }
    ordered_json take() { return std::move(root_); }

private:
    struct Frame {
        // Points into the document. It stays valid because a container's parent receives no
        // further member while the container is open, so the parent's storage does not move.
        ordered_json* value;
        bool object;
        bool open = false;  // an object whose names others chose
        std::string key;    // the name whose value comes next
        std::unordered_map<std::string, std::size_t> index;  // built once the object grows large
        bool collecting = false;  // an array that may be a byte string
        std::vector<std::uint8_t> bytes;
    };

    // Objects of up to 15 members are searched one by one; from 16 on, find_member uses the index.
    static constexpr std::size_t kIndexFrom = 16;

    // The member's place in the object, when it has one already.
    static std::optional<std::size_t> find_member(Frame& f) {
        Members& m = members(*f.value);
        if (m.size() < kIndexFrom) {
            for (std::size_t k = 0; k < m.size(); ++k)
                if (m[k].first == f.key) return k;
            return std::nullopt;
        }
        // Built at the first lookup that finds 16 members or more; after that add enters each new
        // one. Positions stay right because members are only appended or overwritten here.
        if (f.index.empty())
            for (std::size_t k = 0; k < m.size(); ++k) f.index.emplace(m[k].first, k);
        auto it = f.index.find(f.key);
        if (it == f.index.end()) return std::nullopt;
        return it->second;
    }

    // The marker's list as a binary value; a number out of place (a marker the text wrote
    // itself, spelled otherwise) fails this reading, and the text is read again as it is.
    bool add_lifted(std::string_view index_text) {
        std::size_t index = 0;
        for (char c : index_text) {
            // The size test comes before the multiplication, so a long run of digits ends here
            // instead of wrapping round.
            if (c < '0' || c > '9' || index > lifted_->size()) return false;
            index = index * 10 + std::size_t(c - '0');
        }
        // Lists were numbered in text order and the reader meets them in that order, so the number
        // must equal the count put back so far; a repeated or skipped one fails.
        if (index_text.empty() || index != lifted_back_ || index >= lifted_->size()) return false;
        ++lifted_back_;
        add(ordered_json::binary(std::move((*lifted_)[index])));
        return true;
    }

    // A byte string after all: the bytes so far become elements.
    static void spill(Frame& f) {
        // Once off, `collecting` stays off for this array, so a 5 that follows 300 goes straight
        // in as an element.
        f.collecting = false;
        for (std::uint8_t b : f.bytes) f.value->push_back(b);
        f.bytes = {};
    }

    // Places a value where the innermost open container wants it: as the root, as the next
    // element, or under the waiting name. The address returned lets open point a frame at a new
    // container.
    ordered_json* add(ordered_json v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& f = frames_.back();
        if (f.collecting) spill(f);
        if (!f.object) {
            f.value->push_back(std::move(v));
            return &f.value->back();
        }
        // Reading goes on after a repeated name: {"a":1,"b":2,"a":3} gives a 3, b 2 and, under
        // Reject, `duplicate_` a. parse reports it once the whole text has been read, so a syntax
        // error further on takes precedence.
        if (auto at = find_member(f)) {
            // A name given twice keeps its first place and takes the later value.
            if (duplicates_ == Duplicates::Reject && !f.open && !duplicate_) duplicate_ = f.key;
            ordered_json& slot = members(*f.value)[*at].second;
            slot = std::move(v);
            return &slot;
        }
        Members& m = members(*f.value);
        // Taken before the append, `m.size()` is the place the new member gets. An empty index is
        // left alone, as find_member will build it whole.
        if (!f.index.empty()) f.index.emplace(f.key, m.size());
        m.emplace_back(f.key, std::move(v));
        return &m.back().second;
    }

    bool open(ordered_json container, bool object) {
        // This limit also bounds how deep write recurses over a parsed document.
        if (frames_.size() >= kMaxDepth) {
            too_deep_ = true;
            return false;
        }
        bool open = false, collecting = false;
        if (!frames_.empty() && frames_.back().object) {
            const std::string& name = frames_.back().key;
            // The leave to repeat names covers that object's own members and is not passed down:
            // with open map `model_credits`, two equal model keys pass, but a repeated name inside
            // one model's record is still a duplicate.
            open = object && duplicates_ == Duplicates::Reject && !open_map_.empty() && name == open_map_;
            collecting = !object && std::find(byte_members_.begin(), byte_members_.end(), name) != byte_members_.end();
        }
        // The flags are settled before this because `name` refers into `frames_`, and the push
        // below may move the frames.
        ordered_json* value = add(std::move(container));
        frames_.push_back(Frame{value, object, open, {}, {}, collecting, {}});
        return true;
    }

    bool close() {
        Frame& f = frames_.back();
        // An empty list stays an empty array. plain_byte_list refuses one too, so both readings
        // give the same document.
        if (f.collecting && !f.bytes.empty()) *f.value = ordered_json::binary(std::move(f.bytes));
        frames_.pop_back();
        return true;
    }

    Duplicates duplicates_;
    std::string_view open_map_;
    std::span<const std::string_view> byte_members_;
    std::vector<std::vector<std::uint8_t>>* lifted_;
    std::size_t lifted_back_ = 0;  // they come back in the text's order
    ordered_json root_;
    std::vector<Frame> frames_;
    bool too_deep_ = false;
    std::optional<std::string> error_;
    std::optional<std::string> duplicate_;
};

// Strict: invalid UTF-8 throws. Lossy: it becomes replacement characters.
enum class Utf8 { Strict, Lossy };

// The first three arguments of the lossy form repeat dump's defaults, only to reach the error
// handler after them.
std::string dump_scalar(const ordered_json& v, Utf8 utf8) {
    return utf8 == Utf8::Strict ? v.dump() : v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void write_string(std::string& out, const std::string& text, Utf8 utf8) { out += dump_scalar(ordered_json(text), utf8); }

// Walks the document itself instead of calling dump on the whole, since binary values must come
// out as number arrays; names and scalars still go through dump_scalar.
void write(std::string& out, const ordered_json& v, int indent, int depth, Utf8 utf8 = Utf8::Strict) {
    auto newline = [&](int level) {
        // A negative indent means a single line, and must return before the multiplication, whose
        // negative result would become a huge count.
        if (indent < 0) return;
        out += '\n';
        out.append(std::size_t(indent * level), ' ');
    };
    switch (v.type()) {
        case ordered_json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [name, member] : v.items()) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                write_string(out, name, utf8);
                out += indent < 0 ? ":" : ": ";
                write(out, member, indent, depth + 1, utf8);
            }
            newline(depth);
            out += '}';
            return;
        }
        case ordered_json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                write(out, item, indent, depth + 1, utf8);
            }
            newline(depth);
            out += ']';
            return;
        }
        case ordered_json::value_t::binary: {
            // Written straight into place: a snapshot holds millions of these.
            const auto& bytes = v.get_binary();
            std::size_t at = out.size();
            // Room for the worst case: two brackets and up to four characters a byte. Bytes 7, 42
            // and 255 get 14 places and fill 10 as `[7,42,255]`; the rest is cut off afterwards.
            // Indentation is not applied to these lists.
            out.resize(at + 2 + bytes.size() * 4);
            char* p = out.data() + at;
            *p++ = '[';
            for (std::size_t k = 0; k < bytes.size(); ++k) {
                if (k) *p++ = ',';
                unsigned b = bytes[k];
                if (b >= 100) *p++ = char('0' + b / 100);
                // The test is on the whole number, so 205 keeps its middle zero.
                if (b >= 10) *p++ = char('0' + b / 10 % 10);
                *p++ = char('0' + b % 10);
            }
            *p++ = ']';
            out.resize(std::size_t(p - out.data()));
            return;
        }
        default: out += dump_scalar(v, utf8);
    }
}

std::expected<std::string, std::string> serialise(const ordered_json& value, int indent) {
    // In strict mode invalid UTF-8 makes nlohmann throw; the partly written text is dropped with
    // it.
    try {
        std::string out;
        write(out, value, indent, 0);
        return out;
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(std::string("string is not valid UTF-8"));
    }
}

}  // namespace

std::expected<ordered_json, std::string> parse(std::string_view bytes, Duplicates duplicates,
                                               std::string_view open_map,
                                               std::span<const std::string_view> byte_members) {
    // The reader would take a NUL for the end of the input and never look at what follows.
    if (auto nul = bytes.find('\0'); nul != std::string_view::npos)
        return std::unexpected("NUL byte " + position_of(bytes, nul));
    std::vector<std::vector<std::uint8_t>> lifted;
    if (auto shorter = lift_byte_lists(bytes, byte_members, lifted)) {
        Builder fast(duplicates, open_map, byte_members, &lifted);
        try {
            // The shortened text counts only when it reads without a complaint. A repeated name or
            // a syntax error is left for the second pass, whose positions match the caller's text.
            if (ordered_json::sax_parse(shorter->begin(), shorter->end(), &fast) && !fast.too_deep() && !fast.error() &&
                !fast.duplicate() && fast.all_lifted_back())
                return fast.take();
        } catch (const nlohmann::json::exception&) {
        }
        // A failure is described by the text as it was given.
    }
    // This builder still turns byte lists into binary values, one number at a time, so callers get
    // the same kinds of value either way.
    Builder builder(duplicates, open_map, byte_members);
    try {
        bool ok = ordered_json::sax_parse(bytes.begin(), bytes.end(), &builder);
        // Asked first, because a refused container stops the reader without a parse error of its
        // own.
        if (builder.too_deep()) return std::unexpected("nested too deeply " + position_of(bytes, too_deep_at(bytes)));
        if (builder.error()) return std::unexpected(*builder.error());
        if (!ok) return std::unexpected(std::string("invalid JSON"));
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(std::string("invalid JSON"));
    }
    if (builder.duplicate()) return std::unexpected("duplicate field `" + *builder.duplicate() + "`");
    return builder.take();
}

// Two spaces per level; a string or member name that is not valid UTF-8 gives the error.
std::expected<std::string, std::string> pretty(const ordered_json& value) { return serialise(value, 2); }

// -1 leaves out the line breaks and the space after the colon.
std::expected<std::string, std::string> compact(const ordered_json& value) { return serialise(value, -1); }

// Bad bytes are replaced instead of thrown on, so the text itself is returned with no error to
// check.
std::string compact_lossy(const ordered_json& value) {
    std::string out;
    write(out, value, -1, 0, Utf8::Lossy);
    return out;
}

// Null stands for both a missing member and a value that is not an object; a member holding JSON
// null gives a pointer to that null.
const ordered_json* find(const ordered_json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Members live in a vector, so adding or removing one may leave the returned pointer dangling.
ordered_json* find(ordered_json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The order is not kept: removing b from a, b, c, d leaves a, d, c. The result tells whether there
// was a member to remove.
bool remove_member(ordered_json& object, std::string_view key) {
    if (!object.is_object()) return false;
    Members& m = members(object);
    auto it = std::find_if(m.begin(), m.end(), [&](const auto& member) { return member.first == key; });
    if (it == m.end()) return false;
    // The last member is simply popped; rebuilding it from itself would read an object already
    // destroyed.
    if (std::next(it) != m.end()) {
        // The object's last member moves into the removed member's place. The name is const, so
        // the place is rebuilt, as the ordered map's own erase does.
        std::destroy_at(&*it);
        std::construct_at(&*it, std::move(m.back()));
    }
    m.pop_back();
    return true;
}

// These words go into error messages. Both integer kinds share one, so an integer out of range
// gets a message showing its value instead.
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

// A value that is not an object fails here, before a Reader exists; `record` names what was
// expected.
std::expected<Reader, std::string> Reader::open(const ordered_json& value, std::string_view record) {
    if (!value.is_object())
        return std::unexpected("invalid type: " + std::string(type_name(value)) + ", expected " + std::string(record));
    return Reader(value, record);
}

const ordered_json* Reader::member(std::string_view key) const { return find(*object_, key); }

// The first failure is kept, so later failed reads do not hide where the trouble began.
void Reader::fail(std::string_view key, const ordered_json& value, std::string_view expected) {
    if (error_) return;
    error_ = with_context("invalid type: " + std::string(type_name(value)) + ", expected " + std::string(expected),
                          key, record_);
}

// Like the other overloads that can fail, this leaves `out` as it was on failure, records the
// error and returns false; the comma joins the last two. Kinds are not converted, so 1 is no
// boolean.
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

// nlohmann keeps parsed integers without a minus sign as unsigned, so -1 falls to the second test
// and is shown by value. is_number_integer holds for both kinds, hence this order. 5.0 is a float
// and fails as a wrong type.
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
    // Tested before the wider read, so 4294967296 is refused instead of being cut to 0 by the
    // cast; 4294967295 still fits.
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
        // 9223372036854775807 is the largest value let through; one more would turn negative in
        // the cast.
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

// Integers are taken too, but beyond 2^53 they may be rounded.
bool Reader::read(std::string_view key, const ordered_json& v, double& out) {
    if (!v.is_number()) return fail(key, v, "f64"), false;
    out = v.get<double>();
    return true;
}

bool Reader::read(std::string_view key, const ordered_json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return fail(key, v, "a sequence"), false;
    // Collected apart, so a bad item further on leaves `out` untouched. The message gives the type
    // of that item, not of the list.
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
    // The type was right but the form was not, so this gets its own message.
    if (!t) {
        if (!error_) error_ = with_context("input is not an RFC 3339 date and time", key, record_);
        return false;
    }
    out = *t;
    return true;
}

// Takes the value as it is, null included, and has no failure to report, so the name is unused.
bool Reader::read(std::string_view, const ordered_json& v, ordered_json& out) {
    out = v;
    return true;
}

// Missing and null both leave `out` as it was. A non-empty list arrives as binary when parse was
// told of the member, otherwise as an array of numbers, and both end as the same string.
Reader& Reader::optional_bytes(std::string_view key, std::optional<std::string>& out) {
    const ordered_json* v = member(key);
    if (!v || v->is_null()) return *this;
    if (v->is_binary()) {
        const auto& b = v->get_binary();
        out = std::string(b.begin(), b.end());
        return *this;
    }
    if (!v->is_array()) return fail(key, *v, "a sequence of bytes"), *this;
    std::string bytes;
    bytes.reserve(v->size());
    for (const auto& item : *v) {
        // [1, 300] gets here as an array and fails on 300 with `expected u8`. An empty array skips
        // the loop and gives an empty string, which is not the same as none.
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

// An empty object counts as present and is copied like a filled one.
Reader& Reader::optional_object(std::string_view key, std::optional<ordered_json>& out) {
    const ordered_json* v = member(key);
    if (!v || v->is_null()) return *this;
    if (!v->is_object()) return fail(key, *v, "a map"), *this;
    out = *v;
    return *this;
}

// Members read before or after the failure may already have been stored, so this result has to be
// checked before the record is used.
std::expected<void, std::string> Reader::finish() const {
    if (error_) return std::unexpected(*error_);
    return {};
}

}  // namespace velnor::util::json
