/*
 * Checks that taking over a Claude settings.json can be undone without losing what the user had
 * there. Most tests put a file into a temporary home, call switch_on, perhaps change the file as a
 * user would, then pass the returned record to switch_off and compare the file. The record goes
 * through its JSON form on the way, so a field lost in storage fails the test. Others call
 * snapshot, apply_on and has_takeover directly, for cases the full round trip would hide.
 */
#include "claude/settings_json.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp.hpp"
#include "switch/claude.hpp"

namespace fs = std::filesystem;
namespace settings_json = velnor::claude::settings_json;
namespace switching = velnor::switching::claude;
using velnor::claude::paths::ClaudePaths;
using velnor::state::ClaudeOriginals;
using velnor::testing::fixture;
using velnor::testing::mode_of;
using velnor::testing::read_file;
using velnor::testing::TempDir;
using velnor::testing::write_file;
using velnor::util::json::ordered_json;

namespace {

// The ".on.json" fixtures are compared byte for byte with what a switch-on with these two values
// writes, so values and fixtures have to change together.
constexpr const char* kGateway = "https://gw.kestrune.example";
constexpr const char* kKey = "sk-claude-stored";

// Used where layout does not matter: parsing and dumping again drops white space but keeps the
// order of the keys, so the expected strings still fix that order.
ordered_json parsed(const std::string& text) {
    return ordered_json::parse(text);
}

// The record as state.json keeps it, so every switch-off here restores from what a real
// caller would read back.
ClaudeOriginals through_state_json(const ClaudeOriginals& originals) {
    auto back = ClaudeOriginals::from_json(ordered_json::parse(velnor::util::json::compact(to_json(originals)).value()));
    // EXPECT, since ASSERT cannot be used in a function that returns a value. On failure the test
    // goes on with an empty record and is already marked as failed.
    EXPECT_TRUE(back) << back.error();
    return back.value_or(ClaudeOriginals{});
}

// The members depend on each other in this order: paths is built from tmp, and file from paths.
struct Home {
    TempDir tmp;
    ClaudePaths paths{tmp / ".claude"};
    fs::path file = paths.settings_json();

    // Overwrites the file, so a second call in a test plays the part of an edit made by someone
    // else. The mode is set explicitly afterwards, which keeps it independent of the umask.
    void put(std::string_view bytes, unsigned mode = 0600) {
        write_file(file, bytes);
        fs::permissions(file, fs::perms(mode));
    }
    // The same prefix stands before syntax errors and wrong shapes alike, so a file that parses
    // but has a bad `env` is reported this way too.
    std::string json_error(std::string_view source) const {
        return "invalid JSON in " + file.string() + ": " + std::string(source);
    }
};

}  // namespace

TEST(ClaudeTakeover, FixtureFilesSwitchOnAndBack) {
    struct Case {
        std::string name;
        bool missing = false;
        unsigned mode = 0600;
    };
    // The names are also fixture names. "missing" has no input file and must end up with the same
    // text as a takeover of an empty object.
    for (const Case& c : {Case{"empty-object"}, Case{"user-gateway"}, Case{"model-overrides"}, Case{"unrelated-keys"},
                          Case{"shared-mode", false, 0644}, Case{"missing", true}}) {
        SCOPED_TRACE(c.name);
        Home home;
        std::string original = c.missing ? "" : fixture("claude/settings/" + c.name + ".json");
        if (!c.missing) home.put(original, c.mode);

        auto on = switching::switch_on(home.paths, {kKey, kGateway});
        ASSERT_TRUE(on) << on.error().display();
        std::string expected_on = c.missing ? fixture("claude/settings/empty-object.on.json")
                                            : fixture("claude/settings/" + c.name + ".on.json");
        EXPECT_EQ(read_file(home.file), expected_on);
        EXPECT_EQ(mode_of(home.file), 0600u);  // the key is in it: never readable by others
        // The file just written must also be recognised as taken over, so writer and detector are
        // checked against each other.
        EXPECT_TRUE(settings_json::has_takeover(home.file));

        auto off = switching::switch_off(home.paths, through_state_json(*on));
        ASSERT_TRUE(off) << off.error().display();
        if (c.missing) {
            EXPECT_FALSE(fs::exists(home.paths.dir)) << "the folder the takeover made goes with the file";
            continue;
        }
        // Untouched since switch-on: the very bytes and permission bits come back.
        EXPECT_EQ(read_file(home.file), original);
        // For "shared-mode" this is 0644 again, although the file was 0600 while switched on, so
        // the old bits must have come from the record.
        EXPECT_EQ(mode_of(home.file), c.mode);
    }
}

