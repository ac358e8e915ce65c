// Switching on and off over a corpus of real-looking config.toml files, and over random edits
// of them: the user's document comes back.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codex/config_toml.hpp"
#include "support/temp.hpp"
#include "support/toml_view.hpp"

namespace ct = velnor::codex::config_toml;
using velnor::testing::read_file;
using velnor::testing::scanned_pairs;
using velnor::testing::toml_pairs;
using velnor::testing::toml_value;

namespace {

const std::filesystem::path kCorpus = std::filesystem::path(VELNOR_FIXTURES) / "codex" / "config";
const std::filesystem::path kExpected = std::filesystem::path(VELNOR_FIXTURES) / "codex" / "config-expected";
const std::string kUrl = "http://127.0.0.1:18737/v1";
using Path = std::vector<std::string>;

std::vector<std::filesystem::path> corpus() {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(kCorpus))
        if (entry.path().extension() == ".toml") out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The original's value as switching on and off must give it back: without the older shape and
// without a managed address, which are removed by design.
toml::table without_takeover(toml::table t) {
    if (t["model_provider"].value_exact<std::string>() == "gateway") t.erase("model_provider");
    if (auto url = t["openai_base_url"].value_exact<std::string>(); url && ct::is_managed_base_url(*url))
        t.erase("openai_base_url");
    if (auto* providers = t["model_providers"].as_table(); providers && !providers->is_inline() &&
                                                            providers->contains("gateway")) {
        providers->erase("gateway");
        if (providers->empty()) t.erase("model_providers");
    }
    return t;
}

struct Line {
    std::string body, end;
};

std::vector<Line> lines_of(std::string_view text) {
    std::vector<Line> out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
        text.remove_prefix(line.size());
        Line l;
        if (line.ends_with("\r\n")) l.end = "\r\n";
        else if (line.ends_with("\n")) l.end = "\n";
        l.body = std::string(line.substr(0, line.size() - l.end.size()));
        out.push_back(std::move(l));
    }
    return out;
}

