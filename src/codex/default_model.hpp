#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

// Which model the Codex CLI should use on the gateway: the CLI's own catalogue gives the order
// of preference, the gateway's list what is on offer. No network, no file writes.
namespace velnor::codex::default_model {

// One entry of the Codex CLI's model catalogue.
struct CatalogModel {
    std::string slug;
    std::int64_t priority = 0;  // smaller is preferred
    std::string visibility;     // only "list" is ranked

    // An object, or an array of the three values in this order.
    static std::expected<CatalogModel, std::string> from_json(const util::json::ordered_json& j);
};

// `models_cache.json`, or what `codex debug models --bundled` prints.
struct Catalog {
    std::vector<CatalogModel> models;

    static std::expected<Catalog, std::string> from_json(const util::json::ordered_json& j);
};

// The Codex CLI that ships inside the ChatGPT desktop app.
inline constexpr std::string_view kBundledCodex =
    "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex";
inline constexpr std::chrono::milliseconds kRunLimit{15000};
inline constexpr std::chrono::milliseconds kPollInterval{100};

// The "list" entries' slugs by priority, catalogue order among equals; none when the bytes are
// no catalogue or rank nothing.
std::optional<std::vector<std::string>> parse_ranking(std::string_view bytes);

// The ranking from `models_cache.json` in the Codex home, else from the first `codex` program
// that runs to success; empty when none can be had. Blocking: up to `kRunLimit` per program.
std::vector<std::string> ranking(const std::filesystem::path& codex_home);

// The same with the programs to try given, in order.
std::vector<std::string> ranking(const std::filesystem::path& codex_home,
                                 const std::vector<std::filesystem::path>& programs,
                                 std::chrono::milliseconds limit = kRunLimit);

// What happened to one run of a program.
enum class RunEnd { NotStarted, Killed, Failed, Finished };
struct RunResult {
    RunEnd end = RunEnd::NotStarted;
    std::string output;  // standard output, when Finished
};

// Runs `program debug models --bundled` with no shell, standard input and error on the null
// device, killed when it outlives `limit` or the runtime stops. Finished means it exited 0 and its output was read.
RunResult run_with_timeout(const std::filesystem::path& program, std::chrono::milliseconds limit = kRunLimit);

// The model to set, or none to leave the configuration alone. Exact text comparisons.
std::optional<std::string> choose(const std::optional<std::string>& current, const std::vector<std::string>& ranking,
                                  const std::vector<std::string>& available);

}  // namespace velnor::codex::default_model