TEST(ClaudeTakeover, SnapshotRecordsWhatTheTakeoverReplaces) {
    Home home;
    home.put(fixture("claude/settings/model-overrides.json"));
    auto snap = settings_json::snapshot(home.file);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->anthropic_base_url, std::nullopt);
    // Values are kept whatever their JSON type: text, an object with a fraction, even null. A
    // variable set to null is thus told apart from one that is not there.
    EXPECT_EQ(
        snap->model_overrides->dump(),
        R"({"ANTHROPIC_MODEL":"claude-opus-4","ANTHROPIC_DEFAULT_SONNET_MODEL":{"id":"sonnet","n":1.5},)"
        R"("ANTHROPIC_DEFAULT_HAIKU_MODEL":null})");
    EXPECT_EQ(snap->top_level_overrides->dump(), R"({"model":"opus"})");
    EXPECT_TRUE(snap->env_existed);
    EXPECT_TRUE(snap->file_existed);

    home.put(R"({"env": {"ANTHROPIC_BASE_URL": "", "ANTHROPIC_AUTH_TOKEN": 7}})");
    snap = settings_json::snapshot(home.file);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->anthropic_base_url, "");  // an empty text is still the user's text
    // A token that is a number counts as absent, unlike the empty text above.
    EXPECT_EQ(snap->anthropic_auth_token, std::nullopt);
    // No model variables gives an empty object, not an absent one.
    EXPECT_EQ(snap->model_overrides, ordered_json::object());
    EXPECT_EQ(snap->top_level_overrides, ordered_json::object());

    fs::remove(home.file);
    // A missing file is no error: the snapshot succeeds and equals a default-built one.
    EXPECT_EQ(settings_json::snapshot(home.file).value(), settings_json::ClaudeSnapshot{});
}

TEST(ClaudeTakeover, BadShapesFailAndLeaveTheFileAlone) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::string> snapshot_error;  // none: the snapshot succeeds
        std::string on_error;
    };
    // What the JSON parser says about no input at all. An empty file is therefore an error, while
    // a missing one is accepted as a fresh start.
    const std::string parse_error =
        "syntax error while parsing value - unexpected end of input; expected '[', '{', "
        "or a literal at line 1 column 1";
    for (const Case& c : {
             // The one case where the two calls differ: the snapshot accepts a root array, but
             // switching on refuses it. With `env`, both refuse, and an explicit null counts as a
             // wrong shape, not as a missing `env`.
             Case{"root array", fixture("claude/settings/root-array.json"), std::nullopt,
                  "settings.json root is not an object"},
             Case{"env a string", fixture("claude/settings/env-string.json"),
                  "settings.json `env` is not an object", "settings.json `env` is not an object"},
             Case{"env null", R"({"env": null})", "settings.json `env` is not an object",
                  "settings.json `env` is not an object"},
             Case{"empty file", "", parse_error, parse_error},
         }) {
        SCOPED_TRACE(c.name);
        Home home;
        // Not the 0600 of a takeover, so a failed switch that had already tightened the file would
        // show in the mode check below.
        home.put(c.bytes, 0644);
        auto snap = settings_json::snapshot(home.file);
        if (c.snapshot_error) {
            ASSERT_FALSE(snap);
            EXPECT_EQ(snap.error().display(), home.json_error(*c.snapshot_error));
        } else {
            EXPECT_TRUE(snap);
        }
        auto on = switching::switch_on(home.paths, {kKey, kGateway});
        ASSERT_FALSE(on);
        EXPECT_EQ(on.error().display(), home.json_error(c.on_error));
        EXPECT_FALSE(settings_json::has_takeover(home.file));
        // Nothing is claimed about switching off a root array, so the call is left out and the
        // checks below see only the effect of the failed switch-on.
        if (c.name != "root array") {
            auto off = switching::switch_off(home.paths, std::nullopt);
            ASSERT_FALSE(off);
            EXPECT_EQ(off.error().display(), home.json_error(c.on_error));
        }
        // Checked after every failed call, so neither switch may write before it has accepted the
        // shape.
        EXPECT_EQ(read_file(home.file), c.bytes);
        EXPECT_EQ(mode_of(home.file), 0644u);
        EXPECT_EQ(std::distance(fs::directory_iterator(home.paths.dir), fs::directory_iterator()), 1)
            << "no temp file left";
    }
}