std::string_view trimmed_start(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

bool is_comment_or_blank(std::string_view body) {
    std::string_view t = trimmed_start(body);
    if (t.starts_with("\xEF\xBB\xBF")) t = trimmed_start(t.substr(3));  // the first line of a marked file
    return t.empty() || t.front() == '#';
}

bool is_header(std::string_view body) { return trimmed_start(body).starts_with("["); }

// A top-level line of one of the keys the takeover writes or puts back.
bool is_key_line(std::string_view body, std::string_view key) {
    if (!body.starts_with(key)) return false;
    std::string_view rest = trimmed_start(body.substr(key.size()));
    return rest.starts_with("=");
}

bool is_taken_back(std::string_view body) {
    return is_key_line(body, "model_provider") || is_key_line(body, "openai_base_url") || is_key_line(body, "model");
}

// Every line of `result` stands in `original`, in the same order, byte for byte, except that a
// key or header line may have been re-ended with "\n"; top-level lines of the keys the takeover
// writes or puts back are the only ones allowed to be new.
void expect_lines_from(std::string_view original, std::string_view result) {
    // The byte order mark belongs to the file, not to its first line.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    ASSERT_EQ(original.starts_with(bom), result.starts_with(bom));
    if (original.starts_with(bom)) {
        original.remove_prefix(bom.size());
        result.remove_prefix(bom.size());
    }
    std::vector<Line> from = lines_of(original), out = lines_of(result);
    std::size_t j = 0;
    bool top_level = true;
    for (const Line& line : out) {
        if (is_header(line.body)) top_level = false;
        if (top_level && is_taken_back(line.body)) continue;
        auto same = [&](const Line& o) {
            if (o.body != line.body) return false;
            return o.end == line.end || (line.end == "\n" && !is_comment_or_blank(o.body));
        };
        while (j < from.size() && !same(from[j])) ++j;
        ASSERT_LT(j, from.size()) << "not a line of the original, or out of order: [" << line.body << "]\n" << result;
        ++j;
    }
}

// The final-newline rule: a last key or header line without a line end gains "\n".
std::string with_final_newline(const std::string& text) {
    std::vector<Line> lines = lines_of(text);
    if (!lines.empty() && lines.back().end.empty() && !is_comment_or_blank(lines.back().body)) return text + "\n";
    return text;
}

bool carries_nothing_managed(const std::string& text) {
    toml::table t = toml_value(text);
    const auto* providers = t["model_providers"].as_table();
    return !t.contains("openai_base_url") && !t.contains("model_provider") &&
           text.find(ct::LEGACY_BEGIN_MARKER) == std::string::npos && !(providers && providers->contains("gateway"));
}

struct Trip {
    std::string on, off;
};

Trip on_and_off(const std::string& text, const std::filesystem::path& path) {
    auto on = ct::apply_on(text, kUrl, path);
    EXPECT_TRUE(on.has_value()) << on.error().display();
    if (!on) return {};
    auto off = ct::restore_key_fields(*on, text, path);
    EXPECT_TRUE(off.has_value()) << off.error().display();
    return {*on, off.value_or("")};
}

// The promise of a switch-on followed by a switch-off with the snapshot.
void expect_round_trip(const std::string& text, const std::filesystem::path& path) {
    Trip trip = on_and_off(text, path);
    toml::table original = toml_value(text);

    toml::table expected_on = without_takeover(original);
    expected_on.erase("model_provider");
    expected_on.insert_or_assign("openai_base_url", kUrl);
    EXPECT_EQ(toml_value(trip.on), expected_on) << trip.on;
    expect_lines_from(text, trip.on);
    EXPECT_EQ(ct::apply_on(trip.on, kUrl, path), trip.on) << "a second switch-on changes nothing";

    EXPECT_EQ(toml_value(trip.off), without_takeover(original)) << trip.off;
    expect_lines_from(text, trip.off);
    if (carries_nothing_managed(text) && text.find('\r') == std::string::npos) {
        EXPECT_EQ(trip.off, with_final_newline(text));
    }

    // Switching off without a snapshot takes away what is ours and nothing of the user's.
    auto bare = ct::strip_managed(trip.on, path);
    ASSERT_TRUE(bare.has_value());
    toml::table expected_bare = without_takeover(original);
    expected_bare.erase("model_provider");
    expected_bare.erase("openai_base_url");
    EXPECT_EQ(toml_value(*bare), expected_bare) << *bare;
    expect_lines_from(text, *bare);
}

TEST(ConfigCorpus, SwitchingOnAndOffGivesTheDocumentBack) {
    std::vector<std::filesystem::path> files = corpus();
    ASSERT_GE(files.size(), 10u);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::string text = read_file(file);
        expect_round_trip(text, file);

        // The exact bytes, reviewed once: what the rules remove, re-end or move, and nothing else.
        std::string stem = file.stem().string();
        Trip trip = on_and_off(text, file);
        EXPECT_EQ(trip.on, read_file(kExpected / (stem + ".on.toml")));
        EXPECT_EQ(trip.off, read_file(kExpected / (stem + ".off.toml")));
    }
}

TEST(ConfigCorpus, ScannerSeesEveryPairTomlSees) {
    for (const auto& file : corpus()) {
        SCOPED_TRACE(file.filename().string());
        std::string text = read_file(file);
        auto doc = ct::parse(text, file);
        ASSERT_TRUE(doc.has_value()) << doc.error().display();
        EXPECT_EQ(scanned_pairs(*doc), toml_pairs(text));
    }
}

// Lines that belong to the takeover or sit inside a multi-line value: nothing is inserted there.
struct Layout {
    std::set<std::size_t> inner;    // 1-based lines that continue a value begun above
    std::set<std::size_t> managed;  // 1-based lines the takeover removes
    std::set<std::size_t> gateway;  // 1-based lines under a header of the older provider table
    std::size_t first_header = 0;   // 1-based; 0 when there is none
};

void mark_values(const toml::node& node, Layout& layout) {
    const auto& src = node.source();
    for (std::size_t l = src.begin.line + 1; l <= src.end.line; ++l) layout.inner.insert(l);
    if (const auto* t = node.as_table())
        for (const auto& [key, child] : *t) mark_values(child, layout);
    if (const auto* a = node.as_array())
        for (const auto& child : *a) mark_values(child, layout);
}

