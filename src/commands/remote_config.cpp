/*
 * Answers which gateway configuration applies, either straight from the cache in the data
 * directory or after asking the server. A cached copy goes through `remote::effective` on both
 * paths; a refresh that brings something new saves it before answering.
 */
#include "commands/remote_config.hpp"

#include <cstdio>

#include "secrets.hpp"
#include "state.hpp"

namespace velnor::commands {

Result<remote::EffectiveConfig> get_effective_config() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return err(paths.error());
    return remote::effective(remote::load_cache(paths->data_dir, "get_effective_config"));
}

Result<remote::EffectiveConfig> refresh_remote_config() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return err(paths.error());
    // Read once: it gives the entity tag and the answer after a failure or a 304.
    auto cached = remote::load_cache(paths->data_dir, "refresh_remote_config");
    auto key = secrets::any();
    // A key store that cannot be read counts like an absent key: the fetch goes ahead without one
    // instead of failing.
    auto fetched = remote::fetch_remote(cached, key ? *key : std::nullopt);
    if (!fetched) {
        std::fprintf(stderr, "refresh_remote_config: fetch failed: %s\n", fetched.error().display().c_str());
        return remote::effective(cached);
    }
    if (!*fetched) return remote::effective(cached);  // not modified
    const remote::CachedClientConfig& fresh = **fetched;
    if (auto saved = remote::save_cache(paths->data_dir, fresh); !saved) return err(saved.error());
    // Built from the fetched copy directly, as its source is known to be Remote.
    return remote::EffectiveConfig{fresh.config.base_url, remote::ConfigSource::Remote, fresh.config.notice,
                                   fresh.fetched_at};
}

}  // namespace velnor::commands