TEST(ClaudeTakeover, DriftedFileNeverRecordsTheGatewayAsTheUsers) {
    Home home;
    // A takeover left in the file without its record, say after a crash.
    home.put(std::string(R"({"env": {"ANTHROPIC_BASE_URL": ")") + kGateway +
             R"(", "ANTHROPIC_AUTH_TOKEN": "sk-old-key", "KEEP": "1"}})");
    auto on = switching::switch_on(home.paths, {kKey, kGateway});
    ASSERT_TRUE(on);
    // The URL equals the gateway, so recording it as the user's would make a later switch-off
    // restore the takeover itself.
    EXPECT_EQ(on->anthropic_base_url, std::nullopt);
    // This token differs from kKey and is still left out, so comparing it with the current key
    // would not be enough to spot a leftover.
    EXPECT_EQ(on->anthropic_auth_token, std::nullopt);
    ASSERT_TRUE(switching::switch_off(home.paths, through_state_json(*on)));
    // `env` stays because it was there before the switch-on. The exact text also fixes the
    // two-space indent and the final newline.
    EXPECT_EQ(read_file(home.file), "{\n  \"env\": {\n    \"KEEP\": \"1\"\n  }\n}\n");
}

TEST(ClaudeTakeover, SwitchOffWithoutRecordRemovesJustTheGatewayVariables) {
    Home home;
    home.put(
        R"({"model": "m", "env": {"A": 1, "ANTHROPIC_BASE_URL": "u", "ANTHROPIC_AUTH_TOKEN": "t", "B": 2,)"
        R"( "X": 3, "ANTHROPIC_MODEL": "kept"}})");
    // With no record to compare against, "ANTHROPIC_MODEL" and the top-level model might be the
    // user's, so both stay. In `env`, removing the URL puts ANTHROPIC_MODEL second; removing the
    // token then puts X third, before B.
    ASSERT_TRUE(switching::switch_off(home.paths, std::nullopt));
    // Each removal moves the last member into the freed place.
    EXPECT_EQ(parsed(read_file(home.file)).dump(),
              R"({"model":"m","env":{"A":1,"ANTHROPIC_MODEL":"kept","X":3,"B":2}})");

    fs::remove(home.file);
    // With neither file nor record the call still succeeds, and it leaves a new private file with
    // an empty `env`.
    ASSERT_TRUE(switching::switch_off(home.paths, std::nullopt));
    EXPECT_EQ(read_file(home.file), "{\n  \"env\": {}\n}\n");
    EXPECT_EQ(mode_of(home.file), 0600u);
}

TEST(ClaudeTakeover, RestorePutsRecordedValuesBackWhereTheyStood) {
    Home home;
    // Model variables of odd types, an array and a number, which must come back unchanged. The URL
    // is a number as well, but follows the rule for gateway text.
    home.put(
        R"({"env": {"ANTHROPIC_BASE_URL": 42, "ANTHROPIC_MODEL": [1], "ANTHROPIC_DEFAULT_OPUS_MODEL": 3, "Z": 0}})");
    auto on = switching::switch_on(home.paths, {kKey, kGateway});
    ASSERT_TRUE(on);
    // Changed while switched on: a model variable back in place, another one new, a top-level model.
    home.put(R"({"env": {"ANTHROPIC_AUTH_TOKEN": "k", "ANTHROPIC_MODEL": "new", "ANTHROPIC_BASE_URL": "g",)"
             R"( "Z": 0, "ANTHROPIC_DEFAULT_HAIKU_MODEL": "h"}, "model": "later"})");
    // The record wins over later edits. ANTHROPIC_MODEL gets [1] back in the place where it
    // stands, and the opus variable, gone from the file, is appended at the end. The haiku
    // variable and the top-level model have no recorded value, so they are removed although
    // someone set them meanwhile. Z is no model or gateway variable and stays.
    ASSERT_TRUE(switching::switch_off(home.paths, through_state_json(*on)));
    // The number in ANTHROPIC_BASE_URL was not the user's text, so it is not brought back.
    EXPECT_EQ(parsed(read_file(home.file)).dump(),
              R"({"env":{"Z":0,"ANTHROPIC_MODEL":[1],"ANTHROPIC_DEFAULT_OPUS_MODEL":3}})");
}

