/*
 * Checks how a Codex home is taken over and given back. `switch_on` puts the proxy's address into
 * config.toml, puts a placeholder into auth.json unless the user's own API key is there, and
 * returns a snapshot of what it found; `switch_off` works from that snapshot, or without one.
 * `retake_auth` and `release_auth` handle auth.json alone while the takeover lasts. The cases
 * build temp homes, change files between the calls as a user might, and compare contents, modes,
 * backups and log text.
 */
#include "switch/codex.hpp"

#include <gtest/gtest.h>

#include "codex/auth_json.hpp"
#include "codex/config_toml.hpp"
#include "support/temp.hpp"

namespace velnor::switching::codex {
namespace {

namespace fs = std::filesystem;
namespace auth_json = velnor::codex::auth_json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kProxy = "http://127.0.0.1:18737/v1";
const std::string kPlaceholder(auth_json::kPlaceholderRecord);
// A key and no tokens: the takeover leaves such a file alone.
const std::string kApiKey = "{\n  \"OPENAI_API_KEY\": \"sk-user-own\"\n}\n";
// A sign-in with tokens and a null key: the takeover snapshots it and puts the placeholder in its
// place.
const std::string kSignIn =
    "{\n  \"auth_mode\": \"chatgpt\",\n  \"OPENAI_API_KEY\": null,\n  \"tokens\": {\"id_token\": \"eyJ\", "
    "\"refresh_token\": \"r\"},\n  \"last_refresh\": \"2025-01-01T00:00:00Z\"\n}\n";
// Nothing in it is managed, so it must come back byte for byte.
const std::string kUserConfig =
    "# my settings\nmodel = \"gpt-5\"   # favourite\napproval_policy = 'on-request'\n\n"
    "[profiles.fast]\nmodel = \"o4-mini\"\nmodel_provider = \"openai\"\n";

// Keeps a missing file (none) apart from an empty one (`""`). The tables below rely on it, since
// giving back an empty auth.json differs from removing it.
std::optional<std::string> contents(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    return read_file(path);
}

// One case's Codex home and app data directory. `paths` and `app` are built from the temp
// directories, so these must stay declared first.
struct Homes {
    TempDir codex_dir, data_dir;
    CodexPaths paths{codex_dir.path()};
    state::AppPaths app{data_dir.path()};

