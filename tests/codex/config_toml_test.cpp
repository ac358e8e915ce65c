/*
 * Checks the edits and reads of a Codex config by comparing whole output strings, so that a lost
 * comment, a moved line or changed spacing shows up as a failure. Texts go in through small
 * helpers that report an error and hand back the new text, and tables of named cases carry the
 * input and the exact result. The edits cover taking over the base URL, stripping that takeover,
 * restoring keys from a snapshot and setting the model. Where escaping or key lookup matters,
 * toml++ reads the same text as an independent judge. The last test alone goes through files on
 * disk.
 */
#include "codex/config_toml.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>
#include <vector>

#include "support/temp.hpp"
#include "support/toml_view.hpp"
#include "util/text.hpp"

namespace ct = velnor::codex::config_toml;
using velnor::testing::TempDir;
using velnor::testing::write_file;
using velnor::testing::scanned_pairs;
using velnor::testing::toml_pairs;
using velnor::testing::toml_value;

namespace {

const std::filesystem::path kPath = "/home/dana/.codex/config.toml";
const std::string kUrl = "http://127.0.0.1:18737/v1";
// The line apply_on writes, with nothing added between the closing quote and the comment constant.
// It is built from kUrl, so it must stay below it: globals in one file are initialised in order of
// definition.
const std::string kManagedLine = "openai_base_url = \"" + kUrl + "\"" + std::string(ct::MANAGED_COMMENT) + "\n";

// EXPECT and not ASSERT, because a fatal GoogleTest assertion cannot be used in a function that
// returns a value. On an error the caller goes on with an empty string. The streamed out.error()
// is evaluated only when the check fails, so it is not read on a result that holds a value.
std::string on(std::string_view text) {
    auto out = ct::apply_on(text, kUrl, kPath);
    EXPECT_TRUE(out.has_value()) << out.error().display();
    return out.value_or("");
}

std::string stripped(std::string_view text) {
    auto out = ct::strip_managed(text, kPath);
    EXPECT_TRUE(out.has_value()) << out.error().display();
    return out.value_or("");
}

// A snapshot of nullopt means there is none, which differs from an empty one: an empty snapshot
// says the keys were absent and so removes the model.
std::string restored(std::string_view current, std::optional<std::string_view> snapshot) {
    auto out = ct::restore_key_fields(current, snapshot, kPath);
    EXPECT_TRUE(out.has_value()) << out.error().display();
    return out.value_or("");
}

// A model of nullopt asks for the key to be removed.
std::string with_model(std::string_view text, std::optional<std::string_view> model) {
    auto out = ct::set_top_level_model(text, model, kPath);
    EXPECT_TRUE(out.has_value()) << out.error().display();
    return out.value_or("");
}

// The match is exact: lower-case scheme, the numeric loopback address, a port of one or more
// digits and "/v1" with nothing before or after. The port is checked for digits and not for range,
// so "000" passes while an empty port and "18a37" do not.
TEST(ManagedBaseUrl, AcceptsOnlyTheLoopbackProxyShape) {
    struct Case {
        std::string_view url;
        bool managed;
    };
    for (const Case& c : {Case{"http://127.0.0.1:18737/v1", true}, Case{"http://127.0.0.1:9/v1", true},
                          Case{"http://127.0.0.1:000/v1", true}, Case{"http://127.0.0.1:/v1", false},
                          Case{"http://localhost:18737/v1", false}, Case{"http://127.0.0.1:18737/v1/", false},
                          Case{" http://127.0.0.1:18737/v1", false}, Case{"http://127.0.0.1:18737/v1 ", false},
                          Case{"HTTP://127.0.0.1:18737/v1", false}, Case{"http://127.0.0.1:18a37/v1", false},
                          Case{"https://api.example.com/v1", false}, Case{"", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ct::is_managed_base_url(c.url), c.managed);
    }
}

// The markers are searched for in files that already exist, so a changed one would no longer find
// what an earlier run wrote. The lengths catch an added or dropped byte, not a swapped one.
TEST(MarkerConstants, HaveTheirByteLengths) {
    EXPECT_EQ(ct::MANAGED_COMMENT.size(), 62u);
    EXPECT_EQ(ct::LEGACY_BEGIN_MARKER.size(), 59u);
    EXPECT_EQ(ct::LEGACY_END_MARKER.size(), 34u);
}

// strip_block works on text and not on parsed TOML. It cuts whole lines, from the one that holds
// the begin marker through the one that holds the next end marker, including that line's end. In
// "marker mid-line" the `a = 1` before the marker therefore goes too.
TEST(StripBlock, RemovesOnlyTheFirstCompleteBlock) {
    const std::string begin(ct::LEGACY_BEGIN_MARKER), end(ct::LEGACY_END_MARKER);
    // The fields own their text, since many rows join strings at run time and a view would be left
    // pointing at a destroyed temporary.
    struct Case {
        std::string name, in, out;
    };
    for (const Case& c : {
             // Without a complete pair the text stays as it is: the end marker counts only after
             // the begin marker, so "end before begin" is unchanged. Of two blocks the second
             // stays.
             Case{"no block", "a = 1\n", "a = 1\n"},
             Case{"begin without end", "a = 1\n" + begin + "\nb = 2\n", "a = 1\n" + begin + "\nb = 2\n"},
             Case{"one block", "a = 1\n" + begin + "\nx = 1\n" + end + "\nb = 2\n", "a = 1\nb = 2\n"},
             Case{"two blocks", begin + "\n" + end + "\n" + begin + "\n" + end + "\n", begin + "\n" + end + "\n"},
             Case{"marker mid-line", "a = 1 " + begin + "\n" + end + "\nb = 2\n", "b = 2\n"},
             Case{"end at eof", "a = 1\n" + begin + "\n" + end, "a = 1\n"},
             Case{"crlf", "a = 1\r\n" + begin + "\r\n" + end + "\r\nb = 2\r\n", "a = 1\r\nb = 2\r\n"},
             Case{"end before begin", end + "\n" + begin + "\n", end + "\n" + begin + "\n"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ct::strip_block(c.in), c.out);
    }
}

// Layouts toml++ accepts; an untouched document renders back byte for byte.
const std::vector<std::string> kLayouts = {
    "",
    "\n\n",
    "# only a comment",
    "a = 1",
    "a = 1 # no final newline",
    "  a\t=\t1  \t# tabs and spaces\n",
    "a.b . c = 1\n\"quoted key\" = 2\n'literal key' = 3\n\"esc\\u0061ped\" = 4\n\"\" = 5\n",
    "s = \"with \\\" quote and # hash and \\\\\"\nl = 'C:\\path # not a comment'\n",
    "m = \"\"\"\nline \\\n   joined \"\"quoted\"\" \\\"\"\"\" # after\nn = '''\nraw '' ' x'''''\n",
    "e = \"\"\"\"\"\"\nf = ''''''\n",
    "a = [\n  1, # one\n  [2, 3],\n  # a lone comment\n  { x = [4,\n 5] },\n]\nb = []\nc = [ ]\n",
    "t = { a = 1, b = { c = \"}\" , d = [ \"]\" ] }, 'e f' = 'g' }\nu = {}\n",
    "d1 = 1979-05-27T07:32:00Z\nd2 = 1979-05-27 07:32:00.999-07:00\nd3 = 1979-05-27 # date\nd4 = 07:32:00\n",
    "n = [+1, -2, 0xdead_BEEF, 0o7, 0b1, 1_000, 3.14, -0.0, 5e+22, inf, -inf, nan, +nan, true, false]\n",
    "[a]\n[ b . \"c d\" . 'e' ]  # header comment\nx = 1\n[[f]]\n[[ f ]]\ny = 2\n[f.g]\n",
    "a = 1\r\nb = \"\"\"\r\nx\r\n\"\"\"\r\n\r\n# c\r\n",
};

TEST(Parse, RendersEveryAcceptedLayoutUnchanged) {
    for (const std::string& text : kLayouts) {
        SCOPED_TRACE(text);
        auto doc = ct::parse(text, kPath);
        ASSERT_TRUE(doc.has_value()) << doc.error().display();
        std::string expected = text;
        // Key and header lines gain "\n" where they had "\r\n" or nothing.
        if (text == "a = 1" || text == "a = 1 # no final newline") expected += "\n";
        // Of the six "\r\n" in this layout only two end a key line, the one after `a = 1` and the
        // one after the closing quotes. Those inside the string and on the blank and comment lines
        // stay.
        if (text.starts_with("a = 1\r\n")) expected = "a = 1\nb = \"\"\"\r\nx\r\n\"\"\"\n\r\n# c\r\n";
        EXPECT_EQ(ct::render(*doc), expected);
        // An exact render alone could hide a key split in the wrong place, so the pairs found are
        // also compared with those of toml++.
        EXPECT_EQ(scanned_pairs(*doc), toml_pairs(text));
    }
}

// A byte order mark counts only as the first bytes of a file, so a line added at the top has to go
// behind it, and stripping that line must leave it there. A file holding nothing but the mark
// takes the line like an empty one.
TEST(Parse, KeepsAByteOrderMarkFirst) {
    const std::string bom = "\xEF\xBB\xBF";
    EXPECT_EQ(on(bom), bom + kManagedLine);
    EXPECT_EQ(on(bom + "# c\n"), bom + kManagedLine + "# c\n");
    EXPECT_EQ(stripped(bom + kManagedLine + "a = 1\n"), bom + "a = 1\n");
}

// A parser message may quote the key or text it stopped at, and a config can hold tokens. Four of
// the five inputs put one at or near the error, as a string, a bare word, a repeated key's value
// or a table name; the fifth ends in a lone "\r". The message may give the file and the position,
// but none of the text.
TEST(Parse, RejectedTomlNamesTheFileAndQuotesNothingFromIt) {
    for (std::string_view bad : {"model = \"gpt-5\"\n[mcp]\nenv = { TOKEN = \"sk-live-4f9a8b7c6d5e }\n",
                                 "token sk-live-4f9a8b7c6d5e\n", "a = 1\na = 'sk-live-4f9a8b7c6d5e'\n",
                                 "[sk-live-4f9a8b7c6d5e]\n[sk-live-4f9a8b7c6d5e]\n", "a = 1\r"}) {
        SCOPED_TRACE(bad);
        // Here the broken text is the current config. A broken snapshot is no error for
        // restore_key_fields, as its own test shows.
        std::vector<std::expected<std::string, velnor::error::Error>> results = {
            ct::apply_on(bad, kUrl, kPath), ct::strip_managed(bad, kPath), ct::restore_key_fields(bad, "", kPath),
            ct::set_top_level_model(bad, "o3", kPath)};
        auto read = ct::top_level_model(bad, kPath);
        ASSERT_FALSE(read.has_value());
        // top_level_model has another result type, so only its error is wrapped again to go
        // through the same checks.
        results.push_back(std::unexpected(read.error()));
        for (const auto& r : results) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, velnor::error::Kind::Toml);
            std::string shown = r.error().display();
            EXPECT_TRUE(shown.starts_with("invalid TOML in /home/dana/.codex/config.toml: TOML parse error at line "))
                << shown;
            EXPECT_EQ(shown.find("sk-live"), std::string::npos) << shown;
        }
        // This read takes no path and has no error to return, so a file that does not parse looks
        // the same as one without a provider.
        EXPECT_EQ(ct::top_level_model_provider(bad), std::nullopt);
    }
}

// An existing top-level pair is overwritten where it stands. Otherwise the line goes after the
// last top-level pair, or to the top if there is none. It must stay above the first header,
// because below it the key would belong to that table.
TEST(ApplyOn, PlacesTheManagedLineByTheDocumentRules) {
    struct Case {
        std::string name, in, out;
    };
    // Removing the user's model_provider takes the comment on its own line, `# x`, but keeps `#
    // mine` above it. Overwriting an address keeps the key as written and the spacing before `=`,
    // sets one space after it, and puts the managed comment in place of the old one.
    for (const Case& c : {
             // A table or dotted keys named openai_base_url must go first, as TOML does not let
             // one name be both a table and a string. The same names under [profiles.p] are other
             // keys and stay. Running on its own output must change nothing.
             Case{"empty file", "", kManagedLine},
             Case{"own provider removed, its comment kept, line after the last top-level pair",
                  "# mine\nmodel_provider = \"azure\" # x\nmodel = \"gpt-5\"\n\n# providers\n[model_providers.azure]\n"
                  "name = \"Azure\"\n",
                  "# mine\nmodel = \"gpt-5\"\n" + kManagedLine + "\n# providers\n[model_providers.azure]\nname = \"Azure\"\n"},
             Case{"own address overwritten in place",
                  "a = 1\n# corp\nopenai_base_url   =   \"https://llm.corp.example/v1\"   # corp proxy\nb = 2\n",
                  "a = 1\n# corp\nopenai_base_url   = \"" + kUrl + "\"" + std::string(ct::MANAGED_COMMENT) + "\nb = 2\n"},
             Case{"quoted key kept as written", "\"openai_base_url\"=1\n",
                  "\"openai_base_url\"= \"" + kUrl + "\"" + std::string(ct::MANAGED_COMMENT) + "\n"},
             Case{"no tables: before the comments at the end", "a = 1\n\n# the end\n",
                  "a = 1\n" + kManagedLine + "\n# the end\n"},
             Case{"only comments: at the top", "# nothing yet\n", kManagedLine + "# nothing yet\n"},
             Case{"no top-level pairs: before the first header's comments", "# tools\n[tui]\nx = 1\n",
                  kManagedLine + "# tools\n[tui]\nx = 1\n"},
             Case{"last line without line end", "a = 1", "a = 1\n" + kManagedLine},
             Case{"a table of that name replaced", "a = 1\n[openai_base_url]\nx = 1\n[b]\n",
                  "a = 1\n" + kManagedLine + "[b]\n"},
             Case{"dotted keys of that name replaced", "openai_base_url.x = 1\na = 1\n", "a = 1\n" + kManagedLine},
             Case{"provider held as a table removed", "a = 1\n[model_provider]\nname = \"x\"\n[b]\n",
                  "a = 1\n" + kManagedLine + "[b]\n"},
             Case{"same key inside a table untouched", "[profiles.p]\nmodel_provider = \"x\"\nopenai_base_url = \"y\"\n",
                  kManagedLine + "[profiles.p]\nmodel_provider = \"x\"\nopenai_base_url = \"y\"\n"},
             Case{"second run changes nothing", kManagedLine + "a = 1\n", kManagedLine + "a = 1\n"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(on(c.in), c.out);
    }
}

// The provider has to be exactly "gateway", so "Gateway" stays. Its entry is removed whether
// written as a header, dotted keys, an inline value, sub-tables or arrays below it, as long as
// model_providers itself is a plain table. An inline table or an array of tables under that name
// is left alone.
TEST(StripLegacy, RemovesTheGatewayProviderWhereverItIsWritten) {
    struct Case {
        std::string name, in, out;
    };
    for (const Case& c : {
             // The [model_providers] header goes only when removing gateway has emptied it,
             // together with the `# ours` comment that stood above the entry. With `ollama.name`
             // left it stays, and so does a header that was empty from the start.
             Case{"gateway provider and its only table", "model_provider = \"gateway\"\na = 1\n\n[model_providers.gateway]\n"
                                                          "base_url = \"http://127.0.0.1:18737/v1\"\n",
                  "a = 1\n"},
             Case{"another entry keeps the table",
                  "[model_providers]\ngateway = { base_url = \"x\" }\nollama.name = \"Ollama\"\n",
                  "[model_providers]\nollama.name = \"Ollama\"\n"},
             Case{"entry under an explicit header, then the emptied header",
                  "a = 1\n[model_providers]\n# ours\ngateway.base_url = \"x\"\n[tui]\n", "a = 1\n[tui]\n"},
             Case{"sub-tables and arrays of the entry",
                  "[model_providers.gateway.headers]\nx = 1\n[[model_providers.gateway.more]]\n[model_providers.o]\n",
                  "[model_providers.o]\n"},
             Case{"an inline table is no table here", "model_providers = { gateway = { base_url = \"x\" } }\n",
                  "model_providers = { gateway = { base_url = \"x\" } }\n"},
             Case{"an array of tables is no table here", "[[model_providers]]\ngateway = 1\n",
                  "[[model_providers]]\ngateway = 1\n"},
             Case{"another provider name stays", "model_provider = \"Gateway\"\n", "model_provider = \"Gateway\"\n"},
             Case{"an empty providers table without gateway stays", "[model_providers]\n[tui]\n",
                  "[model_providers]\n[tui]\n"},
         }) {
        SCOPED_TRACE(c.name);
        auto doc = ct::parse(c.in, kPath);
        ASSERT_TRUE(doc.has_value());
        // Edits the parsed document in place, so the result is seen only by rendering it again.
        ct::strip_legacy(*doc);
        EXPECT_EQ(ct::render(*doc), c.out);
    }
}

// The address decides, not the comment: port 9 without the managed comment is removed, while one
// space inside the quotes makes the address the user's own. Unlike apply_on, stripping also keeps
// a provider the user chose.
TEST(StripManaged, LeavesAUsersOwnAddress) {
    struct Case {
        std::string name, in, out;
    };
    const std::string begin(ct::LEGACY_BEGIN_MARKER), end(ct::LEGACY_END_MARKER);
    // Blank lines directly above the managed line go with it, but a comment there stops that: with
    // `# note` in between, both the note and the blank line above it stay. The last case shows
    // that an older block is cut with everything inside it, here `b = 2`.
    for (const Case& c : {
             Case{"managed line removed, the comment above it kept", "a = 1\n\n# note\n" + kManagedLine + "b = 2\n",
                  "a = 1\n\n# note\nb = 2\n"},
             Case{"managed line and the blank lines above it", "a = 1\n\n" + kManagedLine + "b = 2\n", "a = 1\nb = 2\n"},
             Case{"managed address for another port", "openai_base_url = \"http://127.0.0.1:9/v1\"\n", ""},
             Case{"own address", "openai_base_url = \"https://llm.corp.example/v1\" # mine\n",
                  "openai_base_url = \"https://llm.corp.example/v1\" # mine\n"},
             Case{"trailing space inside the quotes", "openai_base_url = \"http://127.0.0.1:18737/v1 \"\n",
                  "openai_base_url = \"http://127.0.0.1:18737/v1 \"\n"},
             Case{"own provider stays", "model_provider = \"azure\"\n", "model_provider = \"azure\"\n"},
             Case{"block whose begin marker is not above a removed item",
                  "a = 1\n" + begin + "\nb = 2\n" + end + "\nc = 3\n", "a = 1\nc = 3\n"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stripped(c.in), c.out);
    }
}

// The current text is stripped of the takeover first, then model_provider, openai_base_url and
// model are set to what the snapshot holds. A key missing from the snapshot, or held there as a
// table, is removed. Other keys keep their current state.
TEST(RestoreKeyFields, PutsTheSnapshotsValuesBack) {
    struct Case {
        std::string name, current;
        // Optional, so that a case can tell "no snapshot" from an empty one.
        std::optional<std::string> snapshot;
        std::string out;
    };
    // For a key still present only the value is replaced: `model =  "o3"` becomes `model =
    // 'gpt-5'`, with the two spaces kept and the snapshot's `# mine` left out. A missing key is
    // appended as the key, one space and `=`, then everything after the snapshot's own `=`, so
    // `openai_base_url= "…"#c` gains a space before the sign and keeps `#c`.
    for (const Case& c : {
             // Values are copied as written and not re-encoded, so literal quotes and a "\r\n"
             // inside a multi-line string survive. A snapshot taken during a takeover has its
             // gateway provider and managed line left out, or restoring would turn the takeover on
             // again.
             Case{"snapshot value written as it was, current spacing kept",
                  kManagedLine + "model =  \"o3\"\n", "model = 'gpt-5'   # mine\n", "model =  'gpt-5'\n"},
             Case{"no model in the snapshot removes one added while on", "a = 1\n" + kManagedLine + "model = \"o3\"\n",
                  "a = 1\n", "a = 1\n"},
             Case{"snapshot that does not parse: only stripped", kManagedLine + "model = \"o3\"\n", "model = \n",
                  "model = \"o3\"\n"},
             Case{"no snapshot: only stripped", kManagedLine + "model = \"o3\"\n", std::nullopt, "model = \"o3\"\n"},
             Case{"keys appended in order, with the snapshot's spacing and comment",
                  kManagedLine + "a = 1\n[t]\n",
                  "model = \"gpt-5\"\nopenai_base_url= \"https://x.example/v1\"#c\nmodel_provider  =\"azure\"   # p\n",
                  "a = 1\nmodel_provider =\"azure\"   # p\nopenai_base_url = \"https://x.example/v1\"#c\n"
                  "model = \"gpt-5\"\n[t]\n"},
             Case{"the takeover itself is never put back", kManagedLine + "model = \"o3\"\n",
                  "model_provider = \"gateway\"\n" + kManagedLine + "model = \"o3\"\n", "model = \"o3\"\n"},
             Case{"a table in the snapshot removes the key", "model_provider = \"x\"\n",
                  "[model_provider]\nname = \"x\"\n", ""},
             Case{"a table now replaced by the snapshot's value", "a = 1\n[model]\nx = 1\n", "model = \"m\"\n",
                  "a = 1\nmodel = \"m\"\n"},
             Case{"multi-line value copied verbatim", "model = \"o3\" # now\n", "model = '''\r\nx'''\r\n",
                  "model = '''\r\nx''' # now\n"},
             Case{"other edits made while on stay", kManagedLine + "model = \"gpt-5\"\napproval_policy = \"never\"\n",
                  "model = \"gpt-5\"\n", "model = \"gpt-5\"\napproval_policy = \"never\"\n"},
         }) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> snapshot;
        // The view points into c, which lives until the end of this round, so no copy is needed.
        if (c.snapshot) snapshot = *c.snapshot;
        EXPECT_EQ(restored(c.current, snapshot), c.out);
    }
}

// Removing the model also takes the comment above it, unlike the removals by apply_on and
// strip_managed, which keep such a comment. An older managed block is not touched here, since this
// edit has nothing to do with the takeover.
TEST(SetTopLevelModel, WritesAnEscapedString) {
    struct Case {
        std::string name, in;
        std::optional<std::string> model;
        std::string out;
    };
    for (const Case& c : {
             Case{"in place, spacing and comment kept", "a = 1\nmodel  =   'o3'   # picked\n", "gpt-5",
                  "a = 1\nmodel  =   \"gpt-5\"   # picked\n"},
             Case{"appended", "a = 1\n\n[t]\n", "gpt-5", "a = 1\nmodel = \"gpt-5\"\n\n[t]\n"},
             Case{"a table of that name replaced", "[model]\nx = 1\n", "gpt-5", "model = \"gpt-5\"\n"},
             Case{"removed with its comment", "a = 1\n# mine\nmodel = \"o3\"\n", std::nullopt, "a = 1\n"},
             Case{"nothing to remove", "a = 1\n", std::nullopt, "a = 1\n"},
             Case{"block left alone", "model = \"o3\"\n" + std::string(ct::LEGACY_BEGIN_MARKER) + "\n" +
                                          std::string(ct::LEGACY_END_MARKER) + "\n",
                  "o4", "model = \"o4\"\n" + std::string(ct::LEGACY_BEGIN_MARKER) + "\n" +
                            std::string(ct::LEGACY_END_MARKER) + "\n"},
             Case{"quotes, backslashes and control characters escaped", "", "x\"\nmodel_provider=\"evil\\\t\x01\x7f",
                  "model = \"x\\\"\\nmodel_provider=\\\"evil\\\\\\t\\u0001\\u007F\"\n"},
             Case{"invalid UTF-8 replaced", "", "bad\xff", "model = \"bad\xEF\xBF\xBD\"\n"},
         }) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> model;
        if (c.model) model = *c.model;
        std::string out = with_model(c.in, model);
        EXPECT_EQ(out, c.out);
        // Reading the result with toml++ shows that the escapes decode to the model asked for. The
        // expected side goes through lossy_utf8, as an invalid byte cannot come back.
        toml::table value = toml_value(out);
        if (c.model) {
            EXPECT_EQ(value["model"].value<std::string>(), velnor::util::text::lossy_utf8(*c.model));
            // Unescaped, the quote and line feed in one of the models would close the string and
            // start this key.
            EXPECT_FALSE(value.contains("model_provider"));
        }
    }
}

// The address holds a quote and a line break followed by what looks like another pair. Written raw
// it would give two keys, so the test wants the same address back and a table of exactly one.
TEST(ApplyOn, EscapesTheAddress) {
    const std::string evil = "http://x\"\nmodel_provider = \"evil";
    auto out = ct::apply_on("", evil, kPath);
    ASSERT_TRUE(out.has_value());
    toml::table value = toml_value(*out);
    EXPECT_EQ(value["openai_base_url"].value<std::string>(), evil);
    EXPECT_EQ(value.size(), 1u);
}

TEST(ApplyOn, TheOlderBlockNeverTakesTheNewLineWithIt) {
    const std::string begin(ct::LEGACY_BEGIN_MARKER), end(ct::LEGACY_END_MARKER);
    // The last top-level pair stands inside the block, so the new line is first written there.
    EXPECT_EQ(on("a = 1\n" + begin + "\nb = 2\n" + end + "\n"), "a = 1\n" + kManagedLine);
    // The same when the user's own address stands inside the block: overwritten in place, the new
    // line would be lost when the block is cut. It has to end up outside, after `a = 1` and still
    // above [t].
    EXPECT_EQ(on("a = 1\n" + begin + "\nopenai_base_url = \"https://x\"\n" + end + "\n[t]\n"),
              "a = 1\n" + kManagedLine + "[t]\n");

    // A block around a header: cutting it would leave `a` twice.
    const std::string broken = "a = 1\n" + begin + "\nb = 2\n[t]\n" + end + "\na = 3\n";
    // As given the text is valid, because `a = 3` belongs to [t]. Only the text left after the cut
    // fails, so the edit must parse again and return an error instead of a broken config. The
    // ending of the message tells the reader that the position refers to the shortened text.
    for (auto result : {ct::apply_on(broken, kUrl, kPath), ct::strip_managed(broken, kPath)}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().display().starts_with("invalid TOML in /home/dana/.codex/config.toml: TOML parse error"));
        EXPECT_TRUE(result.error().display().ends_with("(once the older managed block is removed)"));
    }
}

// A number, an inline table, a table header or a missing key all give nullopt, and so does the
// same name inside another table. For top_level_model that is still a success: the outer result
// fails only when the text does not parse.
TEST(TopLevelReads, GiveOnlyStrings) {
    struct Case {
        std::string in;
        std::optional<std::string> model, provider;
    };
    for (const Case& c : {Case{"model = 'o3'\nmodel_provider = \"azure\"\n", "o3", "azure"},
                          Case{"model = 5\nmodel_provider = { a = 1 }\n", std::nullopt, std::nullopt},
                          Case{"[model]\n[model_provider]\n", std::nullopt, std::nullopt},
                          Case{"[p]\nmodel = 'o3'\nmodel_provider = 'x'\n", std::nullopt, std::nullopt},
                          Case{"", std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(c.in);
        auto model = ct::top_level_model(c.in, kPath);
        ASSERT_TRUE(model.has_value());
        EXPECT_EQ(*model, c.model);
        EXPECT_EQ(ct::top_level_model_provider(c.in), c.provider);
    }
}

// toml++ follows a dotted key one call per part: a key of more than 256 parts is refused before
// it; dots in strings and comments, and numbers, are no parts.
TEST(Parse, RefusesKeysOfTooManyParts) {
    // Each part after the first adds the four characters " . a", which makes the columns expected
    // below easy to work out.
    auto key = [](std::size_t parts) {
        std::string k = "a";
        for (std::size_t n = 1; n < parts; ++n) k += " . a";
        return k;
    };
    // Far more than 256 dots, so counting one that sits in a string or a comment would refuse the
    // file.
    const std::string dots(1000, '.');
    std::string numbers = "f = [";
    // Two dots a round, in 1.5 and in the fraction of the time, make 800 in one array, none of
    // which joins key parts.
    for (int n = 0; n < 400; ++n) numbers += "1.5, 1979-05-27T07:32:00.5, ";
    numbers += "]\n";
    struct Case {
        std::string name, in, error;  // error empty: accepted
    };
    for (const Case& c : {
             // The column is that of the dot before part 257. Part 256 starts at column 1 + 255 *
             // 4 = 1021, so the dot after its space is at 1023. The `[` of a header moves that to
             // 1024, and the six characters of `t = { ` move it to 1029.
             Case{"256 parts", key(256) + " = 1\n", ""},
             Case{"257 parts", key(257) + " = 1\n",
                  "TOML parse error at line 1, column 1023: a dotted key of more than 256 parts"},
             Case{"a header of 257 parts", "x = 1\n\n[" + key(257) + "]\n",
                  "TOML parse error at line 3, column 1024: a dotted key of more than 256 parts"},
             Case{"in an inline table", "t = { " + key(257) + " = 1 }\n",
                  "TOML parse error at line 1, column 1029: a dotted key of more than 256 parts"},
             Case{"quoted parts", "\"" + dots + "\".'" + dots + "' = 1\n", ""},
             Case{"dots in strings and comments",
                  "s = \"" + dots + "\" # " + dots + "\nm = '''\n" + dots + "\n" + dots + "'''\nb = \"\"\"\\\n" + dots +
                      "\"\"\"\n",
                  ""},
             Case{"numbers and times", numbers, ""},
         }) {
        SCOPED_TRACE(c.name);
        auto doc = ct::parse(c.in, kPath);
        if (c.error.empty()) {
            EXPECT_TRUE(doc.has_value()) << doc.error().display();
        } else {
            ASSERT_FALSE(doc.has_value());
            // The expected message is built by the same error type, so the rows hold only the part
            // after the file name.
            EXPECT_EQ(doc.error().display(), velnor::error::Error::toml(kPath, c.error).display());
        }
    }
}

// The three reads answer different questions. is_legacy_format looks for the older begin marker in
// the raw bytes, so it works even when the file does not parse. managed_base_url needs valid TOML
// and gives a managed top-level address or the gateway provider's address. has_takeover is true
// for the marker or for an address on loopback.
TEST(PathReads, RecogniseTheTakeoverOnDisk) {
    TempDir dir;
    const std::string begin(ct::LEGACY_BEGIN_MARKER);
    struct Case {
        std::string name;
        // With nullopt no file is written, so the reads meet a path that does not exist.
        std::optional<std::string> bytes;
        bool legacy;
        std::optional<std::string> managed;
        bool takeover;
    };
    for (const Case& c : {
             Case{"missing file", std::nullopt, false, std::nullopt, false},
             Case{"managed address without comment", "openai_base_url = \"http://127.0.0.1:18737/v1\"\n", false,
                  kUrl, true},
             Case{"trailing space inside the quotes", "openai_base_url = \"http://127.0.0.1:18737/v1 \"\n", false,
                  std::nullopt, false},
             Case{"own address", "openai_base_url = \"https://x.example/v1\"\n", false, std::nullopt, false},
             Case{"older provider on loopback",
                  "[model_providers.gateway]\nbase_url = \"http://127.0.0.1:9/v1\"\n", false,
                  "http://127.0.0.1:9/v1", true},
             Case{"older provider elsewhere, inline", "model_providers = { gateway = { base_url = \"https://gw\" } }\n",
                  false, "https://gw", false},
             Case{"older block in a file that does not parse", begin + "\nmodel = \n", true, std::nullopt, true},
             Case{"older block behind invalid UTF-8", "a = 'x\xff'\n" + begin + "\n", true, std::nullopt, true},
             Case{"not TOML", "openai_base_url = \"http://127.0.0.1:18737/v1\n", false, std::nullopt, false},
             Case{"managed address in a file toml++ refuses further down",
                  "openai_base_url = \"http://127.0.0.1:18737/v1\"\n[t]\na = 1\na = 2\n", false, std::nullopt, false},
             Case{"older provider through an array of tables",
                  "[[model_providers]]\ngateway.base_url = \"http://127.0.0.1:9/v1\"\n", false, std::nullopt, false},
             Case{"older provider named with an escape",
                  "[model_providers.\"g\\u0061teway\"]\nbase_url = \"http://127.0.0.1:9/v1\"\n", false,
                  "http://127.0.0.1:9/v1", true},
         }) {
        SCOPED_TRACE(c.name);
        // The case name becomes the file name, so names must differ and hold no slash. A repeated
        // name would let one case read the file of another.
        std::filesystem::path file = dir / (c.name + ".toml");
        if (c.bytes) write_file(file, *c.bytes);
        EXPECT_EQ(ct::is_legacy_format(file), c.legacy);
        EXPECT_EQ(ct::managed_base_url(file), c.managed);
        EXPECT_EQ(ct::has_takeover(file), c.takeover);
    }
    // A path that cannot be read as a file counts as missing.
    EXPECT_FALSE(ct::has_takeover(dir.path()));
    EXPECT_EQ(ct::managed_base_url(dir.path()), std::nullopt);
}

}  // namespace
