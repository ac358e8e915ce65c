#include "codex/config_toml.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

#include "codex/atomic.hpp"
#include "util/text.hpp"

namespace velnor::codex::config_toml {
namespace {

constexpr std::string_view kManagedPrefix = "http://127.0.0.1:";
constexpr std::string_view kManagedSuffix = "/v1";

// The reader's position and the kind of fault, never the quoted piece of the file it saw:
// config.toml can hold tokens.
std::string parse_error_text(const toml::parse_error& e) {
    std::string description(e.description());
    std::size_t cut = description.find('\'');
    if (std::size_t saw = description.find(" saw "); saw < cut) cut = saw;
    description.resize(std::min(cut, description.size()));
    while (!description.empty() && (description.back() == ' ' || description.back() == ',' || description.back() == ':'))
        description.pop_back();
    return "TOML parse error at line " + std::to_string(e.source().begin.line) + ", column " +
           std::to_string(e.source().begin.column) + ": " + description;
}

// toml++ follows a dotted key down one call per part, so a key of many thousand parts ends the
// process; no real key comes near this.
constexpr std::size_t kMaxKeyParts = 256;

// Where a dotted key (or header) has too many parts, found without reading the document:
// comments and strings are skipped, and every other byte that cannot stand in a key ends a run
// of dots. A float or a time has one dot at most, so only a key gets this far.
std::optional<std::string> key_with_too_many_parts(std::string_view t) {
    std::size_t dots = 0, line = 1, line_start = 0;
    auto bare = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == ' ' || c == '\t';
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '#') {
            while (i + 1 < t.size() && t[i + 1] != '\n') ++i;
            dots = 0;
        } else if (c == '"' || c == '\'') {
            const bool basic = c == '"';
            const bool triple = t.substr(i, 3) == std::string_view(basic ? "\"\"\"" : "'''");
            std::size_t k = i + (triple ? 3 : 1);
            for (; k < t.size(); ++k) {
                if (t[k] == '\n') {
                    if (!triple) break;  // an unclosed string: toml++ stops at this line
                    ++line;
                    line_start = k + 1;
                } else if (basic && t[k] == '\\') {
                    if (k + 1 < t.size() && t[k + 1] != '\n') ++k;
                } else if (t[k] == c && (!triple || t.substr(k, 3) == t.substr(i, 3))) {
                    if (triple) {
                        k += 2;
                        // Up to two quotes of the content may stand right before the closing three.
                        while (k + 1 < t.size() && t[k + 1] == c) ++k;
                    }
                    break;
                }
            }
            i = k < t.size() && t[k] == '\n' ? k - 1 : k;
        } else if (c == '.') {
            if (++dots >= kMaxKeyParts)
                return "TOML parse error at line " + std::to_string(line) + ", column " +
                       std::to_string(i - line_start + 1) + ": a dotted key of more than " +
                       std::to_string(kMaxKeyParts) + " parts";
        } else if (!bare(c)) {
            dots = 0;
            if (c == '\n') ++line, line_start = i + 1;
        }
    }
    return std::nullopt;
}

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    if (auto refused = key_with_too_many_parts(text)) return std::unexpected(std::move(*refused));
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(parse_error_text(e));
    }
}

using Verdict = std::expected<void, std::string>;

// toml++'s verdict on one whole document, perhaps still being reached on a thread of its own.
struct Judgement {
    std::shared_ptr<const std::string> text;  // its own pointer: the thread must not hold the judgement
    std::shared_future<Verdict> verdict;
};

// toml++ takes the better part of a second over a file of ten megabytes. So the last two
// documents judged are remembered (one command looks at one file several times: is it taken
// over, the edit, what the file held; and an edit's result is the next one's input), and an
// edit's input is judged while the edit goes on.
class Judge {
public:
    // The verdict on `text`, reached on another thread when it is not known yet.
    static std::shared_ptr<const Judgement> start(std::string_view text) {
        return judge(text, [](const std::shared_ptr<Judgement>& j) {
            try {
                j->verdict = std::async(std::launch::async, [text = j->text] { return check(*text); }).share();
            } catch (const std::system_error&) {
                reach_here(*j);  // no thread to spare
            }
        });
    }

    // The verdict on `text`, waited for.
    static Verdict now(std::string_view text) {
        return judge(text, [](const std::shared_ptr<Judgement>& j) { reach_here(*j); })->verdict.get();
    }

    // A text whose verdict is another's: an edit's result judged by its changed part alone (see
    // `checked_render`) stands or falls with the edit's input.
    static void same_as(std::string_view text, const Judgement& input) {
        judge(text, [&](const std::shared_ptr<Judgement>& j) { j->verdict = input.verdict; });
    }

    // toml++'s verdict, neither remembered nor looked up.
    static Verdict check(std::string_view text) {
        auto table = parse_toml(text);
        if (!table) return std::unexpected(std::move(table.error()));
        return {};
    }

private:
    static void reach_here(Judgement& j) {
        std::promise<Verdict> reached;
        reached.set_value(check(*j.text));
        j.verdict = reached.get_future().share();
    }

    struct Memory {
        std::mutex mutex;
        std::array<std::shared_ptr<const Judgement>, 2> recent;  // the latest first
    };
    static Memory& memory() {
        static Memory m;
        return m;
    }

