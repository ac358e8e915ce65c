// The editor's scanner against random documents toml++ accepts: it must follow every layout,
// render an untouched document back with only key and header lines re-ended, and see the pairs
// toml++ sees.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codex/config_toml.hpp"
#include "support/toml_view.hpp"

namespace ct = velnor::codex::config_toml;

namespace {

// Builds a random document in two copies, text_ as written and expected_ as an untouched render
// must give it. They may differ only at the end of a key or header line, so all other text has to
// go through both(). The seed fixes the draws, but the operands of + may be evaluated in either
// order, so another compiler can build other documents from it.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    // The document and what an untouched render of it must give.
    std::pair<std::string, std::string> document() {
        text_.clear();
        expected_.clear();
        crlf_bias_ = pick(3);
        if (pick(8) == 0) both("\xEF\xBB\xBF");
        int root = pick(5);
        // Root pairs have to come before the first header, since a pair after a header belongs to
        // that table.
        for (int k = 0; k < root; ++k) pair();
        int tables = pick(5);
        for (int t = 0; t < tables; ++t) {
            filler();
            header();
            int pairs = pick(4);
            for (int k = 0; k < pairs; ++k) pair();
        }
        filler();
        // Sometimes no final line end: a key or header line then gains one.
        if (pick(3) == 0 && !text_.empty() && text_.back() == '\n' && last_was_item_) {
            // Both bytes of "\r\n" must go, as a lone "\r" left at the end is not valid TOML.
            // expected_ keeps its "\n".
            std::size_t cut = text_.ends_with("\r\n") ? 2 : 1;
            text_.resize(text_.size() - cut);
        }
        return {text_, expected_};
    }

private:
    std::mt19937 rng_;
    std::string text_, expected_;
    int crlf_bias_ = 0;
    int serial_ = 0;
    bool last_was_item_ = false;

    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    // The reference points into options, which callers here build as a temporary, so the chosen
    // element must be copied within the same expression. An empty list would make pick() divide by
    // zero.
    template <class T>
    const T& one_of(const std::vector<T>& options) {
        return options[static_cast<std::size_t>(pick(static_cast<int>(options.size())))];
    }
    // crlf_bias_ is 0, 1 or 2 for a document: 0 gives no "\r\n" at all, 2 gives it for two line
    // ends in three.
    std::string eol() { return pick(3) < crlf_bias_ ? "\r\n" : "\n"; }
    std::string ws() { return one_of<std::string>({"", " ", "  ", "\t", " \t "}); }
    // The serial is not reset between documents, so no two key parts are equal and toml++ has no
    // duplicate key or table to refuse.
    std::string name() { return "k" + std::to_string(++serial_); }
    void both(const std::string& s) {
        text_ += s;
        expected_ += s;
    }

    // Blank and comment lines keep their own line ends.
    void filler() {
        int lines = pick(3);
        for (int k = 0; k < lines; ++k) {
            std::string line = ws();
            if (pick(2)) line += one_of<std::string>({"#", "# a comment", "#[not = a header]", "# \"quoted\" 'x'"});
            both(line + eol());
            // Stops document() from cutting this line's end, which expected_ keeps as written.
            last_was_item_ = false;
        }
    }

    // A key or header line ends with "\n" once rendered.
    void end_item() {
        std::string e = eol();
        text_ += e;
        expected_ += "\n";
        last_was_item_ = true;
    }

    std::string segment() {
        std::string n = name();
        switch (pick(4)) {
            // The escaped quote must not end the key, and in the next case the dot inside the
            // quotes must not split it.
            case 0: return "\"" + n + " q\\u00e9\\\"\"";
            case 1: return "'" + n + ".lit'";
            default: return n;
        }
    }

    std::string key() {
        std::string k = segment();
        int dots = pick(3);
        for (int d = 0; d < dots; ++d) k += ws() + "." + ws() + segment();
        return k;
    }

    std::string basic_piece() {
        // Each piece is a whole escape or a plain character, so any sequence stays valid. The last
        // five would mean something outside a string.
        return one_of<std::string>({"text", " ", "\\\"", "\\\\", "\\n", "\\u00e9", "\\U0001F600", "#", "'", "]", "}", ","});
    }