    fs::path config() const { return paths.config_toml(); }
    fs::path auth() const { return paths.auth_json(); }
    std::vector<fs::path> backups() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // With the error code passed in, a backup directory that was never created yields an empty
        // list instead of an exception.
        for (const auto& e : fs::directory_iterator(auth_backup_dir(app), ec)) out.push_back(e.path());
        return out;
    }
};

// Switches on and returns the snapshot. A failure is recorded but doesn't stop the test: the
// caller goes on with an empty snapshot.
state::CodexOriginals on(const Homes& h) {
    auto snap = switch_on(h.paths, kProxy);
    EXPECT_TRUE(snap) << snap.error().display();
    return snap.value_or(state::CodexOriginals{});
}

// Switches off; `nullopt` stands for a takeover whose snapshot is lost.
void off(const Homes& h, const std::optional<state::CodexOriginals>& snap) {
    auto r = switch_off(h.paths, snap, h.app);
    EXPECT_TRUE(r) << r.error().display();
}

// A round trip for each kind of auth.json. The sign-in, for example, moves into the snapshot,
// gives way to the placeholder and returns on switch-off; the user's own key is never touched, so
// the snapshot holds none for it.
TEST(CodexSwitch, OnThenOffGivesBackTheUsersFiles) {
    struct Case {
        const char* name;
        std::optional<std::string> auth;
        bool placeholder_while_on;
        std::optional<std::string> snapshot_auth;
    };
    const Case cases[] = {
        {"own API key", kApiKey, false, std::nullopt},
        {"ChatGPT sign-in", kSignIn, true, kSignIn},
        {"missing auth.json", std::nullopt, true, std::nullopt},
        {"empty auth.json", "", true, ""},
        {"blank auth.json", " \n\t\n", true, " \n\t\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Homes h;
        write_file(h.config(), kUserConfig);
        if (c.auth) write_file(h.auth(), *c.auth);
        // Read before the switch, also where the file is missing, to compare with the mode after
        // switch-off.
        const unsigned auth_mode = testing::mode_of(h.auth());

        state::CodexOriginals snap = on(h);
        EXPECT_EQ(snap.config_toml, kUserConfig);
        EXPECT_EQ(snap.auth_json, c.snapshot_auth);
        EXPECT_EQ(snap.previous_model_provider, std::nullopt);
        EXPECT_TRUE(velnor::codex::config_toml::has_takeover(h.config()));
        // Only the own-key case expects its original file here.
        EXPECT_EQ(contents(h.auth()), c.placeholder_while_on ? kPlaceholder : c.auth);
        EXPECT_EQ(testing::mode_of(h.config()), 0600u);

        off(h, snap);
        EXPECT_EQ(contents(h.config()), kUserConfig);
        EXPECT_EQ(contents(h.auth()), c.auth);
        // A file written back from the snapshot ends up as 0600. One left alone keeps its mode,
        // and a missing one reads the same as before.
        EXPECT_EQ(testing::mode_of(h.auth()), c.auth && c.placeholder_while_on ? 0600u : auth_mode);
        // The placeholder was still in place, so nothing of the user's was at risk and no backup
        // is made.
        EXPECT_TRUE(h.backups().empty());
    }
}

// When auth.json no longer holds the placeholder, the newer file wins and the snapshot's copy goes
// to a private backup file rather than being dropped.
TEST(CodexSwitch, OffKeepsAnAuthJsonTheUserWroteWhileOnAndSavesTheSnapshotCopy) {
    Homes h;
    write_file(h.auth(), kSignIn);
    state::CodexOriginals snap = on(h);
    const std::string newer = "{\"OPENAI_API_KEY\": \"sk-signed-in-again\"}";
    write_file(h.auth(), newer);

    ::testing::internal::CaptureStderr();
    off(h, snap);
    std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(contents(h.auth()), newer);
    auto backups = h.backups();
    // Fatal, as the lines below index the first backup.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_file(backups[0]), kSignIn);
    EXPECT_EQ(testing::mode_of(backups[0]), 0600u);
    EXPECT_TRUE(backups[0].filename().string().starts_with("auth-backup-"));
    // Compares all of stderr, so a second message would fail the test too.
    EXPECT_EQ(log, "switch_codex_off: auth.json changed while switched on; kept it, the earlier one is in " +
                       backups[0].string() + "\n");

    // A second switch-off in the same second keeps the first copy and adds another.
    off(h, snap);
    EXPECT_EQ(h.backups().size(), 2u);
}

// A deleted auth.json holds nothing newer to protect, so the snapshot goes straight back and no
// backup is needed. `release_auth` differs here: it leaves a missing file missing.
TEST(CodexSwitch, OffWritesTheSnapshotBackWhenAuthJsonIsGone) {
    Homes h;
    write_file(h.auth(), kSignIn);
    state::CodexOriginals snap = on(h);
    fs::remove(h.auth());
    off(h, snap);
    EXPECT_EQ(contents(h.auth()), kSignIn);
    EXPECT_TRUE(h.backups().empty());
}

// Three rounds in one home, each starting without a config.toml. The file created by switch-on is
// removed again only if taking out the managed line leaves nothing but blanks.
TEST(CodexSwitch, ConfigTomlCreatedBySwitchOnGoesWhenNothingOfTheUsersIsLeft) {
    Homes h;
    state::CodexOriginals snap = on(h);
    EXPECT_EQ(snap.config_toml, std::nullopt);
    // With no config to edit, the new file is exactly the managed line, with the marker comment at
    // its end.
    EXPECT_EQ(contents(h.config()), "openai_base_url = \"" + kProxy + "\"" +
                                        std::string(velnor::codex::config_toml::MANAGED_COMMENT) + "\n");
    off(h, snap);
    EXPECT_FALSE(fs::exists(h.config()));
    EXPECT_FALSE(fs::exists(h.auth()));

    snap = on(h);
    // One line of the user's is enough to keep the file; only the managed line goes.
    write_file(h.config(), read_file(h.config()) + "model = \"mine\"\n");
    off(h, snap);
    EXPECT_EQ(contents(h.config()), "model = \"mine\"\n");

    // Clears the previous round's file, so that the next snapshot again records that there was
    // none.
    fs::remove(h.config());
    snap = on(h);
    write_file(h.config(), read_file(h.config()) + "\n  \n\t\n");
    off(h, snap);
    EXPECT_FALSE(fs::exists(h.config())) << "blank lines are nothing of the user's";
}

// The takeover removes the top-level `model_provider` and records its value apart from the full
// text. Switching off edits the file as it stands, and the check asks for the provider alone, not
// for the same bytes.
TEST(CodexSwitch, OnRecordsThePreviousProviderAndOffPutsItBack) {
    Homes h;
    const std::string config = "model_provider = \"azure\"\nmodel = \"gpt-5\"\n\n[model_providers.azure]\nname = \"Azure\"\n";
    write_file(h.config(), config);
    write_file(h.auth(), kApiKey);
    state::CodexOriginals snap = on(h);
    EXPECT_EQ(snap.previous_model_provider, "azure");
    EXPECT_EQ(velnor::codex::config_toml::top_level_model_provider(read_file(h.config())), std::nullopt);
    off(h, snap);
    auto provider = velnor::codex::config_toml::top_level_model_provider(read_file(h.config()));
    EXPECT_EQ(provider, "azure");
}

// Parsing comes before any write: a config that can't be parsed stays as it was, and no
// placeholder appears in auth.json either.
TEST(CodexSwitch, OnFailsOnUnparseableConfigAndWritesNothing) {
    Homes h;
    // The closing quote is missing, so the string runs into the line end, which TOML forbids.
    const std::string broken = "model = \"unterminated\n";
    write_file(h.config(), broken);
    auto snap = switch_on(h.paths, kProxy);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().kind, error::Kind::Toml);
    EXPECT_EQ(snap.error().path, h.config());
    EXPECT_EQ(contents(h.config()), broken);
    EXPECT_FALSE(fs::exists(h.auth()));
}

// An unreadable auth.json costs only its snapshot and the placeholder. Switch-on still succeeds
// and says so in a single log line.
TEST(CodexSwitch, OnGoesAheadWhenAuthJsonCannotBeRead) {
    Homes h;
    fs::create_directories(h.auth());  // unreadable as a file, even for root
    ::testing::internal::CaptureStderr();
    state::CodexOriginals snap = on(h);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(snap.auth_json, std::nullopt);
    // Compares up to the system's own error text, whose wording depends on the platform.
    EXPECT_TRUE(log.starts_with("switch_codex_on: reading auth.json failed, skipping stub seed: io error on " +
                                h.auth().string() + ": "))
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// Bytes that are not UTF-8 don't stop the switch, unlike a syntax error, and the snapshot must
// carry them and the CRLF line ends unchanged. Deleting the file forces switch-off to rebuild it
// from the snapshot alone.
TEST(CodexSwitch, OffRestoresADeletedConfigByteForByte) {
    Homes h;
    const std::string config = "model = \"caf\xe9\"\r\n# \xff\xfe odd bytes\r\n";
    write_file(h.config(), config);
    state::CodexOriginals snap = on(h);
    EXPECT_EQ(snap.config_toml, config);
    fs::remove(h.config());
    off(h, snap);
    EXPECT_EQ(contents(h.config()), config);
    EXPECT_EQ(testing::mode_of(h.config()), 0600u);
}

// Whatever the snapshot holds, config.toml must come out free of the managed address and of the
// `gateway` provider, while the user's `model` survives.
TEST(CodexSwitch, OffNeverPutsTheTakeoverBackFromASnapshot) {
    // A snapshot taken over a live takeover, as a rebuild without a record takes it.
    const std::string managed = "model = \"gpt-5\"\nopenai_base_url = \"http://127.0.0.1:18737/v1\"" +
                                std::string(velnor::codex::config_toml::MANAGED_COMMENT) + "\n";
    const std::string older = "model_provider = \"gateway\"\nmodel = \"gpt-5\"\n";
    for (const std::string& snapshot_config : {managed, older}) {
        for (bool deleted : {false, true}) {
            SCOPED_TRACE(snapshot_config + (deleted ? " (config.toml deleted)" : ""));
            Homes h;
            write_file(h.config(), snapshot_config);
            state::CodexOriginals snap = on(h);
            EXPECT_EQ(snap.config_toml, snapshot_config);
            // Covers both ways back: editing the file that is there, and rebuilding it from the
            // snapshot once it is gone.
            if (deleted) fs::remove(h.config());
            off(h, snap);
            std::string after = read_file(h.config());
            EXPECT_FALSE(velnor::codex::config_toml::has_takeover(h.config())) << after;
            EXPECT_EQ(velnor::codex::config_toml::top_level_model_provider(after), std::nullopt) << after;
            // `value_or` folds a failed parse into "no model", so broken output fails this
            // comparison as well.
            EXPECT_EQ(velnor::codex::config_toml::top_level_model(after, h.config()).value_or(std::nullopt), "gpt-5");
        }
    }
}

// With no snapshot to go by, ownership is read off the files: the marker comment on the address
// line, and an auth.json that is the placeholder record. The placeholder key next to tokens is not
// that record, so the file stays.
TEST(CodexSwitch, OffWithoutASnapshotRemovesOnlyWhatIsOurs) {
    struct Case {
        const char* name;
        std::string config, config_after;
        std::string auth;
        bool auth_removed;
    };
    const std::string managed_line =
        "openai_base_url = \"" + kProxy + "\"" + std::string(velnor::codex::config_toml::MANAGED_COMMENT) + "\n";
    const Case cases[] = {
        {"managed", "model = \"m\"\n" + managed_line, "model = \"m\"\n", kPlaceholder, true},
        {"user's own address", "openai_base_url = \"https://example.com/v1\"\n",
         "openai_base_url = \"https://example.com/v1\"\n", kApiKey, false},
        {"placeholder with tokens", kUserConfig, kUserConfig,
         "{\"OPENAI_API_KEY\":\"" + std::string(auth_json::kPlaceholderKey) + "\",\"tokens\":{}}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Homes h;
        write_file(h.config(), c.config);
        // Starts from a wider mode, so that 0600 afterwards shows the file was rewritten.
        fs::permissions(h.config(), fs::perms(0644));
        write_file(h.auth(), c.auth);
        off(h, std::nullopt);
        EXPECT_EQ(contents(h.config()), c.config_after);
        EXPECT_EQ(testing::mode_of(h.config()), 0600u) << "rewritten even when nothing changed";
        EXPECT_EQ(contents(h.auth()), c.auth_removed ? std::nullopt : std::optional(c.auth));
    }
}

// `retake_auth` looks at what replaced the placeholder while switched on. A new sign-in becomes
// the snapshot and the placeholder returns; a blank file is recorded only if the snapshot had
// none; the user's own key stays untouched. The result tells whether the snapshot changed, and a
// failed save leaves both snapshot and file as they were.
TEST(CodexSwitch, RetakePutsThePlaceholderBackAndKeepsASignIn) {
    struct Case {
        const char* name;
        std::optional<std::string> snapshot;
        std::optional<std::string> found;  // what replaced the placeholder, none: it is still there
        bool changed;
        std::optional<std::string> snapshot_after;
        bool placeholder_after;
        bool save_fails = false;
    };
    const std::string other_sign_in = "{\"auth_mode\": \"chatgpt-pro\", \"tokens\": {\"id_token\": \"new\"}}";
    const Case cases[] = {
        {"placeholder still there", kSignIn, std::nullopt, false, kSignIn, true},
        {"new sign-in", kSignIn, other_sign_in, true, other_sign_in, true},
        {"new sign-in, snapshot had none", std::nullopt, other_sign_in, true, other_sign_in, true},
        {"blank file, snapshot had none", std::nullopt, "", true, "", true},
        {"blank file over a sign-in", kSignIn, "", false, kSignIn, true},
        {"user's own key", kSignIn, kApiKey, false, kSignIn, false},
        {"new sign-in, the save fails", kSignIn, other_sign_in, false, kSignIn, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Homes h;
        // No `found` means that nobody replaced the placeholder.
        write_file(h.auth(), c.found.value_or(kPlaceholder));
        std::optional<std::string> snapshot = c.snapshot;
        std::vector<std::optional<std::string>> saved;  // auth.json as each save found it
        // Notes what auth.json holds at the moment of the save, which reveals the order of save
        // and overwrite.
        auto save = [&] {
            saved.push_back(contents(h.auth()));
            return !c.save_fails;
        };
        EXPECT_EQ(retake_auth(h.paths, snapshot, save), c.changed);
        EXPECT_EQ(snapshot, c.snapshot_after);
        EXPECT_EQ(contents(h.auth()), c.placeholder_after ? kPlaceholder : c.found);
        // A snapshot that takes the file over is saved while the file still holds it.
        if (c.changed || c.save_fails) {
            // Exactly one save, made before the placeholder goes in. The other order could lose
            // the new sign-in if the save failed.
            EXPECT_EQ(saved, std::vector<std::optional<std::string>>{c.found});
        } else {
            EXPECT_TRUE(saved.empty());
        }
    }
}

// `release_auth` acts only on the placeholder: it becomes the snapshot's text, or is removed if
// there is none. A file the user put there stays, and a missing one isn't created even when a
// snapshot exists.
TEST(CodexSwitch, ReleaseGivesBackOnlyWhileThePlaceholderIsThere) {
    struct Case {
        const char* name;
        std::optional<std::string> snapshot;
        std::optional<std::string> found;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"placeholder, snapshot", kSignIn, kPlaceholder, kSignIn},
        {"placeholder, no snapshot", std::nullopt, kPlaceholder, std::nullopt},
        {"replaced, snapshot", kSignIn, kApiKey, kApiKey},
        {"replaced, no snapshot", std::nullopt, kApiKey, kApiKey},
        {"missing, snapshot", kSignIn, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Homes h;
        if (c.found) write_file(h.auth(), *c.found);
        auto r = release_auth(h.paths, c.snapshot);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(contents(h.auth()), c.after);
    }
    // A directory is no placeholder the takeover wrote: it stays.
    Homes h;
    fs::create_directories(h.auth());
    // A path that can't be read as the placeholder is no error: the call succeeds and changes
    // nothing.
    auto r = release_auth(h.paths, kSignIn);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(fs::is_directory(h.auth()));
}

}  // namespace
}  // namespace velnor::switching::codex
