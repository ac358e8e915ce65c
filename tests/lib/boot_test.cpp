/*
 * Tests how boot_reconcile settles differences between state.json and the tools' own files at
 * start. Machine supplies temporary homes and records model alignment requests, and both_reverted
 * builds the common starting point of two tools recorded as on whose takeovers are gone. Each test
 * then changes files or state, runs reconcile to capture the log, and checks the files, the saved
 * state and often the number of writes to state.json. A ReplaceCounter has to be created after the
 * setup, or the setup's own save would be counted.
 */
#include <gtest/gtest.h>

#include "codex/atomic.hpp"
#include "codex/auth_json.hpp"
#include "codex/config_toml.hpp"
#include "commands/align_model.hpp"
#include "lib/setup.hpp"
#include "state.hpp"
#include "support/account_home.hpp"
#include "support/file_watch.hpp"
#include "support/machine.hpp"
#include "support/temp.hpp"
#include "switch/claude.hpp"
#include "switch/codex.hpp"

namespace velnor::lib {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ReplaceCounter;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::string kUserConfig = "model = \"gpt-5\"\n";
// A ChatGPT sign-in: switch-on sets it aside for the placeholder.
const std::string kUserAuth = "{\"auth_mode\":\"chatgpt\",\"tokens\":{\"id_token\":\"eyJ\"}}\n";
const std::string kUserSettings = R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-users-token"},"theme":"dark"})";

struct Machine : testing::InProcessHomes {
    // One entry for each alignment request, holding the address passed with it.
    std::vector<std::optional<std::string>> alignments;

    Machine() {
        // Stands in for the real spawner, so no alignment process starts. The callback captures
        // this object, so the destructor has to clear it before the object is gone.
        commands::set_align_spawner_for_tests([this](std::optional<std::string> url) { alignments.push_back(url); });
    }
    ~Machine() { commands::set_align_spawner_for_tests({}); }

