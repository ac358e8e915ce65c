/*
 * Pins down how a client configuration is located, fetched, cached and turned into the settings in
 * effect. Parsing, the address check and the hedging state machine run on tables of inputs with
 * exact expected results, while fetches talk to loopback HTTP servers whose recorded requests show
 * which headers really went out. A fetch has three outcomes that the tests keep apart: an error,
 * success with a new record, and success without one, which is how a 304 arrives. A record
 * remembers the address and entity tag it came from, so it links the fetch, cache and
 * effective-settings tests.
 */
#include "remote.hpp"

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "support/loopback_http.hpp"
#include "support/temp.hpp"

namespace velnor::remote {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::Reply;
using testing::ScopedEnv;
using testing::TempDir;

// Expected addresses are assembled from the build's own domains, so the tests hold whatever
// domains a build is configured with.
const std::string kApi = build_config::kApiDomain;
const std::string kBrand = build_config::kBrandDomain;

// A JSON syntax error and a rejected field come back through the same error string, so the tables
// below can check both kinds alike.
std::expected<ClientConfig, std::string> read_config(std::string_view text) {
    auto doc = util::json::parse(text, util::json::Duplicates::Reject);
    if (!doc) return std::unexpected(doc.error());
    return ClientConfig::from_json(*doc);
}

std::expected<CachedClientConfig, std::string> read_cached(std::string_view text) {
    auto doc = util::json::parse(text, util::json::Duplicates::Reject);
    if (!doc) return std::unexpected(doc.error());
    return CachedClientConfig::from_json(*doc);
}

// The configuration and fetch time are fixed, so records made here differ just in source address
// and entity tag, the two values that decide whether a fetch is conditional.
CachedClientConfig cached_from(std::string source_url, std::optional<std::string> etag) {
    return {ClientConfig{}, std::move(etag), *util::time::parse_rfc3339("2025-01-01T00:00:00Z"), std::move(source_url)};
}

std::string upper(std::string s) {
    // std::toupper is undefined for negative values other than EOF, and plain char may be signed,
    // hence the cast first.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(RemoteBuiltins, DeriveFromTheTwoDomains) {
    EXPECT_EQ(default_base_url(), "https://api." + kApi);
    // Order matters as well as content: a fetch treats the first candidate as the primary and the
    // later ones as fallbacks.
    EXPECT_EQ(builtin_config_urls(),
              (std::vector<std::string>{"https://api." + kApi + "/clients/velnor.json",
                                        "https://" + kBrand + "/clients/velnor.json"}));
    EXPECT_EQ(trusted_domains(), (std::vector<std::string>{kApi, kBrand}));
}

TEST(RemoteTrust, OnlyHttpsOnTheMakersDomains) {
    struct Case {
        std::string url;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"https://" + kApi, true},
        {"https://api." + kApi, true},
        {"https://a.b.c." + kApi + "/v1?x=1#f", true},
        {"https://api." + kApi + ":8443/path", true},
        {"https://" + kBrand + "/", true},
        {"https://www." + kBrand + "?q", true},
        {"https://API." + upper(kApi) + "/x", true},
        {"https://Www." + upper(kBrand), true},
        {"  https://api." + kApi + "  ", true},
        {"HTTPS://api." + kApi, false},
        {"Https://api." + kApi, false},
        {"http://api." + kApi, false},
        {"ftp://api." + kApi, false},
        {"https://evil" + kApi, false},
        {"https://evil-" + kBrand, false},
        {"https://api." + kApi + ".", false},
        {"https://api." + kApi + ".attacker.example", false},
        {"https://", false},
        {"https:///" + kApi, false},
        {"https://:443", false},
        {"https://?" + kApi, false},
        {"https://#" + kApi, false},
        {"https://user@" + kApi, false},
        {"", false},
        {"api." + kApi, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(base_url_is_trusted(c.url), c.trusted);
    }
}

TEST(RemoteCandidates, OverrideTrimmedOrTheTwoBuiltIns) {
    {
        // One override replaces both built-in addresses, and it is taken even when it is plain
        // http on a host outside the two domains. Just the blanks around it are removed.
        ScopedEnv env("VELNOR_REMOTE_URL", "  http://127.0.0.1:9/c.json \t");
        EXPECT_EQ(remote_url_candidates(), std::vector<std::string>{"http://127.0.0.1:9/c.json"});
    }
    // No value, an empty value and whitespace alone all leave the built-in list in force.
    for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>(" \t\n")}) {
        ScopedEnv env("VELNOR_REMOTE_URL", blank);
        EXPECT_EQ(remote_url_candidates(), builtin_config_urls());
    }
}

