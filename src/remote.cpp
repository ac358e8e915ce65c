/*
 * Fetches the client configuration as JSON, keeps it in a cache file, and supplies built-in values
 * when nothing is cached. `fetch_remote` takes its addresses from the environment or the build; a
 * single one runs alone, while several go to `hedged`, the first as primary and the rest as
 * fallback. Each side is an `Attempts`, which turns finished exchanges into results through
 * `interpret`, and `HedgeRace` decides who starts, who is abandoned and whose result counts. The
 * cached record makes the GET conditional, and a 304 is a success without a record, so the caller
 * keeps its old one. Fetching does not write the cache: that takes a call to `save_cache`.
 */
#include "remote.hpp"

#include <cstdio>

#include "build_config.hpp"
#include "codex/atomic.hpp"
#include "util/os.hpp"
#include "util/text.hpp"

namespace velnor::remote {
namespace {

namespace http = platform::http;
using util::json::Reader;

constexpr std::string_view kConfigPath = "/clients/velnor.json";

// An entity tag goes back to the server only as visible ASCII, spaces and tabs.
bool is_etag_text(std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        // Line breaks, 0x7f and bytes from 0x80 up are refused; a line break in the tag could
        // otherwise end the If-None-Match header early. An empty value passes.
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
    }
    return true;
}

http::Request request_for(const std::string& url, const std::optional<CachedClientConfig>& cached,
                          const std::optional<std::string>& key) {
    http::Request request;
    request.url = url;
    // A tag means something only to the address that issued it. With a record cached from the
    // first address, the request to the second goes out unconditionally, so a 304 cannot confirm a
    // document from elsewhere. The addresses are compared as exact text.
    if (cached && cached->etag && cached->source_url == url) request.headers.push_back({"If-None-Match", *cached->etag});
    // The key travels only where nobody on the way can read it.
    if (key && http::keeps_credentials_private(url)) request.bearer = *key;
    return request;
}

FetchResult interpret(const std::string& url, http::Outcome outcome) {
    if (!outcome) return std::unexpected(error::Error::remote("client-config GET " + url + ": " + outcome.error().message));
    const http::Response& response = *outcome;
    // Tested before the range check below, which would count 304 as a failure.
    if (response.status == 304) return std::optional<CachedClientConfig>{};
    if (response.status < 200 || response.status > 299)
        return std::unexpected(
            error::Error::remote("client-config GET " + url + " returned " + http::status_text(response.status)));

    std::optional<std::string> etag;
    // A tag that cannot be sent back is dropped without failing the fetch; the next request then
    // simply has no condition.
    if (auto tag = response.header("etag"); tag && is_etag_text(*tag)) etag = std::string(*tag);

    // Comes after the status check, so an error status is reported as such even when its body
    // broke off, and before the parse, so a partial body is not decoded.
    if (response.body_failure)
        return std::unexpected(error::Error::remote("client-config JSON decode: " + response.body_failure->message));
    auto doc = util::json::parse(response.body, util::json::Duplicates::Reject);
    if (!doc) return std::unexpected(error::Error::remote("client-config JSON decode: " + doc.error()));
    auto config = ClientConfig::from_json(*doc);
    if (!config) return std::unexpected(error::Error::remote("client-config JSON decode: " + config.error()));
    // `url` is stored as requested, since `request_for` later compares it with the candidate
    // before sending the tag.
    return std::optional<CachedClientConfig>(
        CachedClientConfig{std::move(*config), std::move(etag), util::time::now(), url});
}

// The addresses tried one after another on a shared Multi, as one side of a hedge.
class Attempts {
public:
    Attempts(std::vector<std::string> urls, const std::optional<CachedClientConfig>& cached,
             const std::optional<std::string>& key)
        : urls_(std::move(urls)), cached_(cached), key_(key) {}

    std::optional<FetchResult> start(http::Multi& multi) {
        // Settled without any exchange, so the caller has a result at once and nothing to wait
        // for.
        if (urls_.empty()) return FetchResult(std::unexpected(error::Error::remote("no fallback endpoints configured")));
        next_ = 0;
        return launch(multi);
    }

