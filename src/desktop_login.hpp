#pragma once
// The browser sign-in: the portal hands out a user code, the user approves it in the browser,
// and the poll that sees the approval files the user's gateway keys.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "secrets.hpp"
#include "util/json.hpp"

namespace velnor::desktop_login {

using util::json::ordered_json;

// The sign-in in progress, exactly as the portal named it.
struct Pending {
    std::string login_id;
    std::string poll_secret;
    bool operator==(const Pending&) const = default;
};

// Held only to copy, replace or empty the slot: never across a request, a file operation or
// the key re-sync. Taken after the switch lock, never before it.
struct PendingSlot {
    std::mutex lock;
    std::optional<Pending> value;
};
extern PendingSlot PENDING;

// The portal's answer to a start.
struct StartResponse {
    std::string login_id;
    std::string poll_secret;
    std::string user_code;
    std::uint64_t expires_in = 0;
    std::uint64_t interval = 0;

    static std::expected<StartResponse, std::string> from_json(const ordered_json& j);
};

enum class Status { Pending, Expired, Approved };

// The portal's answer to a poll; only an approval carries the e-mail and the keys.
struct PollResponse {
    Status status = Status::Pending;
    std::optional<std::string> email;
    std::map<std::string, std::string> keys;  // vendor name to key

    static std::expected<PollResponse, std::string> from_json(const ordered_json& j);
};

struct LoginTicket {
    std::string user_code;
    std::string connect_url;
    std::uint64_t expires_in = 0;
    std::uint64_t interval = 1;
};

struct LoginPoll {
    Status status = Status::Pending;
    std::optional<std::string> email;
    std::vector<secrets::Vendor> vendors;  // whose keys were stored, Claude first
};

ordered_json to_json(const LoginTicket& ticket);
ordered_json to_json(const LoginPoll& poll);

inline constexpr std::chrono::milliseconds kRequestTimeout{20000};

// Starts a sign-in and makes it the pending one; a failure leaves the pending one as it was.
std::expected<LoginTicket, std::string> login_start(std::string_view locale,
                                                    std::chrono::milliseconds timeout = kRequestTimeout);

// Asks the portal once about the pending sign-in.
std::expected<LoginPoll, std::string> login_poll(std::chrono::milliseconds timeout = kRequestTimeout);

// Forgets the pending sign-in; nothing is sent.
void login_cancel();

// Files an approved sign-in's keys (Claude first, trimmed, blanks skipped) and e-mail.
std::expected<std::vector<secrets::Vendor>, std::string> store(const std::map<std::string, std::string>& keys,
                                                              const std::optional<std::string>& email);

// `VELNOR_PORTAL_BASE` unless blank, else the service's web site; trailing "/" removed.
std::string portal();

std::expected<platform::http::Client, std::string> client(std::chrono::milliseconds timeout = kRequestTimeout);

// A POST of the portal base followed by `path`, with the protection-bypass header when set.
platform::http::Request post(std::string_view path);

// "timeout" or "network_unreachable".
std::string transport(const platform::http::Failure& failure);

}  // namespace velnor::desktop_login