    template <class Reach>
    static std::shared_ptr<const Judgement> judge(std::string_view text, Reach&& reach) {
        Memory& m = memory();
        std::shared_ptr<const Judgement> dropped;  // released outside the lock
        {
            std::lock_guard lock(m.mutex);
            for (auto& j : m.recent)
                if (j && *j->text == text) return j;
        }
        auto j = std::make_shared<Judgement>();
        j->text = std::make_shared<const std::string>(text);
        reach(j);
        std::lock_guard lock(m.mutex);
        dropped = std::exchange(m.recent[1], std::exchange(m.recent[0], j));
        return j;
    }
};

Verdict validate(std::string_view text) { return Judge::now(text); }

std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto bytes = atomic::read_bytes_if_exists(path);
    if (!bytes || !*bytes) return std::nullopt;
    return util::text::lossy_utf8(**bytes);
}

// One item as the file gets it: every untouched byte, a key or header line ended with "\n".
void render_item(std::string& out, const Item& item, bool with_prefix = true) {
    if (with_prefix) out += item.prefix;
    if (item.kind == Item::Kind::Text) {
        out += item.value;
        return;
    }
    out += item.indent;
    switch (item.kind) {
        case Item::Kind::KeyValue:
            out += item.key_text;
            out += item.before_eq;
            out += '=';
            out += item.after_eq;
            out += item.value;
            break;
        case Item::Kind::Table:
            out += '[';
            out += item.before_eq;
            out += item.key_text;
            out += item.after_eq;
            out += ']';
            break;
        case Item::Kind::ArrayTable:
            out += "[[";
            out += item.before_eq;
            out += item.key_text;
            out += item.after_eq;
            out += "]]";
            break;
        case Item::Kind::Text: break;
    }
    out += item.trailer;
    out += '\n';
}

// The scanner only finds where each piece begins and ends; what it finds counts only in a text
// toml++ accepts (an edit scans while toml++ judges, and waits for the verdict before it gives a
// result). A layout it cannot follow in a valid file is a fault of the scanner, which it reports
// instead of guessing.
struct ScanFailure {
    std::size_t line;
};

class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    Document scan() {
        Document doc;
        doc.bom = take_bom();
        while (next(doc.items.emplace_back(), doc.tail)) {
        }
        doc.items.pop_back();
        return doc;
    }

    // The top level and the tables whose first key part is one of `tables` as items; each run of
    // other tables as one Text item.
    Document scan_for_edit(std::span<const std::string_view> tables) {
        Document doc;
        doc.bom = take_bom();
        bool kept = true;  // the top level is
        std::optional<std::size_t> text;
        for (Item item; next(item, doc.tail); item = Item{}) {
            if (item.kind != Item::Kind::KeyValue)
                kept = std::find(tables.begin(), tables.end(), item.key_path.front()) != tables.end();
            if (kept) {
                text.reset();
                doc.items.push_back(std::move(item));
                continue;
            }
            if (!text) {
                // The comment lines above the run stay its own, as above a header.
                text = doc.items.size();
                Item& run = doc.items.emplace_back();
                run.kind = Item::Kind::Text;
                run.prefix = std::move(item.prefix);
                item.prefix.clear();
            }
            render_item(doc.items[*text].value, item);
        }
        return doc;
    }

    // Each item in turn, none kept: `visit(item)` says whether to go on.
    template <class Visit>
    void scan(Visit&& visit) {
        take_bom();
        std::string tail;
        for (Item item; next(item, tail); item = Item{})
            if (!visit(std::as_const(item))) return;
    }

