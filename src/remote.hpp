#pragma once
// The maker's client configuration: the document, its cache, the configuration in force,
// the trust check and the hedged, conditional fetch.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/http.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace velnor::remote {

using util::json::ordered_json;

// "https://api." and the API domain: no path, no trailing "/".
std::string default_base_url();
// The API host's address first, then the brand site's, both "/clients/velnor.json".
std::vector<std::string> builtin_config_urls();
// The API domain, then the brand domain.
std::vector<std::string> trusted_domains();

inline constexpr std::chrono::milliseconds kFetchTimeout{5000};
inline constexpr std::chrono::milliseconds kHeadStart{400};

// The published document.
struct ClientConfig {
    std::uint32_t schema_version = 1;
    std::string base_url = default_base_url();
    std::vector<std::string> fallback_base_urls;
    std::optional<std::string> min_client_version;
    std::optional<std::string> notice;

    static std::expected<ClientConfig, std::string> from_json(const ordered_json& j);
    bool operator==(const ClientConfig&) const = default;
};

// The content of client-config.cache.json.
struct CachedClientConfig {
    ClientConfig config;
    std::optional<std::string> etag;  // exactly as the server sent it
    util::time::Timestamp fetched_at;
    std::string source_url;  // the address requested, as it stood in the candidate list

    static std::expected<CachedClientConfig, std::string> from_json(const ordered_json& j);
    bool operator==(const CachedClientConfig&) const = default;
};

enum class ConfigSource { Remote, Cache, Baked };

// "remote", "cache" or "baked".
std::string_view source_text(ConfigSource source);

// The configuration in force, as the user interface receives it.
struct EffectiveConfig {
    std::string base_url;
    ConfigSource source = ConfigSource::Baked;
    std::optional<std::string> notice;
    std::optional<util::time::Timestamp> fetched_at;

    bool operator==(const EffectiveConfig&) const = default;
};

ordered_json to_json(const ClientConfig& config);
ordered_json to_json(const CachedClientConfig& cached);
ordered_json to_json(const EffectiveConfig& effective);

// `VELNOR_REMOTE_URL`, trimmed, when it is set and not blank.
std::optional<std::string> remote_url_override();

// The override when there is one; else the built-in addresses.
std::vector<std::string> remote_url_candidates();

// The cached configuration, else the built-in default.
EffectiveConfig effective(const std::optional<CachedClientConfig>& cached);

// Whether `base_url` is an https address on one of the maker's domains or their subdomains.
bool base_url_is_trusted(std::string_view base_url);

std::filesystem::path cache_path(const std::filesystem::path& data_dir);

// The cached record; a file that cannot be read or parsed is logged under `operation` and
// counts as none, so the next successful fetch replaces it.
std::optional<CachedClientConfig> load_cache(const std::filesystem::path& data_dir, std::string_view operation);

std::expected<void, error::Error> save_cache(const std::filesystem::path& data_dir, const CachedClientConfig& cached);

// A new record, or none when the server answered 304 Not Modified.
using FetchResult = std::expected<std::optional<CachedClientConfig>, error::Error>;

// One client for the whole fetch; the candidate list decides between one request and the hedge.
FetchResult fetch_remote(const std::optional<CachedClientConfig>& cached, const std::optional<std::string>& key);

// `fetch_remote` over a given candidate list.
FetchResult fetch_remote_at(const std::vector<std::string>& candidates, const std::optional<CachedClientConfig>& cached,
                            const std::optional<std::string>& key, std::chrono::milliseconds head_start = kHeadStart);

// One conditional GET.
FetchResult fetch_remote_from(const platform::http::Client& client, const std::string& url,
                              const std::optional<CachedClientConfig>& cached, const std::optional<std::string>& key);

// The addresses one after another: the first success, else the last failure.
FetchResult fetch_first_ok(const platform::http::Client& client, const std::vector<std::string>& urls,
                           const std::optional<CachedClientConfig>& cached, const std::optional<std::string>& key);

