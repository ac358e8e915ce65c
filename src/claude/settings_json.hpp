#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "state.hpp"
#include "util/json.hpp"

namespace velnor::claude::settings_json {

using util::json::ordered_json;

// What a takeover replaces in Claude Code's settings.json, taken just before it.
struct ClaudeSnapshot {
    std::optional<std::string> anthropic_base_url;    // only when it was a string
    std::optional<std::string> anthropic_auth_token;  // only when it was a string
    std::optional<ordered_json> model_overrides;      // the model variables `env` had; absent: leave them
    std::optional<ordered_json> top_level_overrides;  // `model` when there was one; absent: leave it
    bool env_existed = false;
    bool file_existed = false;
    std::optional<std::string> file_bytes{};   // the file as it was, when it existed
    std::optional<std::uint32_t> file_mode{};  // its permission bits then

    bool operator==(const ClaudeSnapshot&) const = default;
};

state::ClaudeOriginals to_originals(const ClaudeSnapshot& snapshot);
ClaudeSnapshot from_originals(const state::ClaudeOriginals& originals);

// Both gateway variables are non-empty strings in an `env` object; any failure is false.
bool has_takeover(const std::filesystem::path& path);

// A missing file gives a snapshot with no texts, no objects and both flags false.
std::expected<ClaudeSnapshot, error::Error> snapshot(const std::filesystem::path& path);

// Writes the gateway variables and removes the model variables; nothing else changes.
std::expected<void, error::Error> apply_on(const std::filesystem::path& path, std::string_view base_url,
                                           std::string_view token);

// `apply_on` in two steps: the document it would write, worked out without writing, then its write.
std::expected<ordered_json, error::Error> plan_on(const std::filesystem::path& path,
                                                  std::string_view base_url, std::string_view token);
std::expected<void, error::Error> write_on(const std::filesystem::path& path, const ordered_json& planned);

// Puts back what the snapshot recorded; a file or `env` that did not exist goes again
// unless something besides the takeover's own variables has been added to it since. A file that
// is still exactly what the takeover made of the recorded bytes gets those bytes back; either
// way the recorded permission bits return unless they were changed while switched on.
std::expected<void, error::Error> restore(const std::filesystem::path& path, const ClaudeSnapshot& snapshot);

}  // namespace velnor::claude::settings_json