    std::string value(int depth) {
        // Beyond depth 2 only the scalar kinds 0 to 7 remain, which ends the recursion: containers
        // nest at most three deep.
        int kind = pick(depth > 2 ? 8 : 11);
        switch (kind) {
            case 0: {
                std::string s = "\"";
                for (int k = pick(4); k > 0; --k) s += basic_piece();
                return s + "\"";
            }
            case 1: return "'" + one_of<std::string>({"", "C:\\path", "a \"b\" # c", "]}"}) + "'";
            case 2: {
                std::string s = "\"\"\"";
                if (pick(2)) s += eol();
                for (int k = pick(5); k > 0; --k) {
                    switch (pick(5)) {
                        case 0: s += eol(); break;
                        // The letter after the quotes keeps neighbouring pieces from forming a run
                        // of three, which would close the string early.
                        case 1: s += "\"x"; break;
                        case 2: s += "\"\"y"; break;
                        case 3: s += "\\" + ws() + eol() + ws(); break;
                        default: s += basic_piece();
                    }
                }
                // Up to two quotes may touch the closing three, so in a run of five the first two
                // are content.
                return s + one_of<std::string>({"", "\"", "\"\""}) + "\"\"\"";
            }
            case 3: {
                std::string s = "'''";
                if (pick(2)) s += eol();
                for (int k = pick(5); k > 0; --k)
                    s += one_of<std::string>({"raw", "'x", "''y", "\\", "#", "\"\"\""}) + (pick(3) ? "" : eol());
                return s + one_of<std::string>({"", "'", "''"}) + "'''";
            }
            case 4:
                return one_of<std::string>({"42", "-17", "+99", "1_000", "0xDEAD_beef", "0o755", "0b1101", "0"});
            case 5:
                return one_of<std::string>({"3.14", "-0.01", "5e+22", "1E6", "6.626e-34", "inf", "-inf", "nan", "+nan"});
            case 6: return one_of<std::string>({"true", "false"});
            case 7:
                // The second form has a space inside the value, so a scanner cannot end a value at
                // the first blank.
                return one_of<std::string>({"1979-05-27T07:32:00Z", "1979-05-27 07:32:00.999999-07:00", "1979-05-27",
                                            "07:32:00", "00:32:00.5", "1979-05-27t07:32:00"});
            case 8:
            case 9: {
                // Arrays may run over lines, with comments and a trailing comma.
                auto gap = [&] {
                    std::string g = ws();
                    if (pick(3) == 0) g += (pick(2) ? "# in array" : "") + eol() + ws();
                    return g;
                };
                std::string s = "[" + gap();
                int n = pick(4);
                for (int k = 0; k < n; ++k) {
                    s += value(depth + 1) + gap();
                    if (k + 1 < n || pick(2)) s += "," + gap();
                }
                return s + "]";
            }
            default: {
                std::string s = "{" + ws();
                int n = pick(3);
                for (int k = 0; k < n; ++k) {
                    // The comma goes before each pair but the first: TOML 1.0 allows no trailing
                    // comma here, and no line break outside a value.
                    if (k) s += "," + ws();
                    s += key() + ws() + "=" + ws() + value(depth + 1) + ws();
                }
                return s + "}";
            }
        }
    }

    void pair() {
        filler();
        // A value may hold "\r\n" inside a string or array. It enters both copies unchanged; only
        // the line end from end_item() differs.
        both(ws() + key() + ws() + "=" + ws() + value(0) + ws());
        if (pick(3) == 0) both("# trailing \"comment\" = [x]");
        end_item();
    }

    void header() {
        std::string k = key();
        bool array = pick(3) == 0;
        both(ws() + (array ? "[[" : "[") + ws() + k + ws() + (array ? "]]" : "]") + ws());
        if (pick(3) == 0) both("# header comment");
        end_item();
    }
};

TEST(ConfigScanner, FollowsEveryLayoutTomlAccepts) {
    Generator gen(8675309);
    for (int round = 0; round < 400; ++round) {
        auto [text, expected] = gen.document();
        SCOPED_TRACE("round " + std::to_string(round) + ":\n" + text);
        // Run for the failure it records, its result being dropped: a document toml++ refuses must
        // count against the generator and not the scanner.
        velnor::testing::toml_value(text);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "the generator wrote something toml++ refuses";
        auto doc = ct::parse(text, "config.toml");
        ASSERT_TRUE(doc.has_value()) << doc.error().display();
        EXPECT_EQ(ct::render(*doc), expected);
        EXPECT_EQ(velnor::testing::scanned_pairs(*doc), velnor::testing::toml_pairs(text));
        // Both comparisons report before the test stops. Going on would let this failure trip the
        // generator check in the next round.
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