private:
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";

    bool take_bom() {
        if (!s_.starts_with(kBom)) return false;
        i_ = kBom.size();
        return true;
    }

    // The next item, or false at the end with the last blank and comment lines in `tail`.
    bool next(Item& item, std::string& tail) {
        std::string prefix = take_blank_and_comment_lines();
        if (i_ >= s_.size()) {
            tail = std::move(prefix);
            return false;
        }
        item.prefix = std::move(prefix);
        item.line = line_;
        item.indent = take_spaces();
        if (peek() == '[') {
            scan_header(item);
        } else {
            scan_key_value(item);
        }
        return true;
    }

    // Above toml++'s own limit: only a text toml++ refuses goes deeper.
    static constexpr std::size_t kMaxNesting = 512;

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t depth_ = 0;

    char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
    bool at_end() const { return i_ >= s_.size(); }
    bool looking_at(std::string_view what) const { return s_.substr(i_).starts_with(what); }
    [[noreturn]] void fail() const { throw ScanFailure{line_}; }

    void advance(std::size_t n = 1) {
        for (std::size_t k = 0; k < n && i_ < s_.size(); ++k, ++i_)
            if (s_[i_] == '\n') ++line_;
    }

    std::string take_spaces() {
        std::size_t from = i_;
        while (peek() == ' ' || peek() == '\t') advance();
        return std::string(s_.substr(from, i_ - from));
    }

    bool at_line_end() const { return at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }

    std::string take_line_end() {
        if (at_end()) return {};
        if (peek() == '\n') {
            advance();
            return "\n";
        }
        if (peek() == '\r' && peek(1) == '\n') {
            advance(2);
            return "\r\n";
        }
        fail();
    }

    // A comment runs to the line end; toml++ has already refused a lone "\r" in it.
    void skip_comment() {
        while (!at_line_end()) advance();
    }

    std::string take_blank_and_comment_lines() {
        std::size_t from = i_;
        while (!at_end()) {
            std::size_t line_start = i_, line_no = line_;
            while (peek() == ' ' || peek() == '\t') advance();
            if (peek() == '#') skip_comment();
            if (!at_line_end()) {
                i_ = line_start;
                line_ = line_no;
                break;
            }
            take_line_end();
        }
        return std::string(s_.substr(from, i_ - from));
    }

    // After the value or "]": spaces, an optional comment, then the line end (not taken).
    std::string take_trailer() {
        std::size_t from = i_;
        while (peek() == ' ' || peek() == '\t') advance();
        if (peek() == '#') skip_comment();
        if (!at_line_end()) fail();
        return std::string(s_.substr(from, i_ - from));
    }

    static bool is_key_delimiter(char c) {
        return c == ' ' || c == '\t' || c == '.' || c == '=' || c == '[' || c == ']' || c == '"' || c == '\'' ||
               c == '#' || c == '\r' || c == '\n' || c == ',' || c == '{' || c == '}' || c == '\0';
    }

    unsigned hex_digits(std::size_t n) {
        unsigned value = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = peek();
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else fail();
            value = value * 16 + d;
            advance();
        }
        return value;
    }

    // One key segment, decoded: bare, "basic" with escapes, or 'literal'.
    std::string scan_key_segment() {
        std::string out;
        if (peek() == '"') {
            advance();
            while (peek() != '"') {
                if (at_line_end()) fail();
                if (peek() != '\\') {
                    out += peek();
                    advance();
                    continue;
                }
                advance();
                char e = peek();
                advance();
                switch (e) {
                    case 'b': out += '\b'; break;
                    case 't': out += '\t'; break;
                    case 'n': out += '\n'; break;
                    case 'f': out += '\f'; break;
                    case 'r': out += '\r'; break;
                    case 'e': out += '\x1b'; break;
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case 'u': util::text::append_utf8(out, hex_digits(4)); break;
                    case 'U': util::text::append_utf8(out, hex_digits(8)); break;
                    default: fail();
                }
            }
            advance();
        } else if (peek() == '\'') {
            advance();
            while (peek() != '\'') {
                if (at_line_end()) fail();
                out += peek();
                advance();
            }
            advance();
        } else {
            while (!is_key_delimiter(peek())) {
                out += peek();
                advance();
            }
            if (out.empty()) fail();
        }
        return out;
    }

    // A dotted key; `text` gets it as written, from its first to its last segment.
    std::vector<std::string> scan_key(std::string* text) {
        std::vector<std::string> path;
        std::size_t from = i_, last_end = i_;
        while (true) {
            path.push_back(scan_key_segment());
            last_end = i_;
            std::size_t before_dot = i_, line_no = line_;
            take_spaces();
            if (peek() != '.') {
                i_ = before_dot;
                line_ = line_no;
                break;
            }
            advance();
            take_spaces();
        }
        if (text) *text = std::string(s_.substr(from, last_end - from));
        return path;
    }

    void skip_space_comments_and_newlines() {
        while (true) {
            take_spaces();
            if (peek() == '#') skip_comment();
            if (at_end() || !at_line_end()) return;
            take_line_end();
        }
    }

    void scan_multiline_string(char quote) {
        advance(3);
        while (true) {
            if (at_end()) fail();
            if (quote == '"' && peek() == '\\') {
                advance(2);
                continue;
            }
            if (peek() == quote && peek(1) == quote && peek(2) == quote) {
                // Up to two quotes of the content may stand right before the closing three.
                std::size_t run = 0;
                while (peek(run) == quote) ++run;
                if (run > 5) fail();
                advance(run);
                return;
            }
            advance();
        }
    }

    void scan_single_line_string(char quote) {
        advance();
        while (peek() != quote) {
            if (at_line_end()) fail();
            if (quote == '"' && peek() == '\\') advance();
            advance();
        }
        advance();
    }

    static bool is_scalar_char(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '+' ||
               c == '-' || c == '.' || c == ':';
    }

    static bool is_local_date(std::string_view t) {
        if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
        for (std::size_t k : {0, 1, 2, 3, 5, 6, 8, 9})
            if (t[k] < '0' || t[k] > '9') return false;
        return true;
    }

    // Arrays and inline tables are followed down one call per level; the scanner may see a text
    // before toml++ has judged it (an edit), so it bounds the depth itself.
    void scan_value() {
        if (++depth_ > kMaxNesting) fail();
        scan_one_value();
        --depth_;
    }

    void scan_one_value() {
        char c = peek();
        if (c == '"' || c == '\'') {
            if (peek(1) == c && peek(2) == c) scan_multiline_string(c);
            else scan_single_line_string(c);
        } else if (c == '[') {
            advance();
            while (true) {
                skip_space_comments_and_newlines();
                if (peek() == ']') break;
                scan_value();
                skip_space_comments_and_newlines();
                if (peek() == ',') {
                    advance();
                    continue;
                }
                if (peek() != ']') fail();
                break;
            }
            advance();
        } else if (c == '{') {
            advance();
            while (true) {
                skip_space_comments_and_newlines();
                if (peek() == '}') break;
                scan_key(nullptr);
                take_spaces();
                if (peek() != '=') fail();
                advance();
                take_spaces();
                scan_value();
                skip_space_comments_and_newlines();
                if (peek() == ',') {
                    advance();
                    continue;
                }
                if (peek() != '}') fail();
                break;
            }
            advance();
        } else {
            std::size_t from = i_;
            while (is_scalar_char(peek())) {
                advance();
                // A date and a time may be parted by one space.
                if (peek() == ' ' && peek(1) >= '0' && peek(1) <= '9' && is_local_date(s_.substr(from, i_ - from)))
                    advance();
            }
            if (i_ == from) fail();
        }
    }

    void scan_header(Item& item) {
        advance();
        item.kind = Item::Kind::Table;
        if (peek() == '[') {
            advance();
            item.kind = Item::Kind::ArrayTable;
        }
        item.before_eq = take_spaces();
        item.key_path = scan_key(&item.key_text);
        item.after_eq = take_spaces();
        if (peek() != ']') fail();
        advance();
        if (item.kind == Item::Kind::ArrayTable) {
            if (peek() != ']') fail();
            advance();
        }
        item.trailer = take_trailer();
        item.line_end = take_line_end();
    }

    void scan_key_value(Item& item) {
        item.kind = Item::Kind::KeyValue;
        item.key_path = scan_key(&item.key_text);
        item.before_eq = take_spaces();
        if (peek() != '=') fail();
        advance();
        item.after_eq = take_spaces();
        std::size_t from = i_;
        scan_value();
        item.value = std::string(s_.substr(from, i_ - from));
        item.trailer = take_trailer();
        item.line_end = take_line_end();
    }
};