    bool owns(http::Multi::Id id) const { return running_ && *running_ == id; }

    std::optional<FetchResult> advance(http::Multi& multi, http::Multi::Done& done) {
        // `next_` is already one past the address that just finished, hence the `- 1`. With two
        // addresses, the first failure sees `next_` at 1 and launches the second; the second
        // failure sees 2, the size, and is returned. A 304 counts as a success and ends the run.
        running_.reset();
        FetchResult result = interpret(urls_[next_ - 1], std::move(done.outcome));
        if (result || next_ == urls_.size()) return result;
        return launch(multi);  // a failure is dropped once a later address answers
    }

    void abandon(http::Multi& multi) {
        if (running_) multi.abandon(*running_);
        running_.reset();
    }

private:
    std::optional<FetchResult> launch(http::Multi& multi) {
        running_ = multi.start(request_for(urls_[next_], cached_, key_));
        // Starting settles nothing, so the return is empty; the outcome arrives later through
        // `advance`.
        ++next_;
        return std::nullopt;
    }

    std::vector<std::string> urls_;
    // References, not copies: the record and the key must outlive this object. The fetch functions
    // pass on their own arguments, which last until the result is returned.
    const std::optional<CachedClientConfig>& cached_;
    const std::optional<std::string>& key_;
    std::size_t next_ = 0;
    std::optional<http::Multi::Id> running_;
};

FetchResult run_alone(const http::Client& client, Attempts attempts) {
    http::Multi multi(client);
    if (auto r = attempts.start(multi)) return std::move(*r);
    for (;;) {
        // No deadline here: the wait ends when the Multi has something to report.
        auto batch = multi.wait(std::nullopt);
        for (auto& done : batch) {
            if (!attempts.owns(done.id)) continue;
            if (auto r = attempts.advance(multi, done)) return std::move(*r);
        }
        // Keeps the loop from waiting forever once nothing is running and no result came.
        if (batch.empty() && multi.idle()) return std::unexpected(error::Error::remote("fetch ended without a result"));
    }
}

}  // namespace

std::string default_base_url() { return std::string("https://api.") + build_config::kApiDomain; }

std::vector<std::string> builtin_config_urls() {
    return {default_base_url() + std::string(kConfigPath),
            std::string("https://") + build_config::kBrandDomain + std::string(kConfigPath)};
}

std::vector<std::string> trusted_domains() { return {build_config::kApiDomain, build_config::kBrandDomain}; }

std::expected<ClientConfig, std::string> ClientConfig::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "struct ClientConfig");
    if (!r) return std::unexpected(r.error());
    ClientConfig c;
    r->defaulted("schema_version", c.schema_version)
        .defaulted("base_url", c.base_url)
        .defaulted("fallback_base_urls", c.fallback_base_urls)
        .optional("min_client_version", c.min_client_version)
        .optional("notice", c.notice);
    // Nothing in the chain above is checked on its own; a field error surfaces here, so `c` must
    // not be returned earlier.
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return c;
}

std::expected<CachedClientConfig, std::string> CachedClientConfig::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "struct CachedClientConfig");
    if (!r) return std::unexpected(r.error());
    CachedClientConfig c;
    // The tag may be absent, but the source address may not: without it the tag could not be
    // matched to a request.
    r->required("config", c.config)
        .optional("etag", c.etag)
        .required("fetched_at", c.fetched_at)
        .required("source_url", c.source_url);
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return c;
}

std::string_view source_text(ConfigSource source) {
    switch (source) {
        case ConfigSource::Remote: return "remote";
        case ConfigSource::Cache: return "cache";
        case ConfigSource::Baked: return "baked";
    }
    // Reached only by a value outside the enumeration.
    return "baked";
}