TEST(ClientConfigRecord, DefaultsAndStrictFields) {
    // An empty object is a complete configuration: no field is required, and the missing ones take
    // the defaults of ClientConfig.
    auto empty = read_config("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, ClientConfig{});
    EXPECT_EQ(empty->schema_version, 1u);
    EXPECT_EQ(empty->base_url, default_base_url());

    // 4294967295 is the largest 32-bit unsigned value, so it must survive without wrapping. The
    // base address is stored as written, blanks included, because reading does not validate it. A
    // null optional field counts as unset, and an unknown key is ignored.
    auto full = read_config(R"({"schema_version":4294967295,"base_url":" not a url ","fallback_base_urls":["a"],
                                "min_client_version":null,"notice":"hi","extra":[1,2]})");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->schema_version, 4294967295u);
    EXPECT_EQ(full->base_url, " not a url ");
    EXPECT_EQ(full->fallback_base_urls, std::vector<std::string>{"a"});
    EXPECT_EQ(full->min_client_version, std::nullopt);
    EXPECT_EQ(full->notice, "hi");

    struct Case {
        const char* json;
        const char* error_part;
    };
    // The schema version must be written as a plain integer: 1.0 and 1e0 fail although both equal
    // one, and 4294967296 is one past the 32-bit limit. Fields that have a default rather than an
    // unset state reject null, unlike min_client_version above. Input that is not an object fails
    // with the name of the struct instead of a field.
    for (const Case& c : {Case{R"({"schema_version":1.0})", "schema_version"},
                          Case{R"({"schema_version":-1})", "schema_version"},
                          Case{R"({"schema_version":4294967296})", "schema_version"},
                          Case{R"({"schema_version":1e0})", "schema_version"},
                          Case{R"({"schema_version":null})", "schema_version"},
                          Case{R"({"base_url":null})", "base_url"},
                          Case{R"({"fallback_base_urls":null})", "fallback_base_urls"},
                          Case{R"({"notice":5})", "notice"},
                          Case{R"({"notice":"a","notice":"b"})", "duplicate field `notice`"},
                          Case{R"("text")", "struct ClientConfig"}, Case{"null", "struct ClientConfig"},
                          Case{"[]", "struct ClientConfig"}}) {
        SCOPED_TRACE(c.json);
        auto r = read_config(c.json);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
}

TEST(ClientConfigRecord, WritesOnlyWhatIsSet) {
    // The schema version and base address are written even at their defaults, while an empty list
    // and unset optionals are left out entirely.
    EXPECT_EQ(to_json(ClientConfig{}).dump(), R"({"schema_version":1,"base_url":"https://api.)" + kApi + R"("})");
    ClientConfig c{2, "https://x", {"https://y"}, "1.0", "note"};
    // The whole dump is compared, so the order of the fields is fixed too.
    EXPECT_EQ(to_json(c).dump(),
              R"({"schema_version":2,"base_url":"https://x","fallback_base_urls":["https://y"],)"
              R"("min_client_version":"1.0","notice":"note"})");
}

TEST(CachedClientConfigRecord, RequiredFieldsAndTimes) {
    // The offset is converted to UTC, which can change the date: 03:04:05 at +08:00 on January 2
    // is 19:04:05 on January 1. A missing entity tag is accepted and reads as unset.
    auto r = read_cached(R"({"config":{},"fetched_at":"2025-01-02T03:04:05+08:00","source_url":"s"})");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->config.base_url, default_base_url());
    EXPECT_EQ(r->etag, std::nullopt);
    EXPECT_EQ(util::time::to_rfc3339(r->fetched_at), "2025-01-01T19:04:05Z");

    struct Case {
        const char* json;
        const char* error_part;
    };
    // The first three rows each drop one required field. In the row with a numeric base_url the
    // error from the nested configuration must still name the inner field.
    for (const Case& c : {Case{R"({"config":{},"source_url":"s"})", "missing field `fetched_at`"},
                          Case{R"({"fetched_at":"2025-01-01T00:00:00Z","source_url":"s"})", "missing field `config`"},
                          Case{R"({"config":{},"fetched_at":"2025-01-01T00:00:00Z"})", "missing field `source_url`"},
                          Case{R"({"config":{},"fetched_at":"yesterday","source_url":"s"})", "fetched_at"},
                          Case{R"({"config":{"base_url":1},"fetched_at":"2025-01-01T00:00:00Z","source_url":"s"})",
                               "base_url"},
                          Case{R"({"config":{},"config":{},"fetched_at":"2025-01-01T00:00:00Z","source_url":"s"})",
                               "duplicate field `config`"},
                          Case{"7", "struct CachedClientConfig"}}) {
        SCOPED_TRACE(c.json);
        auto bad = read_cached(c.json);
        ASSERT_FALSE(bad.has_value());
        EXPECT_NE(bad.error().find(c.error_part), std::string::npos) << bad.error();
    }

    // The fraction keeps its three digits, .120 and not .12, while the whole second checked
    // earlier is written without one. The quotes inside the entity tag have to be escaped in JSON
    // and come back unchanged, or the record would not equal itself after the round trip.
    CachedClientConfig exact{ClientConfig{}, "W/\"x\"", *util::time::parse_rfc3339("2025-01-01T00:00:00.120Z"), "u"};
    auto text = to_json(exact).dump();
    EXPECT_NE(text.find(R"("fetched_at":"2025-01-01T00:00:00.120Z")"), std::string::npos) << text;
    auto back = read_cached(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, exact);
}

TEST(EffectiveConfigRecord, CacheElseBuiltIn) {
    // Unlike the configuration record, this output keeps unset fields and writes them as null.
    EXPECT_EQ(to_json(effective(std::nullopt)).dump(),
              R"({"base_url":"https://api.)" + kApi + R"(","source":"baked","notice":null,"fetched_at":null})");
    auto cached = read_cached(R"({"config":{},"fetched_at":"2025-01-01T00:00:00Z","source_url":"s"})");
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(to_json(effective(*cached)).dump(),
              R"({"base_url":"https://api.)" + kApi +
                  R"(","source":"cache","notice":null,"fetched_at":"2025-01-01T00:00:00Z"})");
    // The cached address and notice are copied through unchanged; effective applies no domain
    // check of its own.
    cached->config.base_url = "http://untrusted.example";
    cached->config.notice = "n";
    EffectiveConfig e = effective(*cached);
    EXPECT_EQ(e.base_url, "http://untrusted.example");
    EXPECT_EQ(e.notice, "n");
    // The empty braces leave the notice and fetch time unset. This covers the third source name,
    // which effective does not produce in the cases above.
    EXPECT_EQ(to_json(EffectiveConfig{"b", ConfigSource::Remote, {}, {}})["source"], "remote");
}

TEST(ClientConfigCache, ACorruptCacheCountsAsNoneUntilTheNextFetchReplacesIt) {
    TempDir dir;
    // A cache that does not exist yet gives no record. The second argument is the label that
    // starts the log line when a cache is unreadable.
    EXPECT_EQ(load_cache(dir.path(), "test"), std::nullopt);
    // The first two texts are not valid JSON. The last two parse but lack required fields, and
    // they are reported with the same "invalid JSON" wording.
    for (const char* bad : {"", "{", "{}", R"({"config":{},"source_url":"s"})"}) {
        SCOPED_TRACE(bad);
        testing::write_file(cache_path(dir.path()), bad);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(load_cache(dir.path(), "refresh_remote_config"), std::nullopt);
        std::string log = ::testing::internal::GetCapturedStderr();
        // rfind with position 0 can match at the very start only, so this is a prefix test; the
        // detail after the prefix is free to change.
        EXPECT_EQ(log.rfind("refresh_remote_config: ignoring unreadable client-config cache: invalid JSON in ", 0), 0u)
            << log;
    }
    CachedClientConfig fresh = cached_from("u", "\"e\"");
    // The last unreadable text is still on disk here, so this save must replace it for the next
    // load to succeed.
    ASSERT_TRUE(save_cache(dir.path(), fresh).has_value());
    EXPECT_EQ(load_cache(dir.path(), "test"), fresh);
    // Mode 0600 gives read and write to the owner and nothing to group or others.
    EXPECT_EQ(testing::mode_of(cache_path(dir.path())), 0600u);
    EXPECT_EQ(testing::read_file(cache_path(dir.path())).back(), '\n');
}

// Serves a client configuration; records what each request carried.
struct ConfigHost {
    explicit ConfigHost(std::function<Reply(const testing::ReceivedRequest&)> handler) : server(std::move(handler)) {}
    std::string url() const { return server.url("/clients/velnor.json"); }
    LoopbackServer server;
};

// An empty tag means that the reply carries no ETag header at all, not an empty one.
Reply config_reply(std::string body, std::string etag = "") {
    Reply r = Reply::json(200, std::move(body));
    if (!etag.empty()) r.headers.emplace_back("ETag", etag);
    return r;
}

namespace http = platform::http;

// The limit comes from kFetchTimeout, so these tests follow the constant if it changes.
http::Client five_seconds() { return *http::Client::build(kFetchTimeout); }

TEST(RemoteFetch, ANewDocumentBecomesARecord) {
    ConfigHost host([](const auto&) { return config_reply(R"({"base_url":"https://gw","notice":"n"})", "W/\"abc\""); });
    // Taken before the request, so it is a lower bound for the recorded fetch time.
    auto before = util::time::now();
    auto r = fetch_remote_from(five_seconds(), host.url(), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The outer value tells success from failure and the inner one a new document from "not
    // modified", so both are checked before the double dereference.
    ASSERT_TRUE(r->has_value());
    const CachedClientConfig& got = **r;
    EXPECT_EQ(got.config.base_url, "https://gw");
    EXPECT_EQ(got.config.notice, "n");
    EXPECT_EQ(got.etag, "W/\"abc\"");
    EXPECT_EQ(got.source_url, host.url());
    EXPECT_GE(got.fetched_at, before);
    // With no cached record and no key given, the request must be neither conditional nor
    // authorised.
    const auto seen = host.server.requests().at(0);
    EXPECT_EQ(seen.header("if-none-match"), std::nullopt);
    EXPECT_EQ(seen.header("authorization"), std::nullopt);
}

TEST(RemoteFetch, EntityTagGoesOnlyToTheAddressThatGaveIt) {
    // Each request gets 304 whatever it carries, so the rows differ only in the header that was
    // sent.
    ConfigHost host([](const auto&) { return Reply::empty(304); });
    struct Case {
        std::optional<CachedClientConfig> cached;
        std::optional<std::string> sent;
    };
    // Addresses are compared as exact text: a lone "?" added to the end is enough to withhold the
    // tag. A matching address without a stored tag sends nothing either.
    const std::vector<Case> cases = {
        {cached_from(host.url(), "\"v1\""), "\"v1\""},
        {cached_from(host.url() + "?", "\"v1\""), std::nullopt},
        {cached_from("https://" + kBrand + "/clients/velnor.json", "\"v1\""), std::nullopt},
        {cached_from(host.url(), std::nullopt), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto r = fetch_remote_from(five_seconds(), host.url(), cases[i].cached, std::nullopt);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_FALSE(r->has_value());  // 304, with or without an entity tag sent
        // The server keeps its requests across the loop, so index i is right only while each fetch
        // makes exactly one request.
        EXPECT_EQ(host.server.requests().at(i).header("if-none-match"), cases[i].sent);
    }
}

TEST(RemoteFetch, FailuresNameTheAddress) {
    ConfigHost missing([](const auto&) { return Reply::json(404, "{}"); });
    ConfigHost broken([](const auto&) { return config_reply("<html>"); });
    ConfigHost wrong([](const auto&) { return config_reply(R"({"schema_version":-1})"); });
    ConfigHost stalls([](const auto&) { return Reply::stall_body(200, "{"); });

    auto r = fetch_remote_from(five_seconds(), missing.url(), std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value());
    // display() puts "remote fetch error: " in front, whereas the source field read further down
    // holds only the text after it.
    EXPECT_EQ(r.error().display(), "remote fetch error: client-config GET " + missing.url() + " returned 404 Not Found");

    // Text that is not JSON and JSON with a rejected field both count as decode failures, even
    // though the reply was 200.
    for (const ConfigHost* h : {&broken, &wrong}) {
        auto bad = fetch_remote_from(five_seconds(), h->url(), std::nullopt, std::nullopt);
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().source.rfind("client-config JSON decode: ", 0), 0u) << bad.error().source;
    }

    auto two_seconds = *http::Client::build(2s);  // time enough for the head to arrive
    // The head and the first byte of the body arrive and then the body stalls until the time
    // limit. That is reported as a decode failure, because the request itself had already been
    // answered.
    auto cut = fetch_remote_from(two_seconds, stalls.url(), std::nullopt, std::nullopt);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().source.rfind("client-config JSON decode: ", 0), 0u) << cut.error().source;

    // Nothing is expected to listen on port 1, so this fails before any reply and is reported as a
    // GET failure naming the address.
    auto silent = fetch_remote_from(two_seconds, "http://127.0.0.1:1/x", std::nullopt, std::nullopt);
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().kind, error::Kind::Remote);
    EXPECT_EQ(silent.error().source.rfind("client-config GET http://127.0.0.1:1/x: ", 0), 0u) << silent.error().source;

    // Empty lists are errors rather than empty successes, and each entry point has its own
    // message.
    auto none = fetch_first_ok(five_seconds(), {}, std::nullopt, std::nullopt);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().source, "no fallback endpoints configured");
    auto no_candidates = fetch_remote_at({}, std::nullopt, std::nullopt);
    ASSERT_FALSE(no_candidates.has_value());
    EXPECT_EQ(no_candidates.error().source, "no remote-config endpoints configured");
}

TEST(RemoteFetch, EntityTagOutsideVisibleAsciiIsNotKept) {
    // The reply is written as raw bytes so that the tag can hold 0xC3 0xA9, which lie outside
    // ASCII. Only the tag is dropped; the document is still accepted.
    ConfigHost host([](const auto&) {
        return Reply::raw(
            "HTTP/1.1 200 OK\r\nETag: \"caf\xC3\xA9\"\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    });
    auto r = fetch_remote_from(five_seconds(), host.url(), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->etag, std::nullopt);
    EXPECT_EQ((*r)->config, ClientConfig{});
}

TEST(RemoteFetch, TheKeyTravelsOnlyOverHttpsOrLoopback) {
    ConfigHost host([](const auto&) { return config_reply("{}"); });
    // The loopback address is the one case here in which plain http may carry the key.
    ASSERT_TRUE(fetch_remote_from(five_seconds(), host.url(), std::nullopt, "sk-key").has_value());
    EXPECT_EQ(host.server.requests().at(0).header("authorization"), "Bearer sk-key");

    // A plain-http override to another host, seen through a proxy so nothing leaves the machine.
    LoopbackServer proxy([](const auto&) { return config_reply("{}"); });
    ScopedEnv via("http_proxy", proxy.url());
    // Both spellings are cleared, since a bypass entry inherited from the environment could send
    // the request around the proxy.
    ScopedEnv no_bypass("no_proxy", std::nullopt);
    ScopedEnv no_bypass_upper("NO_PROXY", std::nullopt);
    const std::string remote = "http://config." + kBrand + "/clients/velnor.json";
    auto r = fetch_remote_from(five_seconds(), remote, std::nullopt, "sk-key");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto seen = proxy.requests().at(0);
    // A client puts the full address in the request line when it talks to a proxy, so this shows
    // that the request was meant for the remote host and passed through here.
    EXPECT_EQ(seen.target, remote);
    EXPECT_EQ(seen.header("authorization"), std::nullopt);
}

TEST(RemoteFetch, AnOverrideMakesExactlyOneRequestAtOnce) {
    ConfigHost host([](const auto&) { return config_reply(R"({"base_url":"https://o"})"); });
    // The blanks must be trimmed before the fetch, and the record then keeps the trimmed address
    // as its source.
    ScopedEnv env("VELNOR_REMOTE_URL", " " + host.url() + " ");
    auto r = fetch_remote(std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error().display());
    EXPECT_EQ((*r)->source_url, host.url());
    // A single candidate leaves nothing to hedge with, so no second request may appear.
    EXPECT_EQ(host.server.requests().size(), 1u);
}

using Action = HedgeRace::Action;
using Kind = Action::Kind;
using Side = HedgeRace::Side;

TEST(HedgeRaceRules, EveryOrderOfEvents) {
    enum Event { PrimaryOk, PrimaryFail, FallbackOk, FallbackFail, Timer };
    const Action start{Kind::StartFallback};
    const Action finish_primary{Kind::Finish, Side::Primary};
    // Finish names the side whose result is final, not a success: when both sides fail, the later
    // failure is finished in the same way.
    const Action finish_fallback{Kind::Finish, Side::Fallback};
    const Action drop_primary{Kind::Abandon, Side::Primary};
    const Action drop_fallback{Kind::Abandon, Side::Fallback};
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::vector<std::vector<Action>> actions;  // one list per event
    };
    // The fallback starts once, on the timer or on an early primary failure. A failure while the
    // other side is still running yields no action, as in Timer, PrimaryFail, FallbackOk: start,
    // nothing, finish fallback. A success first abandons the other side if that is still running,
    // then finishes. Events that come after the finish yield nothing.
    const std::vector<Case> cases = {
        {"primary succeeds within the head start", {PrimaryOk}, {{finish_primary}}},
        {"primary fails early: fallback at once, and final", {PrimaryFail, FallbackOk}, {{start}, {finish_fallback}}},
        {"early primary failure, fallback fails too", {PrimaryFail, FallbackFail}, {{start}, {finish_fallback}}},
        {"timer, then primary wins", {Timer, PrimaryOk}, {{start}, {drop_fallback, finish_primary}}},
        {"timer, then fallback wins", {Timer, FallbackOk}, {{start}, {drop_primary, finish_fallback}}},
        {"timer, primary fails, fallback decides", {Timer, PrimaryFail, FallbackOk}, {{start}, {}, {finish_fallback}}},
        {"timer, fallback fails, primary decides", {Timer, FallbackFail, PrimaryOk}, {{start}, {}, {finish_primary}}},
        {"both fail: the later failure", {Timer, PrimaryFail, FallbackFail}, {{start}, {}, {finish_fallback}}},
        {"both fail the other way round", {Timer, FallbackFail, PrimaryFail}, {{start}, {}, {finish_primary}}},
        {"a second timer does nothing", {Timer, Timer, PrimaryOk}, {{start}, {}, {drop_fallback, finish_primary}}},
        {"timer after an early failure does nothing", {PrimaryFail, Timer, FallbackFail},
         {{start}, {}, {finish_fallback}}},
        {"nothing after the finish", {PrimaryOk, Timer, FallbackOk}, {{finish_primary}, {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HedgeRace race;
        EXPECT_TRUE(race.timer_armed());
        // Actions are compared event by event, so a right action given one event too early or too
        // late fails.
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            std::vector<Action> got;
            switch (c.events[i]) {
                case PrimaryOk: got = race.primary_done(true); break;
                case PrimaryFail: got = race.primary_done(false); break;
                case FallbackOk: got = race.fallback_done(true); break;
                case FallbackFail: got = race.fallback_done(false); break;
                case Timer: got = race.timer_fired(); break;
            }
            EXPECT_EQ(got, c.actions[i]) << "event " << i;
        }
        // Each row ends in a decided race, and a decided race no longer wants its timer.
        EXPECT_TRUE(race.finished());
        EXPECT_FALSE(race.timer_armed());
    }
}

TEST(HedgedFetch, APrimaryThatAnswersInTimeIsNeverRaced) {
    ConfigHost primary([](const auto&) { return config_reply(R"({"base_url":"https://p"})"); });
    // The two servers give different base addresses, so the result shows which one was used.
    ConfigHost fallback([](const auto&) { return config_reply(R"({"base_url":"https://f"})"); });
    // However slow the machine, an answer within the head start ends the fetch.
    auto r = fetch_remote_at({primary.url(), fallback.url()}, std::nullopt, std::nullopt, 30s);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->config.base_url, "https://p");
    EXPECT_TRUE(fallback.server.requests().empty());
}

TEST(HedgedFetch, AnEarlyFailureStartsTheFallbackAtOnceAndItsResultIsFinal) {
    // The statuses differ so that the final error shows whose failure was kept: 404 means the
    // fallback's, not the primary's 500.
    ConfigHost primary([](const auto&) { return Reply::empty(500); });
    ConfigHost fallback([](const auto&) { return Reply::empty(404); });
    // With a head start longer than the test may take, only an early start can reach the fallback.
    auto started = std::chrono::steady_clock::now();
    auto r = fetch_remote_at({primary.url(), fallback.url()}, std::nullopt, std::nullopt, 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().source, "client-config GET " + fallback.url() + " returned 404 Not Found");
    EXPECT_EQ(fallback.server.requests().size(), 1u);
}

TEST(HedgedFetch, AfterTheHeadStartTheFirstSuccessWinsAndTheOtherIsAbandoned) {
    // The primary takes the request but never answers, so only the timer can start the fallback.
    ConfigHost primary([](const auto&) { return Reply::silent(); });
    ConfigHost fallback([](const auto&) { return config_reply(R"({"base_url":"https://f"})", "\"f\""); });
    // The record names the fallback's address, so its tag may go to the fallback and not to the
    // primary.
    auto cached = cached_from(fallback.url(), "\"old\"");
    auto started = std::chrono::steady_clock::now();
    auto r = fetch_remote_at({primary.url(), fallback.url()}, cached, "sk-key");
    ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error().display());
    EXPECT_EQ((*r)->config.base_url, "https://f");
    EXPECT_EQ((*r)->source_url, fallback.url());
    // Returning the winner is not enough: the losing request must be dropped as well, which its
    // server sees as an abandoned connection.
    EXPECT_TRUE(primary.server.wait_for_abandoned(1));

    const auto p = primary.server.requests().at(0);
    const auto f = fallback.server.requests().at(0);
    // The clock was read before the fetch began, so this can only be a lower bound; there is no
    // upper one, since a slow machine may delay the fallback further.
    EXPECT_GE(f.arrived - started, kHeadStart);
    EXPECT_EQ(p.header("if-none-match"), std::nullopt);
    EXPECT_EQ(f.header("if-none-match"), "\"old\"");
    EXPECT_EQ(p.header("authorization"), "Bearer sk-key");
    EXPECT_EQ(f.header("authorization"), "Bearer sk-key");
}

TEST(HedgedFetch, APrimaryThatSucceedsWhileTheFallbackRunsWins) {
    // Declared before the primary because the primary's handler refers to it, and so it is also
    // destroyed after the primary.
    ConfigHost fallback([](const auto&) { return Reply::silent(); });
    ConfigHost primary([&](const auto&) {
        // Holding the answer until the fallback has received its request makes sure that the
        // primary succeeds during the race and not within the head start.
        fallback.server.wait_for_requests(1);
        return config_reply(R"({"base_url":"https://p"})");
    });
    auto r = fetch_remote_at({primary.url(), fallback.url()}, std::nullopt, std::nullopt, 50ms);
    ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error().display());
    EXPECT_EQ((*r)->config.base_url, "https://p");
    EXPECT_TRUE(fallback.server.wait_for_abandoned(1));
}

TEST(HedgedFetch, TheFallbackTriesTheRemainingAddressesInOrder) {
    ConfigHost primary([](const auto&) { return Reply::empty(503); });
    ConfigHost second([](const auto&) { return Reply::empty(502); });
    ConfigHost third([](const auto&) { return Reply::empty(304); });
    // The first address is the primary and the other two form the fallback, tried one after the
    // other. The 503 starts the fallback, the 502 moves it on to the third address, and the 304
    // there counts as success without a new record.
    auto r = fetch_remote_at({primary.url(), second.url(), third.url()}, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(second.server.requests().size(), 1u);
    EXPECT_EQ(third.server.requests().size(), 1u);
}

}  // namespace
}  // namespace velnor::remote
