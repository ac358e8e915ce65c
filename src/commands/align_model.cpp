#include "commands/align_model.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "codex/atomic.hpp"
#include "codex/config_toml.hpp"
#include "codex/default_model.hpp"
#include "codex/paths.hpp"
#include "commands/switch_lock.hpp"
#include "platform/runtime.hpp"
#include "secrets.hpp"
#include "state.hpp"
#include "usage/client.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velnor::commands {
namespace {

namespace fs = std::filesystem;
namespace config_toml = codex::config_toml;
namespace default_model = codex::default_model;

// Two programs may be tried, each with its own limit; past that the pool is taken to be gone.
constexpr auto kRankingWait = 2 * default_model::kRunLimit + std::chrono::seconds(5);
constexpr auto kStopCheck = std::chrono::milliseconds(50);

AlignSpawner& test_spawner() {
    static AlignSpawner spawner;
    return spawner;
}

void log(const std::string& text) { util::log::line("align_codex_model: " + text); }

// On the blocking pool, so the task's own worker is not held by the `codex` program. A job the
// pool drops unrun breaks its promise, which reads as an empty ranking. None once the runtime is
// stopping: a stopped pool keeps its queue without running it, and the exit must not wait on that.
std::optional<std::vector<std::string>> ranking_on_blocking_pool(const fs::path& codex_home) {
    auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
    auto ranked = promise->get_future();
    asio::post(platform::runtime::blocking(), [promise = std::move(promise), codex_home]() mutable {
        try {
            promise->set_value(default_model::ranking(codex_home));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    for (auto deadline = std::chrono::steady_clock::now() + kRankingWait;
         ranked.wait_for(kStopCheck) != std::future_status::ready;) {
        if (platform::runtime::stopping()) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::vector<std::string>{};
    }
    try {
        return ranked.get();
    } catch (...) {
        return std::vector<std::string>{};
    }
}

}  // namespace

void align_codex_model(std::optional<std::string> base_url) {
    if (!base_url) return;
    auto paths = state::AppPaths::resolve();
    if (!paths) return;
    auto key = secrets::get_at(paths->data_dir, secrets::Vendor::Codex);
    if (!key || !*key) return;
    auto offered = usage::model_ids(*base_url, **key);
    if (!offered) return log("/v1/models failed: " + offered.error().code());
    auto codex = codex::paths::CodexPaths::resolve();
    if (!codex) return;
    auto ranking = ranking_on_blocking_pool(codex->home);
    if (!ranking) return;

    std::lock_guard guard(SWITCH_LOCK);
    auto app = state::AppState::load(paths->state_file());
    if (!app || !app->codex.active) return;
    const fs::path config = codex->config_toml();
    auto bytes = codex::atomic::read_bytes_if_exists(config);
    if (!bytes || !*bytes) return;  // never created here
    std::string text = util::text::lossy_utf8(**bytes);
    auto current = config_toml::top_level_model(text, config);
    auto chosen = default_model::choose(current ? *current : std::nullopt, *ranking, *offered);
    if (!chosen) return;
    auto updated = config_toml::set_top_level_model(text, *chosen, config);
    if (!updated) return log(updated.error().display());
    if (auto written = codex::atomic::write_bytes_with_mode(config, *updated, 0600); !written)
        log("writing config.toml failed: " + written.error().display());
}

void spawn_align_codex_model(std::optional<std::string> base_url) {
    if (const AlignSpawner& spawner = test_spawner()) return spawner(std::move(base_url));
    asio::post(platform::runtime::tasks(), [base_url = std::move(base_url)]() mutable {
        align_codex_model(std::move(base_url));
    });
}

void set_align_spawner_for_tests(AlignSpawner spawner) { test_spawner() = std::move(spawner); }

}  // namespace velnor::commands