using Path = std::vector<std::string>;

// An item's path from the root is its table's (the last header's) followed by its own key;
// a header's is its own.
bool under(const Path* table, const Item& item, const Path& prefix) {
    static const Path kRoot;
    const Path& head = item.kind == Item::Kind::KeyValue && table ? *table : kRoot;
    if (head.size() + item.key_path.size() < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
        const std::string& part = k < head.size() ? head[k] : item.key_path[k - head.size()];
        if (part != prefix[k]) return false;
    }
    return true;
}

// Calls `f(k, item, full path is at or below prefix)` for every item in order.
template <class F>
void each_under(const Document& doc, const Path& prefix, F&& f) {
    const Path* table = nullptr;
    for (std::size_t k = 0; k < doc.items.size(); ++k) {
        const Item& item = doc.items[k];
        if (item.kind != Item::Kind::KeyValue) table = &item.key_path;
        f(k, item, under(table, item, prefix));
    }
}

// The full path of an item, given its table.
Path full_path(const Path* table, const Item& item) {
    Path p;
    if (item.kind == Item::Kind::KeyValue && table) p = *table;
    p.insert(p.end(), item.key_path.begin(), item.key_path.end());
    return p;
}

bool has_comment(std::string_view lines) {
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t end = lines.find('\n', at);
        std::string_view line = lines.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos && line[first] == '#') return true;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return false;
}

// Top-level pairs stand before the first header.
std::size_t first_header(const Document& doc) {
    for (std::size_t k = 0; k < doc.items.size(); ++k)
        if (doc.items[k].kind != Item::Kind::KeyValue) return k;
    return doc.items.size();
}

// The top-level pair that gives `key` a value (not a table).
Item* top_level_value(Document& doc, std::string_view key) {
    std::size_t end = first_header(doc);
    for (std::size_t k = 0; k < end; ++k) {
        Item& item = doc.items[k];
        if (item.key_path.size() == 1 && item.key_path[0] == key) return &item;
    }
    return nullptr;
}

const Item* top_level_value(const Document& doc, std::string_view key) {
    return top_level_value(const_cast<Document&>(doc), key);
}

enum class Comments { Drop, Keep };

// Removes every item at or below `prefix`, each with the blank and comment lines it owns. With
// Keep, comment lines above a removed item are the user's and stay where they stand (with the
// blank lines among them): they go with the item that follows, or to the end of the file.
std::size_t remove_all_under(Document& doc, const Path& prefix, Comments comments = Comments::Drop) {
    // In place: the items after a removed one move up, nothing else is copied. A removed header
    // takes all its keys with it, so its slot is not reused while they are read.
    std::size_t kept = 0;
    std::string carried;
    const Path* table = nullptr;
    for (std::size_t k = 0; k < doc.items.size(); ++k) {
        Item& item = doc.items[k];
        const bool header = item.kind != Item::Kind::KeyValue;
        if (header) table = &item.key_path;
        if (under(table, item, prefix)) {
            if (comments == Comments::Keep && has_comment(item.prefix)) carried += item.prefix;
            continue;
        }
        if (!carried.empty()) item.prefix = std::move(carried) + item.prefix, carried.clear();
        if (kept != k) doc.items[kept] = std::move(item);
        if (header) table = &doc.items[kept].key_path;
        ++kept;
    }
    if (!carried.empty()) doc.tail = std::move(carried) + doc.tail;
    std::size_t removed = doc.items.size() - kept;
    doc.items.erase(doc.items.begin() + std::ptrdiff_t(kept), doc.items.end());
    return removed;
}

