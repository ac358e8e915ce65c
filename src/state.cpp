/*
 * Locates the data directory and turns state.json into an AppState and back. load picks the path
 * by schema version: the current one is decoded directly, older ones pass through LegacyState and
 * migrate and are written back, and the rest are refused. The from_json functions chain their
 * Reader calls and check for failure once, at finish. Their member names must match those the
 * to_json functions write, so a new field needs both sides changed.
 */
#include "state.hpp"

#include <limits>

#include "codex/atomic.hpp"
#include "util/os.hpp"

namespace velnor::state {
namespace {

using util::json::Reader;

// Written as one line of integers; a value per byte would make the snapshot of a large file
// take seconds to write and read.
ordered_json bytes_json(const std::optional<std::string>& bytes) {
    // None becomes null and an empty string an empty binary value, so a missing file and an empty
    // one stay apart.
    if (!bytes) return nullptr;
    return ordered_json::binary(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

// The names under which bytes_json values are stored, handed to the parser in load. A new byte
// member belongs here too.
constexpr std::string_view kByteMembers[] = {"auth_json", "config_toml", "settings_json"};

// Serves both tools; an unset optional is left out rather than written as null. The counterpart is
// ToolState::from_json.
template <class Original>
ordered_json tool_json(const ToolState<Original>& t) {
    ordered_json j = ordered_json::object();
    j["active"] = t.active;
    if (t.active_since) j["active_since"] = util::time::to_rfc3339(*t.active_since);
    if (t.base_url) j["base_url"] = *t.base_url;
    if (t.original) j["original"] = to_json(*t.original);
    return j;
}

// The version-1 document, read only to migrate it.
struct LegacyOriginals {
    std::optional<std::string> auth_json;
    std::optional<std::string> config_toml;

    static std::expected<LegacyOriginals, std::string> from_json(const ordered_json& j) {
        auto r = Reader::open(j, "struct LegacyOriginals");
        if (!r) return std::unexpected(r.error());
        LegacyOriginals o;
        r->optional_bytes("auth_json", o.auth_json).optional_bytes("config_toml", o.config_toml);
        if (auto done = r->finish(); !done) return std::unexpected(done.error());
        return o;
    }
};

// Describes a single tool, with the previous provider beside the originals instead of inside them.
struct LegacyState {
    bool active = false;
    std::optional<util::time::Timestamp> active_since;
    std::optional<std::string> base_url;
    std::optional<std::string> previous_model_provider;
    std::optional<LegacyOriginals> original;

    static std::expected<LegacyState, std::string> from_json(const ordered_json& j) {
        auto r = Reader::open(j, "struct LegacyState");
        if (!r) return std::unexpected(r.error());
        LegacyState s;
        // active falls back to false, so a document without it reads as switched off.
        r->defaulted("active", s.active).optional("active_since", s.active_since).optional("base_url", s.base_url);
        r->optional("previous_model_provider", s.previous_model_provider).optional("original", s.original);
        if (auto done = r->finish(); !done) return std::unexpected(done.error());
        return s;
    }
};

// The old takeover becomes the Codex one; Claude and the two tool lists keep their defaults.
AppState migrate(const LegacyState& legacy) {
    AppState s;
    s.codex.active = legacy.active;
    s.codex.active_since = legacy.active_since;
    s.codex.base_url = legacy.base_url;
    // The previous provider moves only together with the originals, since CodexOriginals now holds
    // it. created_dirs stays empty because the old document has no such list.
    if (legacy.original) {
        s.codex.original =
            CodexOriginals{legacy.original->auth_json, legacy.original->config_toml, legacy.previous_model_provider};
    }
    return s;
}

// The version of a document: 1 when it has none; nothing when it is no 32-bit unsigned integer.
std::optional<std::uint32_t> version_of(const ordered_json& doc) {
    const ordered_json* v = util::json::find(doc, "schema_version");
    if (!v) return 1;
    // The range is checked before narrowing: 4294967298 would otherwise wrap to 2 and pass for the
    // current version. A negative number, a fraction or a string gives none.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    return std::nullopt;
}

}  // namespace

std::expected<AppPaths, error::Error> AppPaths::resolve() {
    // The override is taken as it stands and comes before the home lookup, so it works even where
    // no home directory can be found.
    if (auto dir = util::os::env_text("VELNOR_DATA_DIR")) return AppPaths{std::filesystem::path(*dir)};
    auto home = util::os::home_dir();
    if (!home) return std::unexpected(error::Error::home_missing());
#ifdef __APPLE__
    return AppPaths{*home / "Library/Application Support" / "KestruneSwitch"};
#else
    std::filesystem::path base = *home / ".local/share";
    // A relative XDG_DATA_HOME is ignored, as the XDG specification asks, and the default under
    // the home directory stays. With "/srv/data" the result is "/srv/data/KestruneSwitch".
    if (auto xdg = util::os::env_text("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
        base = *xdg;
    return AppPaths{base / "KestruneSwitch"};
#endif
}

// For Codex this gives "usage.cache.codex.json", so the two vendors never share a cache file.
std::filesystem::path AppPaths::usage_cache_for(secrets::Vendor vendor) const {
    return data_dir / ("usage.cache." + std::string(secrets::vendor_text(vendor)) + ".json");
}

std::expected<CodexOriginals, std::string> CodexOriginals::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "struct CodexOriginals");
    if (!r) return std::unexpected(r.error());
    CodexOriginals o;
    r->optional_bytes("auth_json", o.auth_json).optional_bytes("config_toml", o.config_toml);
    // created_dirs may be absent: to_json leaves an empty list out.
    r->optional("previous_model_provider", o.previous_model_provider).defaulted("created_dirs", o.created_dirs);
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return o;
}

std::expected<ClaudeOriginals, std::string> ClaudeOriginals::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "struct ClaudeOriginals");
    if (!r) return std::unexpected(r.error());
    ClaudeOriginals o;
    r->optional("anthropic_base_url", o.anthropic_base_url).optional("anthropic_auth_token", o.anthropic_auth_token);
    r->optional_object("model_overrides", o.model_overrides).optional_object("top_level_overrides", o.top_level_overrides);
    // These two have no fallback, because false is itself a statement, that the file or its env
    // was not there before. A record lacking either is refused instead of being read that way.
    r->required("env_existed", o.env_existed).required("file_existed", o.file_existed);
    r->optional_bytes("settings_json", o.settings_json).optional("settings_mode", o.settings_mode);
    r->defaulted("created_dirs", o.created_dirs);
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return o;
}

std::expected<AppState, std::string> AppState::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "struct AppState");
    if (!r) return std::unexpected(r.error());
    AppState s;
    // Required here although load accepts a document without a version: load sends such a document
    // to LegacyState, so it does not reach this decoder.
    r->required("schema_version", s.schema_version).defaulted("codex", s.codex).defaulted("claude", s.claude);
    r->defaulted("drift_recovered_tools", s.drift_recovered_tools).defaulted("resume_on_launch", s.resume_on_launch);
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return s;
}