    // Both tools switched on, then both files put back by hand outside the application.
    state::AppState both_reverted() {
        // The user's files must exist before switch_on runs, because the snapshots it returns are
        // taken from them and stored in the records.
        write_file(codex.config_toml(), kUserConfig);
        write_file(codex.auth_json(), kUserAuth);
        write_file(claude.settings_json(), kUserSettings);
        state::AppState s;
        s.codex = {true, util::time::now(), "https://gw.kestrune.example",
                   switching::codex::switch_on(codex, "http://127.0.0.1:18737/v1").value()};
        s.claude = {true, util::time::now(), "https://gw.kestrune.example",
                    switching::claude::switch_on(claude, {"sk-claude", "https://gw.kestrune.example"}).value()};
        save(s);
        // Only config.toml and settings.json are put back. auth.json still holds the placeholder,
        // which the tests use to see whether the user's sign-in is restored.
        write_file(codex.config_toml(), kUserConfig);
        write_file(claude.settings_json(), kUserSettings);
        return s;
    }
    std::vector<std::string> backups() const {
        std::vector<std::string> names;
        // With the error code a missing directory yields an empty list instead of an exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data / "auth-backups", ec)) names.push_back(e.path().filename());
        // Directory order is unspecified; sorted, an auth-backup- name comes before a
        // claude-snapshot- name.
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::string reconcile() {
    ::testing::internal::CaptureStderr();
    boot_reconcile();
    return ::testing::internal::GetCapturedStderr();
}

TEST(BootReconcile, BothToolsRevertedOutsideTheAppAreResetInOneWrite) {
    Machine m;
    m.both_reverted();
    ReplaceCounter writes(m.data.path(), "state.json");
    std::string log = reconcile();
    // Both resets have to be gathered into a single save.
    EXPECT_EQ(writes.count(), 1);
    EXPECT_EQ(log,
              "boot reconcile: codex.active=true but config.toml has no marker; auto-recovering\n"
              "boot reconcile: claude.active=true but settings.json has no ANTHROPIC env vars; auto-recovering\n");
    state::AppState s = m.load();
    EXPECT_EQ(s.codex, state::CodexState{});
    EXPECT_EQ(s.claude, state::ClaudeState{});
    // The names are listed in the order the tools are checked, Codex first.
    EXPECT_EQ(s.drift_recovered_tools, (std::vector<std::string>{"codex", "claude"}));
    // The placeholder went back to the user's own file; config.toml and settings.json stay as left.
    EXPECT_EQ(read_file(m.codex.auth_json()), kUserAuth);
    EXPECT_EQ(read_file(m.codex.config_toml()), kUserConfig);
    EXPECT_EQ(read_file(m.claude.settings_json()), kUserSettings);
    // Codex ends up switched off, so there is no model to align.
    EXPECT_TRUE(m.alignments.empty());
}

TEST(BootReconcile, ASnapshotThatWouldBeLostIsKeptInTheBackups) {
    Machine m;
    state::AppState before = m.both_reverted();
    // Signed in again by hand while recorded on: the snapshot's older file is not put back.
    const std::string newer = "{\"OPENAI_API_KEY\":\"sk-newer\"}\n";
    write_file(m.codex.auth_json(), newer);
    reconcile();
    EXPECT_EQ(read_file(m.codex.auth_json()), newer);
    auto names = m.backups();
    // One copy is the Codex sign-in; the other is Claude's snapshot, whose values would vanish
    // with the record because settings.json is left as found.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with("auth-backup-")) << names[0];
    EXPECT_TRUE(names[1].starts_with("claude-snapshot-")) << names[1];
    EXPECT_EQ(read_file(m.data / "auth-backups" / names[0]), kUserAuth);
    EXPECT_EQ(testing::mode_of(m.data / "auth-backups" / names[0]), 0600u);
    EXPECT_EQ(testing::mode_of(m.data / "auth-backups"), 0700u);
    auto kept = util::json::parse(read_file(m.data / "auth-backups" / names[1]), util::json::Duplicates::Reject);
    ASSERT_TRUE(kept);
    EXPECT_EQ(state::ClaudeOriginals::from_json(*kept).value(), *before.claude.original);
}

TEST(BootReconcile, ARecordWhoseSnapshotCannotBeKeptStaysAsItIs) {
    Machine m;
    state::AppState before = m.both_reverted();
    write_file(m.codex.auth_json(), "{\"OPENAI_API_KEY\":\"sk-newer\"}\n");
    // A regular file at this path makes it impossible to create the backup directory, so no copy
    // can be saved.
    write_file(m.data / "auth-backups", "a file where the backups would go");
    ReplaceCounter writes(m.data.path(), "state.json");
    std::string log = reconcile();
    EXPECT_NE(log.find("boot reconcile: could not keep a copy of the snapshot, record left as it is: "),
              std::string::npos)
        << log;
    EXPECT_EQ(writes.count(), 0);
    // Neither record may be reset, since that would discard the only remaining copy of the user's
    // values.
    EXPECT_EQ(m.load(), before);
}

TEST(BootReconcilePort18737, ASignInThePlaceholderDisplacesIsInStateJsonBeforeItIsReplaced) {
    Machine m;
    write_file(m.codex.config_toml(), kUserConfig);
    write_file(m.codex.auth_json(), kUserAuth);
    state::AppState s;
    // Unlike in both_reverted, the takeover stays in config.toml, so Codex counts as still
    // switched on and is repaired rather than reset.
    s.codex = {true, util::time::now(), "https://gw.kestrune.example",
               switching::codex::switch_on(m.codex, "http://127.0.0.1:18737/v1").value()};
    m.save(s);
    // Signed in again while switched on: the Codex CLI wrote over the placeholder.
    const std::string again = "{\"auth_mode\":\"chatgpt\",\"tokens\":{\"id_token\":\"eyJ-again\"}}\n";
    write_file(m.codex.auth_json(), again);
    ReplaceCounter writes(m.data.path(), "state.json");
    reconcile();
    EXPECT_EQ(writes.count(), 1);
    ASSERT_TRUE(m.load().codex.original);
    // The record now holds the newer sign-in in place of kUserAuth, so a later switch-off can give
    // back the right one.
    EXPECT_EQ(m.load().codex.original->auth_json, again);
    EXPECT_EQ(read_file(m.codex.auth_json()), std::string(codex::auth_json::kPlaceholderRecord));
    // Codex stays on, so alignment is requested, and only once.
    EXPECT_EQ(m.alignments.size(), 1u);
}

TEST(BootReconcile, ANameAlreadyInTheDriftListIsNotRepeatedButTheFileIsWritten) {
    Machine m;
    state::AppState s = m.both_reverted();
    // With Claude's record cleared only Codex drifts. Its name is already listed, so the list
    // keeps its content and order, but the reset record still has to be saved.
    s.claude = {};
    s.drift_recovered_tools = {"claude", "codex"};
    m.save(s);
    ReplaceCounter writes(m.data.path(), "state.json");
    reconcile();
    EXPECT_EQ(writes.count(), 1);
    EXPECT_EQ(m.load().drift_recovered_tools, (std::vector<std::string>{"claude", "codex"}));
}

TEST(BootReconcile, ALeftOverCodexTakeoverIsStrippedWithoutWritingState) {
    Machine m;
    write_file(m.codex.config_toml(), kUserConfig);
    ASSERT_TRUE(switching::codex::switch_on(m.codex, "http://127.0.0.1:18737/v1"));
    // The record says off while config.toml still carries the takeover, as if the switch-on had
    // never been saved.
    m.save(state::AppState{});
    ReplaceCounter writes(m.data.path(), "state.json");
    std::string log = reconcile();
    EXPECT_EQ(log, "boot reconcile: codex.active=false but config.toml has marker; stripping silently\n");
    EXPECT_FALSE(codex::config_toml::has_takeover(m.codex.config_toml()));
    EXPECT_FALSE(fs::exists(m.codex.auth_json()));  // the placeholder, nothing of the user's
    EXPECT_EQ(writes.count(), 0);
}

TEST(BootReconcile, ClaudeWithoutItsTakeoverIsResetAndSettingsLeftAlone) {
    struct Case {
        const char* name;
        // No value means that settings.json does not exist at all.
        std::optional<std::string> settings;
    };
    // None of these files shows a complete takeover. In the last one the base address is present,
    // but an empty token counts as no token.
    const Case cases[] = {
        {"missing", std::nullopt},
        {"not JSON", "{ not json"},
        {"no env object", R"({"theme":"dark"})"},
        {"empty token", R"({"env":{"ANTHROPIC_BASE_URL":"https://gw.kestrune.example","ANTHROPIC_AUTH_TOKEN":""}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        state::AppState s;
        // An empty snapshot holds nothing to preserve, which is why no backup is expected at the
        // end.
        s.claude = {true, util::time::now(), "https://gw.kestrune.example", state::ClaudeOriginals{}};
        m.save(s);
        if (c.settings) write_file(m.claude.settings_json(), *c.settings);
        reconcile();
        EXPECT_EQ(m.load().claude, state::ClaudeState{});
        EXPECT_EQ(m.load().drift_recovered_tools, std::vector<std::string>{"claude"});
        if (c.settings) {
            EXPECT_EQ(read_file(m.claude.settings_json()), *c.settings);
        } else {
            // Recovery must not create a settings file where the user had none.
            EXPECT_FALSE(fs::exists(m.claude.settings_json()));
        }
        EXPECT_TRUE(m.backups().empty()) << "a snapshot with nothing of the user's needs no copy";
    }
}

TEST(BootReconcile, AToolWhoseHomeCannotBeResolvedIsSkipped) {
    Machine m;
    state::AppState s = m.both_reverted();
    // These overrides come after Machine so that they apply on top of its homes, and they are
    // undone before it is destroyed. Every source of a home directory has to be blocked, or the
    // tools would be found through the next one.
    ScopedEnv no_test_home{"VELNOR_TEST_HOME", std::nullopt};
    ScopedEnv no_home{"HOME", std::nullopt};
    ScopedEnv no_codex{"CODEX_HOME", std::nullopt};
    ScopedEnv no_claude{"CLAUDE_HOME", std::nullopt};
    testing::NoAccountHome no_account;
    ReplaceCounter writes(m.data.path(), "state.json");
    // Skipping is silent, and both records stay on even though their takeovers are gone.
    EXPECT_EQ(reconcile(), "");
    EXPECT_EQ(writes.count(), 0);
    EXPECT_EQ(m.load(), s);
}

TEST(BootReconcile, AnUnsupportedStateFileIsLeftAlone) {
    Machine m;
    m.both_reverted();
    write_file(m.app.state_file(), R"({"schema_version":3,"codex":{"active":true}})");
    EXPECT_EQ(reconcile(), "");
    EXPECT_EQ(read_file(m.app.state_file()), R"({"schema_version":3,"codex":{"active":true}})");
    // The placeholder is still there, so the tool's files were left alone along with the state
    // file.
    EXPECT_EQ(read_file(m.codex.auth_json()), std::string(codex::auth_json::kPlaceholderRecord));
}

}  // namespace
}  // namespace velnor::lib
