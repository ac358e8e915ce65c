/*
 * Turns request text into a `Request` and an answer back into text, leaving the JSON rules to
 * `util::json` and reporting a bad request as an error string the host can send back.
 */
#include "lib/request.hpp"

namespace velnor::lib::request {

std::expected<ordered_json, std::string> parse(std::string_view text) {
    static constexpr std::string_view kByteMembers[] = {"bytes"};
    return util::json::parse(text, util::json::Duplicates::Reject, {}, kByteMembers);
}

std::expected<Request, std::string> read(const ordered_json& message) {
    if (!message.is_object()) return std::unexpected("malformed request: not a JSON object");
    const ordered_json* cmd = util::json::find(message, "cmd");
    if (!cmd || !cmd->is_string()) return std::unexpected("malformed request: `cmd` must be a string");
    const ordered_json* args = util::json::find(message, "args");
    if (args && !args->is_object() && !args->is_null()) {
        return std::unexpected("malformed request: `args` must be an object");
    }
    // The arguments are copied because `message` stays the caller's: `handle_line` still reads the
    // id from it afterwards.
    return Request{cmd->get<std::string>(), args && args->is_object() ? *args : ordered_json::object()};
}

void put_answer(ordered_json& out, Answer answer) {
    // Keys keep their insertion order, so an `id` the caller has already set stays ahead of `ok`.
    out["ok"] = answer.has_value();
    if (answer) {
        out["result"] = std::move(*answer);
    } else {
        out["error"] = std::move(answer.error());
    }
}

std::string to_text(const ordered_json& value) { return util::json::compact_lossy(value); }

}  // namespace velnor::lib::request
