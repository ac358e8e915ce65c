/*
 * Points Claude Code at a gateway by rewriting its settings.json, and later undoes that.
 * `snapshot` has to run before the write, because the write replaces the very values, bytes and
 * permission bits it records. `plan_on` computes the new document and `write_on` stores it;
 * `apply_on` does both. `restore` prefers to return the recorded bytes unchanged, and falls back
 * to editing single members when the file has been altered since. Files are read and written
 * through `codex::atomic`, and errors are returned as values.
 */
#include "claude/settings_json.hpp"

#include <sys/stat.h>

#include <array>

#include "codex/atomic.hpp"

namespace velnor::claude::settings_json {
namespace {

namespace fs = std::filesystem;
using util::json::find;
using util::json::remove_member;

constexpr std::string_view kBaseUrl = "ANTHROPIC_BASE_URL";
constexpr std::string_view kAuthToken = "ANTHROPIC_AUTH_TOKEN";
// Always walked in this order: each removal moves the last member, so the order shapes the file.
constexpr std::array<std::string_view, 4> kModelVars = {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                                                        "ANTHROPIC_DEFAULT_OPUS_MODEL",
                                                        "ANTHROPIC_DEFAULT_HAIKU_MODEL"};

std::expected<ordered_json, error::Error> parse(const fs::path& path, const std::string& bytes) {
    // Parsed whole, the way Claude Code reads it: a member given twice counts with its last value.
    auto value = util::json::parse(bytes, util::json::Duplicates::LastWins);
    if (!value) return std::unexpected(error::Error::json(path, value.error()));
    return std::move(*value);
}

// A missing file counts as an empty object, but an empty file goes to the parser like any other
// text.
std::expected<ordered_json, error::Error> read_value_or_empty_object(const fs::path& path) {
    auto bytes = codex::atomic::read_bytes_if_exists(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return ordered_json::object();
    return parse(path, **bytes);
}

// The pointer leads into `value`, so it must not be used after members of the root are added or
// removed. A root or `env` of another type is an error rather than being overwritten, which would
// lose the user's data.
std::expected<ordered_json*, error::Error> ensure_env_object(ordered_json& value, const fs::path& path) {
    if (!value.is_object())
        return std::unexpected(error::Error::json(path, "settings.json root is not an object"));
    ordered_json* env = find(value, "env");
    if (!env) {
        value["env"] = ordered_json::object();
        return find(value, "env");
    }
    if (!env->is_object())
        return std::unexpected(error::Error::json(path, "settings.json `env` is not an object"));
    return env;
}

void set_member(ordered_json& object, std::string_view key, ordered_json value) {
    // A member that is present keeps its place in the file; a new one goes to the end.
    if (ordered_json* present = find(object, key)) {
        *present = std::move(value);
    } else {
        object[std::string(key)] = std::move(value);
    }
}

void restore_field(ordered_json& env, std::string_view key, const std::optional<std::string>& text) {
    // No recorded text means the key was not there as a string, so the one the takeover put in is
    // removed.
    if (text) {
        set_member(env, key, *text);
    } else {
        remove_member(env, key);
    }
}

// Sets `key` to a copy of the recorded member, or removes it when the record has none.
void restore_from(ordered_json& object, std::string_view key, const ordered_json& recorded) {
    if (const ordered_json* value = find(recorded, key)) {
        set_member(object, key, *value);
    } else {
        remove_member(object, key);
    }
}

// The low nine bits of what the path resolves to; 0600 when they cannot be read.
mode_t current_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0600;
    return st.st_mode & 0777;
}

std::expected<void, error::Error> write_with_mode(const fs::path& path, const ordered_json& value, mode_t mode) {
    auto text = util::json::pretty(value);
    if (!text) return std::unexpected(error::Error::json(path, text.error()));
    *text += '\n';
    return codex::atomic::write_bytes_with_mode(path, *text, mode);
}

// The recorded bits, unless the file's bits are no longer the ones the takeover left.
mode_t mode_to_restore(const fs::path& path, const std::optional<std::uint32_t>& recorded) {
    const mode_t now = current_mode(path);
    // Recorded 0644 became 0600 at the takeover. If the file still has 0600, 0644 comes back; if
    // the user has set 0640 meanwhile, 0640 stays. Without a record the present bits are kept.
    if (recorded && now == (*recorded & 0700)) return *recorded & 0777;
    return now;
}

// Accepts a null `object`, so callers can pass the result of a lookup straight on. A value that is
// not a string counts as absent.
std::optional<std::string> string_member(const ordered_json* object, std::string_view key) {
    const ordered_json* value = object ? find(*object, key) : nullptr;
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Works on its own copy and touches no file, which lets `written_by_takeover` repeat the same
// change for comparison. The steps must stay the same for both uses, their order included, since
// it decides the order of members in the output.
std::expected<ordered_json, error::Error> take_over(ordered_json value, const fs::path& path,
                                                    std::string_view base_url, std::string_view token) {
    auto env = ensure_env_object(value, path);
    if (!env) return std::unexpected(env.error());
    set_member(**env, kBaseUrl, std::string(base_url));
    set_member(**env, kAuthToken, std::string(token));
    for (std::string_view key : kModelVars) remove_member(**env, key);
    return value;
}

std::optional<std::string> output_text(const ordered_json& value) {
    auto text = util::json::pretty(value);
    if (!text) return std::nullopt;
    return *text + '\n';
}

// Whether `live` is exactly what switching on made of `recorded`: the takeover worked out again
// over the recorded bytes, with the gateway values the file now holds (a key re-sync changes
// them), writes the same bytes.
bool written_by_takeover(const std::string& live, const ordered_json& live_value, const std::string& recorded,
                         const fs::path& path) {
    // Without both gateway values as strings there is nothing to repeat the takeover with, so the
    // file counts as edited.
    const ordered_json* env = live_value.is_object() ? find(live_value, "env") : nullptr;
    auto base_url = string_member(env, kBaseUrl);
    auto token = string_member(env, kAuthToken);
    if (!base_url || !token) return false;
    auto before = parse(path, recorded);
    if (!before) return false;
    auto again = take_over(std::move(*before), path, *base_url, *token);
    if (!again) return false;
    // A document that cannot be written as text gives no value here, which never equals `live`.
    return output_text(*again) == live;
}

}  // namespace

// The values are matched by position, so a change to the field order of either struct must be
// carried over here and in `from_originals`.
state::ClaudeOriginals to_originals(const ClaudeSnapshot& s) {
    return {s.anthropic_base_url, s.anthropic_auth_token, s.model_overrides, s.top_level_overrides,
            s.env_existed,        s.file_existed,         s.file_bytes,      s.file_mode};
}

ClaudeSnapshot from_originals(const state::ClaudeOriginals& o) {
    return {o.anthropic_base_url, o.anthropic_auth_token, o.model_overrides, o.top_level_overrides,
            o.env_existed,        o.file_existed,         o.settings_json,   o.settings_mode};
}

bool has_takeover(const fs::path& path) {
    auto bytes = codex::atomic::read_bytes_if_exists(path);
    if (!bytes || !*bytes) return false;
    auto value = parse(path, **bytes);
    if (!value || !value->is_object()) return false;
    const ordered_json* env = find(*value, "env");
    if (!env || !env->is_object()) return false;
    auto filled = [&](std::string_view key) {
        auto text = string_member(env, key);
        // An empty string counts as not set, so a file with a blank token is not taken for a
        // takeover.
        return text && !text->empty();
    };
    return filled(kBaseUrl) && filled(kAuthToken);
}

std::expected<ClaudeSnapshot, error::Error> snapshot(const fs::path& path) {
    auto bytes = codex::atomic::read_bytes_if_exists(path);
    if (!bytes) return std::unexpected(bytes.error());
    // Both override records stay absent here, not empty, and `restore` then leaves the model
    // members alone.
    if (!*bytes) return ClaudeSnapshot{};
    auto value = parse(path, **bytes);
    if (!value) return std::unexpected(value.error());

    const ordered_json* env = find(*value, "env");
    // Refused now because the takeover could not edit such a file either; this way it fails before
    // anything is changed.
    if (env && !env->is_object())
        return std::unexpected(error::Error::json(path, "settings.json `env` is not an object"));

    ClaudeSnapshot snap;
    // An empty object is a record too: it says there were no model variables, so `restore` removes
    // any it finds. An absent record would leave them.
    snap.model_overrides = ordered_json::object();
    if (env) {
        for (std::string_view key : kModelVars)
            if (const ordered_json* model = find(*env, key))
                (*snap.model_overrides)[std::string(key)] = *model;
    }
    snap.top_level_overrides = ordered_json::object();
    if (const ordered_json* model = find(*value, "model")) (*snap.top_level_overrides)["model"] = *model;
    snap.anthropic_base_url = string_member(env, kBaseUrl);
    snap.anthropic_auth_token = string_member(env, kAuthToken);
    snap.env_existed = env != nullptr;
    snap.file_existed = true;
    snap.file_bytes = std::move(**bytes);
    // Read before the takeover writes, as `write_on` clears the group and other bits.
    snap.file_mode = current_mode(path);
    return snap;
}

std::expected<void, error::Error> apply_on(const fs::path& path, std::string_view base_url,
                                           std::string_view token) {
    auto planned = plan_on(path, base_url, token);
    if (!planned) return std::unexpected(planned.error());
    return write_on(path, *planned);
}

// The file is read afresh, so edits made after the snapshot are part of the plan.
std::expected<ordered_json, error::Error> plan_on(const fs::path& path, std::string_view base_url,
                                                  std::string_view token) {
    auto value = read_value_or_empty_object(path);
    if (!value) return std::unexpected(value.error());
    return take_over(std::move(*value), path, base_url, token);
}

std::expected<void, error::Error> write_on(const fs::path& path, const ordered_json& planned) {
    // Group and other bits go: the file is about to hold a gateway key.
    return write_with_mode(path, planned, current_mode(path) & 0700);
}

// Everything is read and worked out before the first write, so a file that cannot be parsed is
// left as it is and the error returned.
std::expected<void, error::Error> restore(const fs::path& path, const ClaudeSnapshot& snap) {
    auto live = codex::atomic::read_bytes_if_exists(path);
    if (!live) return std::unexpected(live.error());
    // A file deleted since the takeover is treated as an empty object, and the recorded members
    // are put into that.
    ordered_json parsed = ordered_json::object();
    if (*live) {
        auto value = parse(path, **live);
        if (!value) return std::unexpected(value.error());
        parsed = std::move(*value);
    }
    // Taken before any write below, because a write replaces the file along with its bits.
    const mode_t mode = mode_to_restore(path, snap.file_mode);
    // Giving back the bytes keeps the user's spacing and member order, which a parsed and
    // rewritten document would lose.
    if (snap.file_existed && snap.file_bytes && *live && written_by_takeover(**live, parsed, *snap.file_bytes, path))
        return codex::atomic::write_bytes_with_mode(path, *snap.file_bytes, mode);

    if (snap.env_existed) {
        // The user may have removed `env` since; it is made again to hold the recorded values.
        auto env = ensure_env_object(parsed, path);
        if (!env) return std::unexpected(env.error());
        restore_field(**env, kBaseUrl, snap.anthropic_base_url);
        restore_field(**env, kAuthToken, snap.anthropic_auth_token);
        if (snap.model_overrides)
            for (std::string_view key : kModelVars) restore_from(**env, key, *snap.model_overrides);
    } else if (ordered_json* env = find(parsed, "env"); env && env->is_object()) {
        // Only the takeover's own variables go; whatever was added to `env` since stays.
        remove_member(*env, kBaseUrl);
        remove_member(*env, kAuthToken);
        // `env` must not be used after this line, as the removal destroys what it points to.
        if (env->empty()) remove_member(parsed, "env");
    }

    // The takeover does not touch `model`, but one set while switched on is replaced by the
    // recorded value, or removed if there was none.
    if (snap.top_level_overrides && parsed.is_object())
        restore_from(parsed, "model", *snap.top_level_overrides);

    // For a file the takeover created, removing the two variables empties `env`, removing `env`
    // empties the root, and the file is deleted. One member added by the user is enough to keep
    // it.
    if (!snap.file_existed && parsed.is_object() && parsed.empty())
        return codex::atomic::remove_if_exists(path);
    return write_with_mode(path, parsed, mode);
}

}  // namespace velnor::claude::settings_json
