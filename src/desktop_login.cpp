/*
 * Runs the browser sign-in against the portal, from the start request to the stored keys.
 * login_start puts the login id and poll secret in PENDING, and login_poll copies them, asks the
 * portal and compares the copy with the slot again before acting on the answer. An approval is
 * filed under the switch lock, and the Claude key is synced into its tool only after that lock is
 * released. store files keys along the same path without looking at the slot.
 */
#include "desktop_login.hpp"

#include <algorithm>

#include "build_config.hpp"
#include "commands/claude_sync.hpp"
#include "commands/switch_lock.hpp"
#include "preferences.hpp"
#include "state.hpp"
#include "usage/records.hpp"
#include "util/os.hpp"
#include "util/text.hpp"

namespace velnor::desktop_login {

PendingSlot PENDING;

namespace {

namespace http = platform::http;
using secrets::Vendor;
using util::json::Reader;

constexpr std::string_view kUndecodable = "bad_response:error decoding response body";

std::string server_error(int status) { return "server_error:" + std::to_string(status); }

// The reply body as one record; the reader's own message stays out of the answer.
template <class T>
std::expected<T, std::string> decode(const http::Response& response) {
    // A body that failed to arrive keeps its own message. Parse errors, duplicate members and
    // wrong fields all end as kUndecodable, so the detailed texts built by the from_json functions
    // never leave here.
    if (response.body_failure) return std::unexpected("bad_response:" + response.body_failure->message);
    auto doc = util::json::parse(response.body, util::json::Duplicates::Reject);
    if (!doc) return std::unexpected(std::string(kUndecodable));
    auto record = T::from_json(*doc);
    if (!record) return std::unexpected(std::string(kUndecodable));
    return std::move(*record);
}

// An empty slot compares unequal to any sign-in, so a cancelled one is not current either.
bool is_current(const Pending& mine) {
    std::lock_guard guard(PENDING.lock);
    return PENDING.value == mine;
}

// Empties the slot only while it still holds this sign-in: a newer one stays.
bool take_if_current(const Pending& mine) {
    // Comparing and emptying under one lock means that of two polls seeing the same approval, only
    // one gets true and files the keys.
    std::lock_guard guard(PENDING.lock);
    if (PENDING.value != mine) return false;
    PENDING.value.reset();
    return true;
}

// Carries the outcome out of the switch lock. Whenever claude_key is set, paths is set too;
// finish() dereferences paths on that strength.
struct Filed {
    std::expected<std::vector<Vendor>, std::string> vendors;
    std::optional<state::AppPaths> paths;
    std::optional<std::string> claude_key;  // to carry into Claude Code once the switch lock is free
};

// Keys, usage caches and the e-mail, all under the switch lock, so that a sign-out either
// comes after all of it or finds nothing pending.
Filed file_approval(const std::map<std::string, std::string>& keys, const std::optional<std::string>& email) {
    auto paths = state::AppPaths::resolve();
    if (!paths) return {std::unexpected(paths.error().display()), std::nullopt, std::nullopt};

    std::vector<Vendor> stored;
    std::optional<std::string> claude_key;
    // This order decides the order of the reported vendors. Names in the map other than these two
    // are ignored.
    for (Vendor vendor : {Vendor::Claude, Vendor::Codex}) {
        auto it = keys.find(std::string(secrets::vendor_text(vendor)));
        if (it == keys.end()) continue;
        std::string key(util::text::trim(it->second));
        if (key.empty()) continue;
        if (auto put = secrets::put(vendor, key); !put) return {std::unexpected(put.error().display()), *paths, std::nullopt};
        // Cached figures may have been fetched with the previous key, so they go as soon as the
        // new one is stored.
        usage::delete_cache(paths->data_dir, vendor);
        stored.push_back(vendor);
        if (vendor == Vendor::Claude) claude_key = std::move(key);
    }

    // A damaged preferences.json gives way to one holding just the new e-mail.
    preferences::Preferences prefs = preferences::Preferences::load(paths->preferences_file()).value_or(preferences::Preferences{});
    // An approval without an e-mail clears the address saved earlier.
    prefs.account_email = email;
    // The keys are already stored at this point, so a failed save still hands on the Claude key:
    // finish() syncs it and then returns the error.
    if (auto saved = prefs.save(paths->preferences_file()); !saved)
        return {std::unexpected(saved.error().display()), *paths, std::move(claude_key)};
    return {std::move(stored), *paths, std::move(claude_key)};
}

// Call this only after SWITCH_LOCK is released. The sync runs even when vendors holds an error,
// since it depends on claude_key alone.
std::expected<std::vector<Vendor>, std::string> finish(Filed filed) {
    if (filed.claude_key) commands::sync_claude_key_if_active(*filed.paths, *filed.claude_key);
    return std::move(filed.vendors);
}

}  // namespace

std::expected<StartResponse, std::string> StartResponse::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "struct StartResponse");
    if (!r) return std::unexpected(r.error());
    StartResponse s;
    r->required("login_id", s.login_id)
        .required("poll_secret", s.poll_secret)
        .required("user_code", s.user_code)
        .required("expires_in", s.expires_in)
        .required("interval", s.interval);
    // The reads above report nothing themselves; a missing or mistyped field surfaces here.
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return s;
}

