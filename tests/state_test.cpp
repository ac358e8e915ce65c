/*
 * Checks where the application keeps its data and how state.json is loaded, migrated and written.
 * Path cases set environment variables and resolve them. State cases put a document into a
 * temporary directory, load it, and compare both the resulting AppState and the bytes left on
 * disk. Loading can itself write, because an old version is converted in place, so several cases
 * check that the file was left alone.
 */
#include "state.hpp"

#include <gtest/gtest.h>

#include "codex/atomic.hpp"
#include "support/temp.hpp"

namespace velnor::state {
namespace {

namespace fs = std::filesystem;
using testing::fixture;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(AppPaths, DataDirectoryComesFromTheEnvironmentUnchanged) {
    {
        // The spaces are part of the directory name and must survive; this value is not trimmed as
        // keys are.
        ScopedEnv dir("VELNOR_DATA_DIR", " /tmp/with space ");
        EXPECT_EQ(AppPaths::resolve()->data_dir, " /tmp/with space ");
    }
    {
        // Set but empty differs from unset: the empty path is used as it is, so the state file is
        // relative to the working directory.
        ScopedEnv dir("VELNOR_DATA_DIR", "");
        EXPECT_EQ(AppPaths::resolve()->state_file(), "state.json");
    }
    {
        ScopedEnv dir("VELNOR_DATA_DIR", "\xFF");  // not valid text: counts as unset
        ScopedEnv home("HOME", "/home/u");
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(AppPaths::resolve()->data_dir, "/home/u/.local/share/KestruneSwitch");
    }
    {
        ScopedEnv dir("VELNOR_DATA_DIR", std::nullopt);
        ScopedEnv home("HOME", "/home/u");
        ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
        EXPECT_EQ(AppPaths::resolve()->data_dir, "/xdg/KestruneSwitch");
        // This overrides the variable a second time in the same scope. A relative value is ignored
        // and the default under HOME applies. Locals are destroyed in reverse order, so this
        // override is undone before the one above it.
        ScopedEnv relative("XDG_DATA_HOME", "relative");
        EXPECT_EQ(AppPaths::resolve()->data_dir, "/home/u/.local/share/KestruneSwitch");
    }
    EXPECT_EQ(AppPaths{"/d"}.usage_cache_for(secrets::Vendor::Claude), "/d/usage.cache.claude.json");
}

TEST(AppStateLoad, MissingFileGivesTheDefaultAndWritesNothing) {
    TempDir tmp;
    auto s = AppState::load(tmp / "state.json");
    ASSERT_TRUE(s);
    // A missing file is a success, unlike an empty one, which is a syntax error in the failure
    // cases below.
    EXPECT_EQ(*s, AppState{});
    EXPECT_FALSE(fs::exists(tmp / "state.json"));
}

// Snapshot bytes are written on one line; the one-value-per-line layout of older releases is read.
TEST(AppStateLoad, WritesTheCanonicalFormByteForByte) {
    // Both layouts must load to the same state and be written back as full.json, so the second
    // fixture shows an old layout turning into the current one.
    for (std::string_view name : {"state/full.json", "state/full-byte-per-line.json"}) {
        SCOPED_TRACE(name);
        TempDir tmp;
        write_file(tmp / "state.json", fixture(name));
        auto s = AppState::load(tmp / "state.json");
        ASSERT_TRUE(s) << s.error().display();
        EXPECT_TRUE(s->codex.active);
        EXPECT_EQ(s->codex.original->auth_json, "{}");
        EXPECT_EQ(s->codex.original->config_toml, "");
        // A null override is kept as a member with a null value, which is different from the
        // member being absent.
        EXPECT_EQ(s->claude.original->model_overrides->dump(),
                  R"({"ANTHROPIC_MODEL":"opus","ANTHROPIC_SMALL_FAST_MODEL":null})");

        ASSERT_TRUE(codex::atomic::write_json_pretty(tmp / "out.json", *s));
        EXPECT_EQ(read_file(tmp / "out.json"), fixture("state/full.json"));
        EXPECT_EQ(testing::mode_of(tmp / "out.json"), 0600u);
    }
}

TEST(AppStateLoad, DefaultStateKeepsActiveAndNullSnapshotsAndDropsEmptyLists) {
    AppState s;
    // An original that exists but is empty is written with explicit nulls, while the claude
    // original, which does not exist, is left out altogether. A reader can therefore tell the two
    // apart.
    s.codex.original = CodexOriginals{};
    EXPECT_EQ(util::json::pretty(to_json(s)).value(),
              "{\n  \"schema_version\": 2,\n  \"codex\": {\n    \"active\": false,\n    \"original\": {\n"
              "      \"auth_json\": null,\n      \"config_toml\": null\n    }\n  },\n  \"claude\": {\n"
              "    \"active\": false\n  }\n}");
}

// Added later, and optional: a file without them (the fixtures above) reads as before.
TEST(AppStateLoad, TheReplacedFileAndTheFoldersMadeComeBack) {
    TempDir tmp;
    AppState s;
    s.codex.original = CodexOriginals{std::nullopt, std::string("model = \"o3\"\n"), std::nullopt, {".", "skills"}};
    // The expectations below follow from these values: the text {} with a newline is the bytes
    // 123, 125 and 10, and octal 0644 is 6*64 + 4*8 + 4 = 420 in decimal.
    s.claude.original = ClaudeOriginals{std::nullopt, std::nullopt, ordered_json::object(), ordered_json::object(),
                                        true, true, std::string("{}\n"), 0644, {"."}};
    ASSERT_TRUE(codex::atomic::write_json_pretty(tmp / "state.json", s));
    const std::string text = read_file(tmp / "state.json");
    EXPECT_NE(text.find("\"settings_json\": [123,125,10]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"settings_mode\": 420"), std::string::npos) << text;
    auto back = AppState::load(tmp / "state.json");
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, s);
}

TEST(AppStateLoad, MigratesVersionOneAndWritesItBackOnce) {
    struct Case { std::string_view doc; bool has_original; };
    // A document with no schema_version is migrated like versions 0 and 1. In the second case a
    // previous provider without an original does not create one, so has_original is false.
    const Case cases[] = {
        {R"({"active": true, "base_url": "https://g", "active_since": "2024-01-01T08:00:00+08:00",
             "previous_model_provider": "azure", "original": {"auth_json": [65], "config_toml": null}})", true},
        {R"({"schema_version": 0, "active": true, "previous_model_provider": "azure"})", false},
        {R"({"schema_version": 1})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.doc));
        TempDir tmp;
        write_file(tmp / "state.json", c.doc);
        auto s = AppState::load(tmp / "state.json");
        ASSERT_TRUE(s) << s.error().display();
        EXPECT_EQ(s->codex.original.has_value(), c.has_original);
        if (c.has_original) {
            EXPECT_EQ(s->codex.original->previous_model_provider, "azure");
            // Snapshot bytes become text, so the array [65] is read as A. The start time is
            // normalised to UTC: 08:00 at +08:00 is 00:00Z.
            EXPECT_EQ(s->codex.original->auth_json, "A");
            EXPECT_EQ(util::time::to_rfc3339(*s->codex.active_since), "2024-01-01T00:00:00Z");
        }
        std::string written = read_file(tmp / "state.json");
        EXPECT_TRUE(written.starts_with("{\n  \"schema_version\": 2,")) << written;
        EXPECT_EQ(written.find("previous_model_provider"), c.has_original ? written.find("previous_model_provider") : std::string::npos);

        // Version 2 is read, never rewritten.
        fs::last_write_time(tmp / "state.json", fs::file_time_type{});
        ASSERT_TRUE(AppState::load(tmp / "state.json"));
        // The timestamp was set to the file clock's epoch before this load. A rewrite would
        // replace it with the current time even if the bytes came out the same, which comparing
        // contents alone would miss.
        EXPECT_EQ(fs::last_write_time(tmp / "state.json"), fs::file_time_type{});
        EXPECT_EQ(read_file(tmp / "state.json"), written);
    }
}

TEST(AppStateLoad, FailuresLeaveTheFileUntouched) {
    struct Case { std::string_view doc, error; };
    // A version must be exactly the integer 2 or an older one: strings, floats, negatives and null
    // are refused. 4294967298 is 2^32 + 2, which would pass as 2 if it were cut to 32 bits. The
    // array in the last case has no version member and is reported against the old format.
    const Case cases[] = {
        {R"({"schema_version": 3})", "unsupported state.json schema_version=3"},
        {R"({"schema_version": "2"})", "unsupported state.json schema_version=\"2\""},
        {R"({"schema_version": -1})", "unsupported state.json schema_version=-1"},
        {R"({"schema_version": 2.0})", "unsupported state.json schema_version=2.0"},
        {R"({"schema_version": 4294967298})", "unsupported state.json schema_version=4294967298"},
        {R"({"schema_version": null})", "unsupported state.json schema_version=null"},
        {"", "syntax error"},
        {"  \n", "syntax error"},
        {R"({"schema_version": 2, "codex": null})", "invalid type: null, expected struct ToolState"},
        {R"({"schema_version": 2, "codex": {"active": null}})", "invalid type: null, expected a boolean"},
        {R"({"schema_version": 2, "resume_on_launch": null})", "invalid type: null, expected a sequence"},
        {R"({"schema_version": 2, "claude": {"original": {"file_existed": true}}})", "missing field `env_existed`"},
        {R"({"schema_version": 2, "codex": {"original": {"auth_json": [256]}}})", "invalid value: integer `256`, expected u8"},
        {R"({"schema_version": 2, "codex": {"active_since": "yesterday"}})", "input is not an RFC 3339"},
        {R"([1, 2])", "invalid type: sequence, expected struct LegacyState"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.doc));
        TempDir tmp;
        write_file(tmp / "state.json", c.doc);
        auto s = AppState::load(tmp / "state.json");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, error::Kind::Json);
        std::string prefix = "invalid JSON in " + (tmp / "state.json").string() + ": ";
        // Just the start of the message is compared, so whatever detail follows the expected text
        // may vary.
        EXPECT_TRUE(s.error().display().starts_with(prefix + std::string(c.error))) << s.error().display();
        // A refused document must stay as it was, since overwriting it with defaults would lose
        // the snapshots it may hold.
        EXPECT_EQ(read_file(tmp / "state.json"), c.doc);
    }
}

TEST(AppStateLoad, ParsedWholeSoARepeatedMemberTakesItsLastValue) {
    TempDir tmp;
    // The second active wins, which gives false, and the unknown member x does not make the load
    // fail.
    write_file(tmp / "state.json", R"({"schema_version": 2, "codex": {"active": true, "active": false}, "x": 1})");
    auto s = AppState::load(tmp / "state.json");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_FALSE(s->codex.active);
}

}  // namespace
}  // namespace velnor::state
