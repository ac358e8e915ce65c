#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "secrets.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace velnor::state {

using util::json::ordered_json;

// Where every file of the system's own lives.
struct AppPaths {
    std::filesystem::path data_dir;

    // `VELNOR_DATA_DIR`, else the per-user application-data directory joined with "KestruneSwitch".
    // Creates nothing.
    static std::expected<AppPaths, error::Error> resolve();

    std::filesystem::path state_file() const { return data_dir / "state.json"; }
    std::filesystem::path preferences_file() const { return data_dir / "preferences.json"; }
    std::filesystem::path usage_cache_for(secrets::Vendor vendor) const;
};

// What the Codex takeover replaced; bytes are kept exactly as they were.
struct CodexOriginals {
    std::optional<std::string> auth_json;
    std::optional<std::string> config_toml;
    std::optional<std::string> previous_model_provider;
    // Folders the takeover made, parents first ("." the Codex home itself): they go again when empty.
    std::vector<std::string> created_dirs{};

    static std::expected<CodexOriginals, std::string> from_json(const ordered_json& j);
    bool operator==(const CodexOriginals&) const = default;
};

// What the Claude Code takeover replaced in settings.json.
struct ClaudeOriginals {
    std::optional<std::string> anthropic_base_url;
    std::optional<std::string> anthropic_auth_token;
    std::optional<ordered_json> model_overrides;
    std::optional<ordered_json> top_level_overrides;
    bool env_existed = false;
    bool file_existed = false;
    // The file's bytes and permission bits as they were, put back whole when nothing else edited it.
    std::optional<std::string> settings_json{};
    std::optional<std::uint32_t> settings_mode{};
    std::vector<std::string> created_dirs{};  // as for Codex; "." the Claude Code directory

    static std::expected<ClaudeOriginals, std::string> from_json(const ordered_json& j);
    bool operator==(const ClaudeOriginals&) const = default;
};

template <class Original>
struct ToolState {
    bool active = false;
    std::optional<util::time::Timestamp> active_since;
    std::optional<std::string> base_url;
    std::optional<Original> original;

    static std::expected<ToolState, std::string> from_json(const ordered_json& j) {
        auto r = util::json::Reader::open(j, "struct ToolState");
        if (!r) return std::unexpected(r.error());
        ToolState t;
        r->defaulted("active", t.active).optional("active_since", t.active_since).optional("base_url", t.base_url);
        r->optional("original", t.original);
        if (auto done = r->finish(); !done) return std::unexpected(done.error());
        return t;
    }
    bool operator==(const ToolState&) const = default;
};

using CodexState = ToolState<CodexOriginals>;
using ClaudeState = ToolState<ClaudeOriginals>;

inline constexpr std::uint32_t kSchemaVersion = 2;

// The document state.json.
struct AppState {
    std::uint32_t schema_version = kSchemaVersion;
    CodexState codex;
    ClaudeState claude;
    std::vector<std::string> drift_recovered_tools;
    std::vector<std::string> resume_on_launch;

    // A missing file gives the default state; versions 0 and 1 are migrated and written back.
    static std::expected<AppState, error::Error> load(const std::filesystem::path& path);
    static std::expected<AppState, std::string> from_json(const ordered_json& j);
    bool operator==(const AppState&) const = default;
};

ordered_json to_json(const CodexOriginals& o);
ordered_json to_json(const ClaudeOriginals& o);
ordered_json to_json(const CodexState& t);
ordered_json to_json(const ClaudeState& t);
ordered_json to_json(const AppState& s);

}  // namespace velnor::state