// The rules of the head-start race, apart from any clock or transfer: events in, actions out.
class HedgeRace {
public:
    enum class Side { Primary, Fallback };
    struct Action {
        enum class Kind { StartFallback, Abandon, Finish } kind;
        Side side = Side::Primary;  // what to abandon, or whose result is final
        bool operator==(const Action&) const = default;
    };

    std::vector<Action> primary_done(bool ok);
    std::vector<Action> fallback_done(bool ok);
    std::vector<Action> timer_fired();

    // The head start is still running: the primary is alone and not finished.
    bool timer_armed() const { return phase_ == Phase::PrimaryAlone; }
    bool finished() const { return phase_ == Phase::Done; }

private:
    // PrimaryLeft and FallbackLeft: the other side failed and was set aside.
    enum class Phase { PrimaryAlone, Racing, PrimaryLeft, FallbackLeft, Done };
    Phase phase_ = Phase::PrimaryAlone;
};

// One side of a hedge: a pending operation whose exchanges run on a shared Multi.
// `start` and `advance` give the operation's result once it is settled; `advance` may start
// its next exchange instead.
template <class C, class R>
concept Contender = requires(C& c, platform::http::Multi& m, platform::http::Multi::Done& d) {
    { c.start(m) } -> std::same_as<std::optional<R>>;
    { c.owns(d.id) } -> std::same_as<bool>;
    { c.advance(m, d) } -> std::same_as<std::optional<R>>;
    c.abandon(m);
};

// The primary alone for `head_start`, then both; the first success wins and the other is
// abandoned. A primary that fails early starts the fallback at once, and the fallback's
// result is then final. When both fail, the later failure is the result.
template <class T, Contender<std::expected<T, error::Error>> P, Contender<std::expected<T, error::Error>> F>
std::expected<T, error::Error> hedged(platform::http::Multi& multi, P& primary, F& fallback,
                                      std::chrono::milliseconds head_start) {
    using R = std::expected<T, error::Error>;
    using Side = HedgeRace::Side;
    HedgeRace race;
    std::optional<R> results[2];
    std::deque<std::pair<Side, R>> events;
    const auto deadline = std::chrono::steady_clock::now() + head_start;

    auto act = [&](const std::vector<HedgeRace::Action>& actions) -> std::optional<R> {
        for (const auto& a : actions) {
            switch (a.kind) {
                case HedgeRace::Action::Kind::StartFallback:
                    if (auto r = fallback.start(multi)) events.emplace_back(Side::Fallback, std::move(*r));
                    break;
                case HedgeRace::Action::Kind::Abandon:
                    if (a.side == Side::Primary) {
                        primary.abandon(multi);
                    } else {
                        fallback.abandon(multi);
                    }
                    break;
                case HedgeRace::Action::Kind::Finish: return std::move(*results[int(a.side)]);
            }
        }
        return std::nullopt;
    };

    if (auto r = primary.start(multi)) events.emplace_back(Side::Primary, std::move(*r));
    for (;;) {
        while (!events.empty()) {
            auto [side, result] = std::move(events.front());
            events.pop_front();
            bool ok = result.has_value();
            results[int(side)] = std::move(result);
            auto actions = side == Side::Primary ? race.primary_done(ok) : race.fallback_done(ok);
            if (auto final_result = act(actions)) return std::move(*final_result);
        }
        // A result that is ready when the head start runs out is taken first.
        if (race.timer_armed() && std::chrono::steady_clock::now() >= deadline) {
            if (auto final_result = act(race.timer_fired())) return std::move(*final_result);
            if (!events.empty()) continue;
        }
        if (multi.idle() && !race.timer_armed()) return std::unexpected(error::Error::remote("hedge ended without a result"));

        auto batch = multi.wait(race.timer_armed() ? std::optional(deadline) : std::nullopt);
        for (auto& d : batch) {
            if (primary.owns(d.id)) {
                if (auto r = primary.advance(multi, d)) events.emplace_back(Side::Primary, std::move(*r));
            }
        }
        for (auto& d : batch) {
            if (fallback.owns(d.id)) {
                if (auto r = fallback.advance(multi, d)) events.emplace_back(Side::Fallback, std::move(*r));
            }
        }
    }
}

}  // namespace velnor::remote