ordered_json to_json(const ClientConfig& c) {
    ordered_json j = ordered_json::object();
    j["schema_version"] = c.schema_version;
    j["base_url"] = c.base_url;
    // Empty or unset fields are left out of the document, unlike in `EffectiveConfig` below, where
    // they are written as null.
    if (!c.fallback_base_urls.empty()) j["fallback_base_urls"] = c.fallback_base_urls;
    if (c.min_client_version) j["min_client_version"] = *c.min_client_version;
    if (c.notice) j["notice"] = *c.notice;
    return j;
}

ordered_json to_json(const CachedClientConfig& c) {
    ordered_json j = ordered_json::object();
    j["config"] = to_json(c.config);
    if (c.etag) j["etag"] = *c.etag;
    j["fetched_at"] = util::time::to_rfc3339(c.fetched_at);
    j["source_url"] = c.source_url;
    return j;
}

ordered_json to_json(const EffectiveConfig& e) {
    ordered_json j = ordered_json::object();
    j["base_url"] = e.base_url;
    j["source"] = source_text(e.source);
    // Both branches are wrapped so that the conditional has one type; the key is present either
    // way.
    j["notice"] = e.notice ? ordered_json(*e.notice) : ordered_json(nullptr);
    j["fetched_at"] = e.fetched_at ? ordered_json(util::time::to_rfc3339(*e.fetched_at)) : ordered_json(nullptr);
    return j;
}

std::optional<std::string> remote_url_override() {
    auto value = util::os::env_text("VELNOR_REMOTE_URL");
    if (!value) return std::nullopt;
    std::string_view trimmed = util::text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    // `trimmed` points into `value`, which ends with this function, so the text is copied.
    return std::string(trimmed);
}

std::vector<std::string> remote_url_candidates() {
    // An override replaces both built-in addresses, which leaves one candidate and therefore no
    // hedge.
    if (auto url = remote_url_override()) return {std::move(*url)};
    return builtin_config_urls();
}

EffectiveConfig effective(const std::optional<CachedClientConfig>& cached) {
    if (!cached) return {default_base_url(), ConfigSource::Baked, std::nullopt, std::nullopt};
    return {cached->config.base_url, ConfigSource::Cache, cached->config.notice, cached->fetched_at};
}

bool base_url_is_trusted(std::string_view base_url) {
    std::string text = util::text::lossy_utf8(base_url);
    std::string_view t = util::text::trim(text);
    constexpr std::string_view kScheme = "https://";
    if (!t.starts_with(kScheme)) return false;
    std::string_view rest = t.substr(kScheme.size());
    std::string host = util::text::ascii_lower(rest.substr(0, rest.find_first_of("/?:#")));
    if (host.empty()) return false;
    for (const std::string& domain : trusted_domains()) {
        std::string d = util::text::ascii_lower(domain);
        // The dot in the suffix keeps lookalikes out: for the domain "example.com",
        // "api.example.com" matches and "notexample.com" does not.
        if (host == d || (host.size() > d.size() && host.ends_with("." + d))) return true;
    }
    return false;
}

std::filesystem::path cache_path(const std::filesystem::path& data_dir) { return data_dir / "client-config.cache.json"; }

std::optional<CachedClientConfig> load_cache(const std::filesystem::path& data_dir, std::string_view operation) {
    auto cached = codex::atomic::read_json_if_exists<CachedClientConfig>(cache_path(data_dir));
    // Success may also hold no record, which is passed on without a message.
    if (cached) return std::move(*cached);
    // The length is given explicitly because a string_view need not end in a null character.
    std::fprintf(stderr, "%.*s: ignoring unreadable client-config cache: %s\n", int(operation.size()), operation.data(),
                 cached.error().display().c_str());
    return std::nullopt;
}

std::expected<void, error::Error> save_cache(const std::filesystem::path& data_dir, const CachedClientConfig& cached) {
    return codex::atomic::write_json_pretty(cache_path(data_dir), cached);
}

FetchResult fetch_remote(const std::optional<CachedClientConfig>& cached, const std::optional<std::string>& key) {
    return fetch_remote_at(remote_url_candidates(), cached, key);
}