Layout layout_of(const std::string& text) {
    Layout layout;
    toml::table t = toml_value(text);
    for (const auto& [key, node] : t) mark_values(node, layout);
    std::vector<Line> lines = lines_of(text);
    std::vector<std::string> header;
    bool in_block = false;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string& body = lines[k].body;
        std::size_t line = k + 1;
        if (body.find(ct::LEGACY_BEGIN_MARKER) != std::string::npos) in_block = true;
        bool ends_block = in_block && body.find(ct::LEGACY_END_MARKER) != std::string::npos;
        if (layout.inner.contains(line)) continue;
        std::string_view s = trimmed_start(body);
        if (s.starts_with("[")) {
            if (!layout.first_header) layout.first_header = line;
            header = {std::string(s)};
        }
        bool gateway = !header.empty() && (header[0].starts_with("[model_providers.gateway") ||
                                            header[0].starts_with("[model_providers]"));
        bool top_level = header.empty();
        if (gateway) layout.gateway.insert(line);
        if (in_block || gateway || (top_level && (is_key_line(body, "model_provider") ||
                                                  is_key_line(body, "openai_base_url") ||
                                                  s.starts_with("model_providers.gateway"))))
            layout.managed.insert(line);
        if (ends_block) in_block = false;
    }
    return layout;
}

// Before which 0-based line (or at the end) something may be inserted.
std::vector<std::size_t> insertion_points(const std::string& text, bool tables_only, bool is_value) {
    Layout layout = layout_of(text);
    std::vector<Line> lines = lines_of(text);
    std::vector<std::size_t> out;
    for (std::size_t b = 0; b <= lines.size(); ++b) {
        if (layout.inner.contains(b + 1)) continue;
        if (b == 0 && text.starts_with("\xEF\xBB\xBF")) continue;  // the mark stays first
        // A pair placed there would join the older provider table and leave with it.
        if (is_value && layout.gateway.contains(b)) continue;
        if (tables_only && (!layout.first_header || b + 1 < layout.first_header) && b != lines.size()) continue;
        // Never directly above a managed line, nor inside what the takeover removes.
        std::size_t next = b;
        while (next < lines.size() && is_comment_or_blank(lines[next].body)) ++next;
        if (next < lines.size() && layout.managed.contains(next + 1)) continue;
        if (b > 0 && layout.managed.contains(b) &&
            (layout.managed.contains(b + 1) || (next < lines.size() && layout.managed.contains(next + 1))))
            continue;
        out.push_back(b);
    }
    return out;
}

std::string insert_at(const std::string& text, std::size_t before_line, const std::string& piece) {
    std::vector<Line> lines = lines_of(text);
    std::string out;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k == before_line) out += piece;
        out += lines[k].body + lines[k].end;
    }
    if (before_line >= lines.size()) {
        if (!out.empty() && out.back() != '\n') out += "\n";
        out += piece;
    }
    return out;
}

TEST(ConfigCorpus, RandomEditsKeepThePromise) {
    std::vector<std::filesystem::path> files = corpus();
    std::mt19937 rng(20261216);
    int checked = 0;
    for (int round = 0; round < 25; ++round) {
        for (const auto& file : files) {
            std::string text = read_file(file);
            std::vector<std::string> inserted;
            int edits = 1 + static_cast<int>(rng() % 6);
            for (int e = 0; e < edits; ++e) {
                std::string end = (text.find("\r\n") != std::string::npos && rng() % 2) ? "\r\n" : "\n";
                std::string tag = std::to_string(round) + "_" + std::to_string(e);
                std::string piece;
                int kind = static_cast<int>(rng() % 4);
                switch (kind) {
                    case 0: piece = "# fuzz comment " + tag + end; break;
                    case 1: piece = end; break;
                    case 2: piece = "fuzz_" + tag + " = 'v" + tag + "'  # fuzz value" + end; break;
                    default: piece = "[fuzz_table_" + tag + "]" + end + "k_" + tag + " = " + std::to_string(e) + end;
                }
                std::vector<std::size_t> points = insertion_points(text, kind == 3, kind == 2);
                if (points.empty()) continue;
                text = insert_at(text, points[rng() % points.size()], piece);
                if (kind != 1) inserted.push_back(piece.substr(0, piece.find_first_of("\r\n")));
            }
            SCOPED_TRACE(file.filename().string() + " round " + std::to_string(round) + ":\n" + text);
            expect_round_trip(text, file);
            Trip trip = on_and_off(text, file);
            for (const std::string& line : inserted)
                EXPECT_NE(trip.off.find(line), std::string::npos) << "lost: " << line;
            ++checked;
            if (::testing::Test::HasFailure()) return;
        }
    }
    EXPECT_EQ(checked, 25 * static_cast<int>(files.size()));
}

}  // namespace