// A new top-level pair at `at`, which must not be past the first header.
void insert_top_level(Document& doc, std::size_t at, std::string_view key, std::string after_eq, std::string value,
                      std::string trailer, std::string prefix = {}) {
    Item item;
    item.kind = Item::Kind::KeyValue;
    item.prefix = std::move(prefix);
    item.key_text = std::string(key);
    item.key_path = {std::string(key)};
    item.before_eq = " ";
    item.after_eq = std::move(after_eq);
    item.value = std::move(value);
    item.trailer = std::move(trailer);
    item.line_end = "\n";
    doc.items.insert(doc.items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
}

// The last top-level pair: after the others, before the first header and what it owns.
void append_top_level(Document& doc, std::string_view key, std::string after_eq, std::string value,
                      std::string trailer) {
    insert_top_level(doc, first_header(doc), key, std::move(after_eq), std::move(value), std::move(trailer));
}

// A key put back from the snapshot goes back under the comment lines that stood above it there,
// where the takeover left them (see Comments::Keep); else it is appended.
void put_back_top_level(Document& doc, const Item& old) {
    std::string_view above = old.prefix;
    const std::string& key = old.key_path[0];
    if (has_comment(above)) {
        std::size_t header = first_header(doc);
        for (std::size_t k = 0; k <= header && k < doc.items.size(); ++k) {
            Item& item = doc.items[k];
            if (!std::string_view(item.prefix).starts_with(above)) continue;
            item.prefix.erase(0, above.size());
            insert_top_level(doc, k, key, old.after_eq, old.value, old.trailer, std::string(above));
            return;
        }
        if (header == doc.items.size() && std::string_view(doc.tail).starts_with(above)) {
            doc.tail.erase(0, above.size());
            insert_top_level(doc, header, key, old.after_eq, old.value, old.trailer, std::string(above));
            return;
        }
    }
    append_top_level(doc, key, old.after_eq, old.value, old.trailer);
}

// A value given as it is to be written: in place where the key holds a value (the line's
// spacing and comment kept), else as a new last top-level pair (a table of that name removed).
void set_top_level(Document& doc, std::string_view key, const std::string& value) {
    if (Item* item = top_level_value(doc, key)) {
        item->value = value;
        return;
    }
    remove_all_under(doc, {std::string(key)});
    append_top_level(doc, key, " ", value, "");
}

// A pair's value as toml++ reads it, where an edit depends on what the key holds.
std::optional<std::string> string_value(const Item& item) {
    auto table = parse_toml("v = " + item.value + "\n");
    if (!table) return std::nullopt;
    return (*table)["v"].value_exact<std::string>();
}

std::optional<std::string> top_level_string(const Document& doc, std::string_view key) {
    const Item* item = top_level_value(doc, key);
    if (!item) return std::nullopt;
    return string_value(*item);
}

error::Error layout_error(const std::filesystem::path& path, std::size_t line) {
    return error::Error::toml(path, "TOML parse error at line " + std::to_string(line) +
                                        ": layout the editor cannot follow");
}

std::expected<void, error::Error> accepted(const Judgement& judgement, const std::filesystem::path& path) {
    if (auto valid = judgement.verdict.get(); !valid) return std::unexpected(error::Error::toml(path, valid.error()));
    return {};
}

// The tables an edit may change: every other table is kept as text.
constexpr std::string_view kEditedTables[] = {"model_providers", "model_provider", "openai_base_url", "model"};

// The items of a text for an edit, scanned while toml++ judges it. Nothing scanned counts
// before `accepted`: the scanner follows a valid text only.
std::expected<Document, error::Error> scanned(std::string_view text, const std::filesystem::path& path) {
    try {
        return Scanner(text).scan_for_edit(kEditedTables);
    } catch (const ScanFailure& failure) {
        return std::unexpected(layout_error(path, failure.line));
    }
}

// An edit's own result, read again for a further edit.
std::expected<Document, error::Error> reparsed(std::string_view text, const std::filesystem::path& path) {
    if (auto valid = validate(text); !valid) return std::unexpected(error::Error::toml(path, valid.error()));
    return scanned(text, path);
}

// A look through a text's items, none of them kept (`visit(item)` says whether to go on), while
// toml++ judges it: a look that finds nothing needs no verdict.
class Look {
public:
    template <class Visit>
    Look(std::string_view text, Visit&& visit) : judgement_(Judge::start(text)) {
        try {
            Scanner(text).scan(visit);
        } catch (const ScanFailure& failure) {
            failed_at_ = failure.line;
        }
    }

    // What the look found counts: the text is TOML and the scanner followed it.
    std::expected<void, error::Error> check(const std::filesystem::path& path) const {
        if (auto valid = accepted(*judgement_, path); !valid) return valid;
        if (failed_at_) return std::unexpected(layout_error(path, *failed_at_));
        return {};
    }
    bool counts() const { return check({}).has_value(); }

private:
    std::shared_ptr<const Judgement> judgement_;
    std::optional<std::size_t> failed_at_;
};

// The top-level pairs' strings for `keys`, in that order; each none when absent or no string.
// The look ends at the first header, where the top level ends.
template <std::size_t N>
std::array<std::optional<std::string>, N> top_level_strings(std::string_view text,
                                                            const std::array<std::string_view, N>& keys,
                                                            std::optional<Look>& look) {
    std::array<std::optional<std::string>, N> out;
    look.emplace(text, [&](const Item& item) {
        if (item.kind != Item::Kind::KeyValue) return false;
        for (std::size_t k = 0; k < N; ++k)
            if (item.key_path.size() == 1 && item.key_path[0] == keys[k]) out[k] = string_value(item);
        return true;
    });
    return out;
}

// The string at `target`, looked up as toml++ would: through tables made by headers or dotted
// keys, and into inline tables; never through an array. A text without any part of the target
// (nor an escape that could spell one) is not looked through.
std::optional<std::string> string_at(std::string_view text, const Path& target) {
    bool spelled = text.find('\\') != std::string_view::npos ||
                   std::all_of(target.begin(), target.end(),
                               [&](const std::string& part) { return text.find(part) != std::string_view::npos; });
    if (!spelled) return std::nullopt;
    std::optional<std::string> found;
    bool seen = false, through_array = false;
    Path table;
    Look look(text, [&](const Item& item) {
        if (item.kind != Item::Kind::KeyValue) {
            table = item.key_path;
            const Path& p = item.key_path;
            if (item.kind == Item::Kind::ArrayTable && p.size() <= target.size() &&
                std::equal(p.begin(), p.end(), target.begin()))
                through_array = true;
            return true;
        }
        if (seen) return true;
        Path p = full_path(&table, item);
        if (p.size() > target.size() || !std::equal(p.begin(), p.end(), target.begin())) return true;
        seen = true;
        auto value = parse_toml("v = " + item.value + "\n");
        if (!value) return true;
        toml::node_view<const toml::node> node = std::as_const(*value)["v"];
        for (std::size_t k = p.size(); k < target.size(); ++k) node = node[target[k]];
        found = node.value_exact<std::string>();
        return true;
    });
    if (!found || through_array || !look.counts()) return std::nullopt;
    return found;
}

// What a document holds from its first header on, that header's comment lines aside.
struct Rest {
    std::size_t items = 0;
    std::string text;
    std::shared_ptr<const Judgement> judgement;  // of the text it was scanned from
};

Rest rest_of(const Document& doc, std::shared_ptr<const Judgement> judgement) {
    Rest rest;
    rest.judgement = std::move(judgement);
    std::size_t header = first_header(doc);
    rest.items = doc.items.size() - header;
    for (std::size_t k = header; k < doc.items.size(); ++k) render_item(rest.text, doc.items[k], k != header);
    rest.text += doc.tail;
    return rest;
}

// An edit of `text`, made while toml++ judges the text; its result is given only once toml++
// accepted the text (else toml++'s report is the result). `change(doc, rest)` gets the part of
// the document from its first header on as it was, for `checked_render`.
template <class Change>
std::expected<std::string, error::Error> edit(std::string_view text, const std::filesystem::path& path,
                                              Change&& change) {
    auto judgement = Judge::start(text);
    auto doc = scanned(text, path);
    std::expected<std::string, error::Error> out = std::unexpected(error::Error::toml(path, ""));
    if (doc) {
        const Rest before = rest_of(*doc, judgement);
        out = change(*doc, before);
    } else {
        out = std::unexpected(doc.error());
    }
    if (auto valid = accepted(*judgement, path); !valid) return std::unexpected(valid.error());
    return out;
}

// A TOML basic string: no text handed in can close the quotes or start a line of its own.
std::string basic_string(std::string_view raw) {
    std::string text = util::text::lossy_utf8(raw);
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += esc;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// The render of an edit must still read as TOML; a failure here is the editor's own fault and
// stops the edit before anything is written. An edit that left everything from the first header
// on as it was in a text toml++ accepted (`unchanged`, the edit's input) is judged on what comes
// before alone: the rest is the input's, and no key the edits set is defined in it (setting a key
// removes every other definition of it, which would have changed the rest). toml++ takes the
// better part of a second over a large file.
std::expected<std::string, error::Error> checked_render(const Document& doc, const std::filesystem::path& path,
                                                        const Rest* unchanged = nullptr) {
    std::string text = render(doc);
    std::string_view judged = text;
    if (unchanged && doc.items.size() - first_header(doc) == unchanged->items &&
        judged.ends_with(unchanged->text))
        judged.remove_suffix(unchanged->text.size());
    const bool alone = judged.size() < text.size();
    Verdict valid = alone ? Judge::check(judged) : validate(text);
    if (!valid) return std::unexpected(error::Error::toml(path, valid.error() + " (in the edited document)"));
    if (alone) Judge::same_as(text, *unchanged->judgement);
    return text;
}

// Cutting the older block out by text can break a document whose block spans other tables;
// that is reported, never written.
std::expected<std::string, error::Error> without_block(const std::string& text, const std::filesystem::path& path) {
    std::string out = strip_block(text);
    if (out.size() == text.size()) return out;
    if (auto valid = validate(out); !valid)
        return std::unexpected(error::Error::toml(path, valid.error() + " (once the older managed block is removed)"));
    return out;
}

void strip_managed_items(Document& doc) {
    if (auto url = top_level_string(doc, "openai_base_url"); url && is_managed_base_url(*url))
        remove_all_under(doc, {"openai_base_url"}, Comments::Keep);
    strip_legacy(doc);
}

std::expected<std::string, error::Error> strip_managed_render(Document& doc, const std::filesystem::path& path,
                                                              const Rest* unchanged = nullptr) {
    strip_managed_items(doc);
    auto text = checked_render(doc, path, unchanged);
    if (!text) return text;
    return without_block(*text, path);
}

void take_over(Document& doc, std::string_view proxy_url) {
    strip_legacy(doc);
    remove_all_under(doc, {"model_provider"}, Comments::Keep);
    set_top_level(doc, "openai_base_url", basic_string(proxy_url));
    Item* url = top_level_value(doc, "openai_base_url");
    url->after_eq = " ";
    url->trailer = std::string(MANAGED_COMMENT);
}

bool defines(const Document& doc, const Path& prefix) {
    bool found = false;
    each_under(doc, prefix, [&](std::size_t, const Item&, bool below) { found = found || below; });
    return found;
}

bool carries_takeover(const Document& doc, std::string_view proxy_url) {
    return top_level_string(doc, "openai_base_url") == proxy_url && !defines(doc, {"model_provider"});
}

bool has_block(std::string_view text) {
    return text.find(LEGACY_BEGIN_MARKER) != std::string_view::npos &&
           text.find(LEGACY_END_MARKER, text.find(LEGACY_BEGIN_MARKER)) != std::string_view::npos;
}

constexpr std::array<std::string_view, 2> kTakeoverKeys = {"openai_base_url", "model_provider"};

std::optional<std::string> managed_base_url_in(std::string_view text) {
    std::optional<Look> look;
    auto [url] = top_level_strings(text, std::array<std::string_view, 1>{"openai_base_url"}, look);
    if (url && is_managed_base_url(*url)) return look->counts() ? url : std::nullopt;
    return string_at(text, {"model_providers", "gateway", "base_url"});
}

}  // namespace

bool is_managed_base_url(std::string_view text) {
    if (text.size() < kManagedPrefix.size() + 1 + kManagedSuffix.size()) return false;
    if (!text.starts_with(kManagedPrefix) || !text.ends_with(kManagedSuffix)) return false;
    std::string_view digits = text.substr(kManagedPrefix.size(), text.size() - kManagedPrefix.size() - kManagedSuffix.size());
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

// A UTF-8 byte order mark is kept as the file's first bytes: toml++ and the Codex CLI both read
// past it, and every edit happens after it, so a new first line never lands in front of it.
std::expected<Document, error::Error> parse(std::string_view text, const std::filesystem::path& path) {
    auto judgement = Judge::start(text);
    std::expected<Document, error::Error> doc;
    try {
        doc = Scanner(text).scan();
    } catch (const ScanFailure& failure) {
        doc = std::unexpected(layout_error(path, failure.line));
    }
    if (auto valid = accepted(*judgement, path); !valid) return std::unexpected(valid.error());
    return doc;
}

std::string render(const Document& doc) {
    std::size_t size = doc.tail.size() + 3;
    for (const Item& item : doc.items)
        size += item.prefix.size() + item.indent.size() + item.key_text.size() + item.before_eq.size() +
                item.after_eq.size() + item.value.size() + item.trailer.size() + 5;
    std::string out;
    out.reserve(size);
    if (doc.bom) out += "\xEF\xBB\xBF";
    for (const Item& item : doc.items) render_item(out, item);
    out += doc.tail;
    return out;
}

std::expected<std::string, error::Error> apply_on(std::string_view text, std::string_view proxy_url,
                                                  const std::filesystem::path& path) {
    return edit(text, path, [&](Document& doc, const Rest& rest) -> std::expected<std::string, error::Error> {
        take_over(doc, proxy_url);
        auto rendered = checked_render(doc, path, &rest);
        if (!rendered || !has_block(*rendered)) return rendered;
        auto out = without_block(*rendered, path);
        if (!out) return out;
        auto cut = reparsed(*out, path);
        if (!cut) return std::unexpected(cut.error());
        if (carries_takeover(*cut, proxy_url)) return out;
        // The managed line landed inside the older block and went with it: write it again, now
        // that the block is gone, instead of reporting a takeover that is not there.
        take_over(*cut, proxy_url);
        return checked_render(*cut, path);
    });
}

std::expected<std::string, error::Error> strip_managed(std::string_view text, const std::filesystem::path& path) {
    return edit(text, path, [&](Document& doc, const Rest& rest) { return strip_managed_render(doc, path, &rest); });
}

std::expected<std::string, error::Error> restore_key_fields(std::string_view current,
                                                            std::optional<std::string_view> snapshot,
                                                            const std::filesystem::path& path) {
    std::shared_ptr<const Judgement> snapshot_judgement;
    if (snapshot) snapshot_judgement = Judge::start(*snapshot);
    return edit(current, path, [&](Document& doc, const Rest& rest) -> std::expected<std::string, error::Error> {
        std::optional<Document> before;
        if (snapshot) {
            auto old = scanned(*snapshot, path);
            if (old && accepted(*snapshot_judgement, path)) before = std::move(*old);
        }
        const bool block = has_block(current);
        if (!before || block) {
            // The older block is cut out as text: the keys are put back into what that leaves.
            auto stripped = strip_managed_render(doc, path, &rest);
            if (!stripped || !before) return stripped;
            auto again = reparsed(*stripped, path);
            if (!again) return std::unexpected(again.error());
            doc = std::move(*again);
        } else {
            strip_managed_items(doc);
        }
        for (std::string_view key : {"model_provider", "openai_base_url", "model"}) {
            const Item* old = top_level_value(*before, key);
            // The takeover itself is never put back, also from a snapshot taken while it was on.
            if (old && key == "openai_base_url") {
                auto text = string_value(*old);
                if (text && is_managed_base_url(*text)) old = nullptr;
            }
            if (old && key == "model_provider" && string_value(*old) == "gateway") old = nullptr;
            if (!old) {
                remove_all_under(doc, {std::string(key)}, Comments::Keep);
            } else if (Item* now = top_level_value(doc, key)) {
                now->value = old->value;
            } else {
                remove_all_under(doc, {std::string(key)}, Comments::Keep);
                put_back_top_level(doc, *old);
            }
        }
        return checked_render(doc, path, block ? nullptr : &rest);
    });
}

std::expected<std::string, error::Error> set_top_level_model(std::string_view text,
                                                             std::optional<std::string_view> model,
                                                             const std::filesystem::path& path) {
    return edit(text, path, [&](Document& doc, const Rest& rest) {
        if (model) set_top_level(doc, "model", basic_string(*model));
        else remove_all_under(doc, {"model"});
        return checked_render(doc, path, &rest);
    });
}

std::expected<std::optional<std::string>, error::Error> top_level_model(std::string_view text,
                                                                         const std::filesystem::path& path) {
    std::optional<Look> look;
    auto [model] = top_level_strings(text, std::array<std::string_view, 1>{"model"}, look);
    if (auto valid = look->check(path); !valid) return std::unexpected(valid.error());
    return model;
}

std::optional<std::string> top_level_model_provider(std::string_view text) {
    std::optional<Look> look;
    auto [provider] = top_level_strings(text, std::array<std::string_view, 1>{"model_provider"}, look);
    if (!provider || !look->counts()) return std::nullopt;
    return provider;
}

bool holds_takeover(std::string_view text) {
    if (text.find(LEGACY_BEGIN_MARKER) != std::string_view::npos) return true;
    std::optional<Look> look;
    auto [url, provider] = top_level_strings(text, kTakeoverKeys, look);
    return ((url && is_managed_base_url(*url)) || provider == "gateway") && look->counts();
}

void strip_legacy(Document& doc) {
    if (const Item* provider = top_level_value(doc, "model_provider"); provider && string_value(*provider) == "gateway")
        remove_all_under(doc, {"model_provider"});

    // Only a table made by headers or dotted keys: a pair holding it (an inline table) or an
    // array of tables is left alone.
    const Path providers = {"model_providers"};
    bool is_table = false;
    const Path* table = nullptr;
    for (const Item& item : doc.items) {
        if (item.kind != Item::Kind::KeyValue) table = &item.key_path;
        if (!under(table, item, providers)) continue;
        if (full_path(table, item).size() == 1 && item.kind != Item::Kind::Table) return;
        is_table = true;
    }
    if (!is_table || remove_all_under(doc, {"model_providers", "gateway"}) == 0) return;
    table = nullptr;
    for (const Item& item : doc.items) {
        if (item.kind != Item::Kind::KeyValue) table = &item.key_path;
        if (under(table, item, providers) && full_path(table, item).size() > 1) return;
    }
    remove_all_under(doc, providers);
}

std::string strip_block(std::string_view text) {
    std::size_t begin = text.find(LEGACY_BEGIN_MARKER);
    if (begin == std::string_view::npos) return std::string(text);
    std::size_t line_start = text.rfind('\n', begin);
    std::size_t cut_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t end = text.find(LEGACY_END_MARKER, begin);
    if (end == std::string_view::npos) return std::string(text);
    std::size_t newline = text.find('\n', end);
    std::size_t cut_end = newline == std::string_view::npos ? text.size() : newline + 1;
    return std::string(text.substr(0, cut_start)) + std::string(text.substr(cut_end));
}

bool is_legacy_format(const std::filesystem::path& path) {
    auto text = read_text(path);
    return text && text->find(LEGACY_BEGIN_MARKER) != std::string::npos;
}

std::optional<std::string> managed_base_url(const std::filesystem::path& path) {
    auto text = read_text(path);
    if (!text) return std::nullopt;
    return managed_base_url_in(*text);
}

bool has_takeover(const std::filesystem::path& path) {
    auto text = read_text(path);
    if (!text) return false;
    if (text->find(LEGACY_BEGIN_MARKER) != std::string::npos) return true;
    auto url = managed_base_url_in(*text);
    return url && is_managed_base_url(*url);
}

}  // namespace velnor::codex::config_toml