std::expected<PollResponse, std::string> PollResponse::from_json(const ordered_json& j) {
    auto r = Reader::open(j, "enum PollResponse");
    if (!r) return std::unexpected(r.error());
    std::string status;
    r->required("status", status);
    // Checked before status is compared, so a missing status is reported as such and not as an
    // unknown variant with an empty name.
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    PollResponse p;
    // Pending and expired answers return before the e-mail and keys are looked at, so whatever
    // they hold there cannot fail the decoding.
    if (status == "pending") return p;
    if (status == "expired") {
        p.status = Status::Expired;
        return p;
    }
    if (status != "approved") return std::unexpected("unknown variant `" + status + "`");
    p.status = Status::Approved;
    r->optional("email", p.email);
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    // An approval without keys is valid and leaves the map empty, but one non-string value rejects
    // the whole reply.
    if (const ordered_json* keys = util::json::find(j, "keys")) {
        if (!keys->is_object()) return std::unexpected(std::string("invalid type for `keys`, expected a map"));
        for (const auto& [name, value] : keys->items()) {
            if (!value.is_string()) return std::unexpected("invalid type for key `" + name + "`, expected a string");
            p.keys[name] = value.get<std::string>();
        }
    }
    return p;
}

ordered_json to_json(const LoginTicket& t) {
    ordered_json j = ordered_json::object();
    j["user_code"] = t.user_code;
    j["connect_url"] = t.connect_url;
    j["expires_in"] = t.expires_in;
    j["interval"] = t.interval;
    return j;
}

ordered_json to_json(const LoginPoll& p) {
    ordered_json j = ordered_json::object();
    switch (p.status) {
        case Status::Pending: j["status"] = "pending"; break;
        case Status::Expired: j["status"] = "expired"; break;
        case Status::Approved: {
            j["status"] = "approved";
            // A missing e-mail is written as null, so an approved answer always has the member;
            // the other two states carry only status.
            j["email"] = p.email ? ordered_json(*p.email) : ordered_json(nullptr);
            ordered_json vendors = ordered_json::array();
            for (Vendor v : p.vendors) vendors.push_back(secrets::vendor_text(v));
            j["vendors"] = std::move(vendors);
            break;
        }
    }
    return j;
}

std::expected<LoginTicket, std::string> login_start(std::string_view locale, std::chrono::milliseconds timeout) {
    auto c = client(timeout);
    if (!c) return std::unexpected(c.error());
    auto out = c->send(post("/api/desktop-auth/start"));
    if (!out) return std::unexpected(transport(out.error()));
    // Anything outside 200 to 299 fails, for example 503 as "server_error:503", and the slot keeps
    // its earlier sign-in.
    if (out->status < 200 || out->status > 299) return std::unexpected(server_error(out->status));
    auto reply = decode<StartResponse>(*out);
    if (!reply) return std::unexpected(reply.error());

    // Only the exact codes match: "zh" stays, while "zh-CN" becomes "en".
    std::string_view page_locale = locale == "zh" || locale == "en" ? locale : "en";
    // The portal's values go in as they came: its own page reads them.
    std::string connect_url = portal() + "/" + std::string(page_locale) + "/connect?login=" + reply->login_id +
                              "&code=" + reply->user_code;
    {
        std::lock_guard guard(PENDING.lock);
        // Replaces any earlier sign-in, whose poll still under way will then find a different
        // value and answer Expired. The poll secret stays in the slot and is not part of the
        // ticket.
        PENDING.value = Pending{reply->login_id, reply->poll_secret};
    }
    // An interval of 0 is raised to 1, so a caller pacing its polls by it does not ask without
    // pause.
    return LoginTicket{reply->user_code, std::move(connect_url), reply->expires_in, std::max<std::uint64_t>(reply->interval, 1)};
}

