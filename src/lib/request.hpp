#pragma once
// A request as the user interface's hosts receive it, {cmd, args}, and the answer they give back,
// {ok, result} or {ok, error}: the same for the desktop shell's bridge and the headless host.
#include <expected>
#include <string>

#include "lib/shell.hpp"

namespace velnor::lib::request {

struct Request {
    std::string cmd;
    ordered_json args;  // an object; absent or null arguments are an empty object
};

// A request's text as JSON. An array of byte values under "bytes" (an avatar) comes back as one
// binary value rather than a value per byte.
std::expected<ordered_json, std::string> parse(std::string_view text);

// The request in `message`, or the whole rejection text ("malformed request: …").
std::expected<Request, std::string> read(const ordered_json& message);

// Appends `ok` and `result` or `error` to `out`, in that order.
void put_answer(ordered_json& out, Answer answer);

// Compact JSON, binary values as arrays of their bytes; a string that is not valid UTF-8 gets
// replacement characters rather than no text.
std::string to_text(const ordered_json& value);

}  // namespace velnor::lib::request