TEST(ClaudeTakeover, WhatWasAddedToANewEnvOrFileSinceStays) {
    struct Case {
        std::string name;
        std::optional<std::string> before;  // none: no settings.json at switch-on
        std::string while_on;               // the file as someone left it before switching off
        std::optional<std::string> after;   // none: the file is gone
    };
    // The token is "k", not kKey, so switching off must remove it without depending on its value.
    std::string gw =
        std::string(R"("ANTHROPIC_BASE_URL": ")") + kGateway + R"(", "ANTHROPIC_AUTH_TOKEN": "k")";
    for (const Case& c : {
             // An `env` or a file that the switch-on had to create goes away again once nothing
             // else is in it. One added variable or key is enough to keep it, as with X and
             // "theme". The added "model" is no such key: it belongs to the takeover's own set and
             // is removed with no recorded value to restore.
             Case{"no env, untouched", R"({"a": 1})", R"({"a": 1, "env": {)" + gw + "}}", R"({"a":1})"},
             Case{"no env, a variable added", R"({"a": 1})",
                  R"({"a": 1, "env": {)" + gw + R"(, "X": "u"}, "model": "m"})",
                  R"({"a":1,"env":{"X":"u"}})"},
             Case{"no file, untouched", std::nullopt, R"({"env": {)" + gw + "}}", std::nullopt},
             Case{"no file, emptied by hand", std::nullopt, "{}", std::nullopt},
             Case{"no file, a variable added", std::nullopt, R"({"env": {)" + gw + R"(, "X": "u"}})",
                  R"({"env":{"X":"u"}})"},
             Case{"no file, a key added", std::nullopt, R"({"env": {)" + gw + R"(}, "theme": "dark"})",
                  R"({"theme":"dark"})"},
         }) {
        SCOPED_TRACE(c.name);
        Home home;
        if (c.before) home.put(*c.before);
        auto on = switching::switch_on(home.paths, {kKey, kGateway});
        ASSERT_TRUE(on);
        // Replaces what switch_on wrote, so switch_off sees only this text and the record.
        home.put(c.while_on);
        ASSERT_TRUE(switching::switch_off(home.paths, through_state_json(*on)));
        if (c.after) {
            EXPECT_EQ(parsed(read_file(home.file)).dump(), *c.after);
        } else {
            EXPECT_FALSE(fs::exists(home.file));
        }
    }
}

TEST(ClaudeTakeover, ApplyIsRepeatableAndFollowsASymlinkForItsBits) {
    Home home;
    fs::path target = home.tmp / "dotfiles" / "claude-settings.json";
    write_file(target, R"({"theme": "dark"})");
    // Differs from the 0600 of a new file, so finding 0400 afterwards proves that the bits were
    // read through the link. It grants nothing to group or others, so there is nothing to take
    // away.
    fs::permissions(target, fs::perms(0400));
    fs::create_directories(home.paths.dir);
    fs::create_symlink(target, home.file);

    ASSERT_TRUE(settings_json::apply_on(home.file, kGateway, kKey));
    // The link itself gives way to a regular file. Writing through it would have put the key into
    // the linked file, which may be shared or kept elsewhere.
    EXPECT_FALSE(fs::is_symlink(home.file));
    EXPECT_EQ(mode_of(home.file), 0400u);
    EXPECT_EQ(read_file(target), R"({"theme": "dark"})");

    std::string first = read_file(home.file);
    // The second call starts from a file that already holds both variables and is read-only; it
    // must neither add them twice nor move them.
    ASSERT_TRUE(settings_json::apply_on(home.file, kGateway, kKey));
    EXPECT_EQ(read_file(home.file), first);
    EXPECT_EQ(mode_of(home.file), 0400u);
}

TEST(ClaudeTakeover, TakeoverTestNeedsBothGatewayVariablesFilled) {
    struct Case {
        std::string name;
        std::optional<std::string> bytes;
        bool taken;
    };
    for (
        const Case& c : {
            // One space counts as filled, since the test is for empty text and nothing is trimmed.
            // Of two equal keys the last one counts, so an empty duplicate undoes a filled token.
            // Files that are missing, broken or of the wrong shape give a plain false, not an
            // error.
            Case{"both filled", R"({"env": {"ANTHROPIC_BASE_URL": "u", "ANTHROPIC_AUTH_TOKEN": " "}})", true},
            Case{"token empty", R"({"env": {"ANTHROPIC_BASE_URL": "u", "ANTHROPIC_AUTH_TOKEN": ""}})", false},
            Case{"token missing", R"({"env": {"ANTHROPIC_BASE_URL": "u"}})", false},
            Case{"url a number", R"({"env": {"ANTHROPIC_BASE_URL": 1, "ANTHROPIC_AUTH_TOKEN": "t"}})", false},
            Case{
                "last duplicate empties it",
                R"({"env": {"ANTHROPIC_BASE_URL": "u", "ANTHROPIC_AUTH_TOKEN": "t", "ANTHROPIC_AUTH_TOKEN": ""}})",
                false},
            Case{"env a string", R"({"env": "x"})", false},
            Case{"root array", "[]", false},
            Case{"not JSON", "{", false},
            Case{"missing", std::nullopt, false},
        }) {
        SCOPED_TRACE(c.name);
        Home home;
        if (c.bytes) home.put(*c.bytes);
        EXPECT_EQ(settings_json::has_takeover(home.file), c.taken);
    }
}