std::expected<LoginPoll, std::string> login_poll(std::chrono::milliseconds timeout) {
    Pending mine;
    {
        std::lock_guard guard(PENDING.lock);
        if (!PENDING.value) return LoginPoll{Status::Expired, {}, {}};
        // The copy lets the lock go before the request and later shows whether the slot still
        // holds the same sign-in.
        mine = *PENDING.value;
    }
    auto c = client(timeout);
    if (!c) return std::unexpected(c.error());

    http::Request request = post("/api/desktop-auth/poll");
    ordered_json body = ordered_json::object();
    body["login_id"] = mine.login_id;
    body["poll_secret"] = mine.poll_secret;
    request.body = body.dump();
    request.headers.push_back({"Content-Type", "application/json"});

    auto out = c->send(request);
    if (!out) return std::unexpected(transport(out.error()));
    // Tested before the general status check, because 404 ends the sign-in. Other bad statuses,
    // transport failures and undecodable replies leave the slot filled, so the next poll can ask
    // again.
    if (out->status == 404) {
        take_if_current(mine);
        return LoginPoll{Status::Expired, {}, {}};
    }
    if (out->status < 200 || out->status > 299) return std::unexpected(server_error(out->status));
    auto reply = decode<PollResponse>(*out);
    if (!reply) return std::unexpected(reply.error());

    // An answer about a sign-in that was cancelled or replaced meanwhile belongs to nobody.
    switch (reply->status) {
        case Status::Pending:
            if (!is_current(mine)) return LoginPoll{Status::Expired, {}, {}};
            return LoginPoll{Status::Pending, {}, {}};
        case Status::Expired: take_if_current(mine); return LoginPoll{Status::Expired, {}, {}};
        case Status::Approved: break;
    }
    Filed filed;
    {
        // The switch lock comes first and take_if_current locks the slot inside it, the order that
        // all code taking both must keep to avoid a deadlock. The slot is emptied before filing,
        // so a filing error also ends this sign-in.
        std::lock_guard switch_guard(commands::SWITCH_LOCK);
        if (!take_if_current(mine)) return LoginPoll{Status::Expired, {}, {}};
        filed = file_approval(reply->keys, reply->email);
    }
    // Outside the block above, so the switch lock is free when the sync starts.
    auto vendors = finish(std::move(filed));
    if (!vendors) return std::unexpected(vendors.error());
    return LoginPoll{Status::Approved, reply->email, std::move(*vendors)};
}

// A poll already waiting for its reply is not interrupted; it notices the empty slot afterwards
// and answers Expired.
void login_cancel() {
    std::lock_guard guard(PENDING.lock);
    PENDING.value.reset();
}

std::expected<std::vector<Vendor>, std::string> store(const std::map<std::string, std::string>& keys,
                                                      const std::optional<std::string>& email) {
    Filed filed;
    {
        std::lock_guard switch_guard(commands::SWITCH_LOCK);
        filed = file_approval(keys, email);
    }
    return finish(std::move(filed));
}

std::string portal() {
    std::string base;
    // A value of spaces counts as unset. Trailing slashes are stripped below because the callers
    // append paths that begin with one.
    if (auto value = util::os::env_text("VELNOR_PORTAL_BASE"); value && !util::text::trim(*value).empty()) {
        base = *value;
    } else {
        base = std::string("https://") + build_config::kBrandDomain;
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::expected<http::Client, std::string> client(std::chrono::milliseconds timeout) {
    auto c = http::Client::build(timeout);
    if (!c) return std::unexpected("client build: " + c.error());
    return std::move(*c);
}

// The body is left empty, as the start request needs; login_poll adds its JSON and content type
// itself.
http::Request post(std::string_view path) {
    http::Request request;
    request.method = "POST";
    request.url = portal() + std::string(path);
    if (auto bypass = util::os::env_text("VELNOR_PORTAL_BYPASS"); bypass && !bypass->empty())
        request.headers.push_back({"x-vercel-protection-bypass", *bypass});
    return request;
}

// Every failure other than a timeout gets the same code, whatever its cause.
std::string transport(const http::Failure& failure) { return failure.timed_out ? "timeout" : "network_unreachable"; }

}  // namespace velnor::desktop_login