std::expected<AppState, error::Error> AppState::load(const std::filesystem::path& path) {
    auto bytes = codex::atomic::read_bytes_if_exists(path, codex::atomic::kStateReadLimit);
    if (!bytes) return std::unexpected(bytes.error());
    // The default state is only returned, not written, so loading does not create the file.
    if (!*bytes) return AppState{};

    auto doc = util::json::parse(**bytes, util::json::Duplicates::LastWins, {}, kByteMembers);
    if (!doc) return std::unexpected(error::Error::json(path, doc.error()));

    auto version = version_of(*doc);
    // version_of gives none only when the member is present, which is why the lookup below can be
    // dereferenced.
    if (!version) {
        // Migrating a document we cannot place would wipe its snapshots; leave it for the user.
        auto text = util::json::compact(*util::json::find(*doc, "schema_version")).value_or("?");
        return std::unexpected(error::Error::json(path, "unsupported state.json schema_version=" + text));
    }
    if (*version == kSchemaVersion) {
        auto state = AppState::from_json(*doc);
        if (!state) return std::unexpected(error::Error::json(path, state.error()));
        return *state;
    }
    // Version 2 has already returned, so this refuses 3 and above and lets 0 and 1 through.
    // Raising kSchemaVersion to 3 would make version 2 fail here until it gets a migration of its
    // own.
    if (*version > 1)
        return std::unexpected(
            error::Error::json(path, "unsupported state.json schema_version=" + std::to_string(*version)));

    auto legacy = LegacyState::from_json(*doc);
    if (!legacy) return std::unexpected(error::Error::json(path, legacy.error()));
    AppState migrated = migrate(*legacy);
    // A failed write fails the load, so callers do not work with a migrated state that the disk
    // lacks. After a successful one the next load takes the current-version path.
    if (auto w = codex::atomic::write_json_pretty(path, migrated); !w) return std::unexpected(w.error());
    return migrated;
}

ordered_json to_json(const CodexOriginals& o) {
    ordered_json j = ordered_json::object();
    // Both byte members are written even when none, as null, unlike the optional ones below.
    j["auth_json"] = bytes_json(o.auth_json);
    j["config_toml"] = bytes_json(o.config_toml);
    if (o.previous_model_provider) j["previous_model_provider"] = *o.previous_model_provider;
    if (!o.created_dirs.empty()) j["created_dirs"] = o.created_dirs;
    return j;
}

ordered_json to_json(const ClaudeOriginals& o) {
    ordered_json j = ordered_json::object();
    if (o.anthropic_base_url) j["anthropic_base_url"] = *o.anthropic_base_url;
    if (o.anthropic_auth_token) j["anthropic_auth_token"] = *o.anthropic_auth_token;
    if (o.model_overrides) j["model_overrides"] = *o.model_overrides;
    if (o.top_level_overrides) j["top_level_overrides"] = *o.top_level_overrides;
    j["env_existed"] = o.env_existed;
    j["file_existed"] = o.file_existed;
    // Here a missing snapshot is left out altogether, not written as null as in the Codex record.
    if (o.settings_json) j["settings_json"] = bytes_json(o.settings_json);
    if (o.settings_mode) j["settings_mode"] = *o.settings_mode;
    if (!o.created_dirs.empty()) j["created_dirs"] = o.created_dirs;
    return j;
}

ordered_json to_json(const CodexState& t) { return tool_json(t); }
ordered_json to_json(const ClaudeState& t) { return tool_json(t); }

ordered_json to_json(const AppState& s) {
    ordered_json j = ordered_json::object();
    // Writes the constant, not s.schema_version: the members below are in the current layout
    // whatever the struct holds.
    j["schema_version"] = kSchemaVersion;
    j["codex"] = to_json(s.codex);
    j["claude"] = to_json(s.claude);
    if (!s.drift_recovered_tools.empty()) j["drift_recovered_tools"] = s.drift_recovered_tools;
    if (!s.resume_on_launch.empty()) j["resume_on_launch"] = s.resume_on_launch;
    return j;
}

}  // namespace velnor::state