FetchResult fetch_remote_at(const std::vector<std::string>& candidates, const std::optional<CachedClientConfig>& cached,
                            const std::optional<std::string>& key, std::chrono::milliseconds head_start) {
    auto client = http::Client::build(kFetchTimeout);
    if (!client) return std::unexpected(error::Error::remote("client build: " + client.error()));
    // The code below takes the first element and the range after it, so an empty list has to stop
    // here.
    if (candidates.empty()) return std::unexpected(error::Error::remote("no remote-config endpoints configured"));
    if (candidates.size() == 1) return fetch_remote_from(*client, candidates.front(), cached, key);

    http::Multi multi(*client);
    // With addresses A, B and C, A is the primary and the fallback is B, then C if B fails. Both
    // sides run on the one Multi, which tells their exchanges apart by id.
    Attempts primary({candidates.front()}, cached, key);
    Attempts fallback({candidates.begin() + 1, candidates.end()}, cached, key);
    return hedged<std::optional<CachedClientConfig>>(multi, primary, fallback, head_start);
}

FetchResult fetch_remote_from(const http::Client& client, const std::string& url,
                              const std::optional<CachedClientConfig>& cached, const std::optional<std::string>& key) {
    return run_alone(client, Attempts({url}, cached, key));
}

FetchResult fetch_first_ok(const http::Client& client, const std::vector<std::string>& urls,
                           const std::optional<CachedClientConfig>& cached, const std::optional<std::string>& key) {
    return run_alone(client, Attempts(urls, cached, key));
}

std::vector<HedgeRace::Action> HedgeRace::primary_done(bool ok) {
    using K = Action::Kind;
    switch (phase_) {
        case Phase::PrimaryAlone:
            if (ok) {
                phase_ = Phase::Done;
                return {{K::Finish, Side::Primary}};
            }
            // Leaving PrimaryAlone also disarms the timer, so the fallback is not started a second
            // time when the head start runs out.
            phase_ = Phase::FallbackLeft;
            return {{K::StartFallback}};
        case Phase::Racing:
            if (ok) {
                phase_ = Phase::Done;
                // Abandon has to come before Finish, because `hedged` returns as soon as it meets
                // Finish and would skip anything after it.
                return {{K::Abandon, Side::Fallback}, {K::Finish, Side::Primary}};
            }
            // The failure is set aside without an action. If the fallback fails too, its own
            // failure becomes the result.
            phase_ = Phase::FallbackLeft;
            return {};
        // Finishes whatever `ok` says, since the fallback has already failed. Say the fallback
        // starts at 400 ms and fails at 600 ms: the primary's outcome at 900 ms is then final,
        // good or bad.
        case Phase::PrimaryLeft: phase_ = Phase::Done; return {{K::Finish, Side::Primary}};
        // The primary has already reported or the race is over, so a late event changes nothing.
        default: return {};
    }
}

std::vector<HedgeRace::Action> HedgeRace::fallback_done(bool ok) {
    using K = Action::Kind;
    switch (phase_) {
        case Phase::Racing:
            if (ok) {
                phase_ = Phase::Done;
                return {{K::Abandon, Side::Primary}, {K::Finish, Side::Fallback}};
            }
            phase_ = Phase::PrimaryLeft;
            return {};
        case Phase::FallbackLeft: phase_ = Phase::Done; return {{K::Finish, Side::Fallback}};
        // Covers PrimaryAlone as well, where the fallback has not been started and has nothing to
        // report.
        default: return {};
    }
}

std::vector<HedgeRace::Action> HedgeRace::timer_fired() {
    // A timer that fires late is harmless: if the primary failed at 150 ms, the phase is already
    // FallbackLeft and the 400 ms mark yields no action.
    if (phase_ != Phase::PrimaryAlone) return {};
    phase_ = Phase::Racing;
    return {{Action::Kind::StartFallback}};
}

}  // namespace velnor::remote
