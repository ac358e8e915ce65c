#pragma once
// Test support: a user's machine in a temporary directory — the app's data directory, a home
// that is the Codex home and holds `.claude`, and the files a test stages there.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "claude/paths.hpp"
#include "codex/atomic.hpp"
#include "codex/paths.hpp"
#include "secrets.hpp"
#include "state.hpp"
#include "support/temp.hpp"

namespace velnor::testing {

class Machine {
public:
    Machine() {
        std::filesystem::create_directories(data());
        std::filesystem::create_directories(home());
    }

    const TempDir& dir() const { return dir_; }
    std::filesystem::path data() const { return dir_ / "data"; }
    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path config() const { return home() / "config.toml"; }
    std::filesystem::path auth() const { return home() / "auth.json"; }
    std::filesystem::path claude_dir() const { return home() / ".claude"; }
    std::filesystem::path settings() const { return claude_dir() / "settings.json"; }
    std::filesystem::path state_file() const { return data() / "state.json"; }

    void key(secrets::Vendor vendor, std::string_view key) const { write_file(secrets::key_file(data(), vendor), key); }
    void legacy_key(std::string_view key) const { write_file(secrets::legacy_key_file(data()), key); }

    // Written as the app writes it, then dated far back, so that any rewrite shows in its time.
    void state(const state::AppState& app) const {
        if (!codex::atomic::write_json_pretty(state_file(), app)) throw std::runtime_error("cannot stage state.json");
        age(state_file());
    }
    state::AppState state() const {
        auto app = state::AppState::load(state_file());
        if (!app) throw std::runtime_error(app.error().display());
        return *app;
    }

    // A file's bytes and modification time, to tell whether anything rewrote it.
    struct Seen {
        std::optional<std::string> bytes;
        std::filesystem::file_time_type mtime;
        bool operator==(const Seen&) const = default;
    };
    static Seen seen(const std::filesystem::path& path) {
        Seen s;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) return s;
        s.bytes = read_file(path);
        s.mtime = std::filesystem::last_write_time(path, ec);
        return s;
    }

    static void age(const std::filesystem::path& path) {
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    }

private:
    TempDir dir_;
};

// This process as the app: a data directory and a home in its environment, the paths into
// them, and state.json written and read as the app does.
struct InProcessHomes {
    TempDir data, home;
    ScopedEnv data_env{"VELNOR_DATA_DIR", data.path().string()};
    ScopedEnv home_env{"VELNOR_TEST_HOME", home.path().string()};
    state::AppPaths app{data.path()};
    codex::paths::CodexPaths codex{home.path()};
    claude::paths::ClaudePaths claude{home / ".claude"};

    void save(const state::AppState& s) const { ASSERT_TRUE(codex::atomic::write_json_pretty(app.state_file(), s)); }
    state::AppState load() const { return state::AppState::load(app.state_file()).value(); }
};

}  // namespace velnor::testing
