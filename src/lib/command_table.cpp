/*
 * Finds a command by name, runs its handler and answers the call with the result or an error text.
 * A handler built by the header's command template first lets each reader take its argument; a
 * reader gives either a value or the complete rejection text. The body's result then becomes JSON
 * through the encode overloads. dispatch decides whether this happens before it returns or in a
 * task on the runtime.
 */
#include "lib/command_table.hpp"

#include <algorithm>
#include <exception>

#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace velnor::lib::table {
namespace {

// A body is not meant to throw; one that does answers its call instead of ending the process.
Answer run(const Handler& handler, const Shell& shell, const Call& call) {
    try {
        return handler(shell, call);
    } catch (const std::exception& e) {
        return std::unexpected("command " + call.name + " failed: " + e.what());
    }
}

}  // namespace

std::string arg_error(std::string_view command, std::string_view key, std::string_view detail) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(detail);
    return text;
}

std::string missing_key(std::string_view command, std::string_view key) {
    std::string detail = "command ";
    detail.append(command).append(" missing required key ").append(key);
    return arg_error(command, key, detail);
}

std::string wrong_type(const ordered_json& value, std::string_view expected) {
    std::string text = "invalid type: ";
    text.append(util::json::type_name(value)).append(", expected ").append(expected);
    return text;
}

const ordered_json* arg_member(const Call& call, std::string_view key) {
    // Arguments that are no object count as having no members: a required reader then reports a
    // missing key, and OptionalText reads nothing.
    if (!call.args.is_object()) return nullptr;
    return util::json::find(call.args, key);
}

std::expected<Text::type, std::string> Text::read(const Shell&, const Call& call) const {
    const ordered_json* v = arg_member(call, key);
    if (!v) return std::unexpected(missing_key(call.name, key));
    // An explicit null is a present member, so it is rejected here for its type and not as a
    // missing key.
    if (!v->is_string()) return std::unexpected(arg_error(call.name, key, wrong_type(*v, "a string")));
    return v->get<std::string>();
}

std::expected<Address::type, std::string> Address::read(const Shell& shell, const Call& call) const {
    auto text = Text{key}.read(shell, call);
    if (!text) return text;
    bool plain = std::none_of(text->begin(), text->end(), [](char c) {
        // Where char is signed, a byte of 0x80 or more would be negative and count as a control
        // character without the cast; with it, UTF-8 text gets past this test.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    // 2,048 bytes pass and 2,049 fail. is_web_address comes last, so it sees only text within the
    // limit and free of control characters.
    if (text->size() > kMaxAddressBytes || !plain || !platform::http::is_web_address(*text)) {
        return std::unexpected(arg_error(call.name, key,
                                         "invalid value: expected an absolute http or https address of at most " +
                                             std::to_string(kMaxAddressBytes) + " bytes without control characters"));
    }
    return text;
}

std::expected<OptionalText::type, std::string> OptionalText::read(const Shell&, const Call& call) const {
    const ordered_json* v = arg_member(call, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return std::unexpected(arg_error(call.name, key, wrong_type(*v, "a string")));
    return v->get<std::string>();
}

std::expected<Flag::type, std::string> Flag::read(const Shell&, const Call& call) const {
    const ordered_json* v = arg_member(call, key);
    if (!v) return std::unexpected(missing_key(call.name, key));
    if (!v->is_boolean()) return std::unexpected(arg_error(call.name, key, wrong_type(*v, "a boolean")));
    return v->get<bool>();
}

std::expected<TextList::type, std::string> TextList::read(const Shell&, const Call& call) const {
    const ordered_json* v = arg_member(call, key);
    if (!v) return std::unexpected(missing_key(call.name, key));
    if (!v->is_array()) return std::unexpected(arg_error(call.name, key, wrong_type(*v, "a sequence")));
    type out;
    for (const ordered_json& item : *v) {
        // One bad item rejects the whole list, and the message describes the item, not the array.
        // An empty array is a valid, empty list.
        if (!item.is_string()) return std::unexpected(arg_error(call.name, key, wrong_type(item, "a string")));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::expected<ByteList::type, std::string> ByteList::read(const Shell&, const Call& call) const {
    const ordered_json* v = arg_member(call, key);
    if (!v) return std::unexpected(missing_key(call.name, key));
    // Binary is the form encode gives to bytes; its elements are bytes already, so they need no
    // range check.
    if (v->is_binary()) return type(v->get_binary().begin(), v->get_binary().end());
    if (!v->is_array()) return std::unexpected(arg_error(call.name, key, wrong_type(*v, "a sequence")));
    type out;
    out.reserve(v->size());
    for (const ordered_json& item : *v) {
        // A number stored as floating point, such as 1.0, is refused here for its type; 256 and -1
        // pass this test and fail the range test below.
        if (!item.is_number_integer()) return std::unexpected(arg_error(call.name, key, wrong_type(item, "u8")));
        // Parsed text gives non-negative numbers as unsigned; a value built in code may be signed.
        bool in_range = item.is_number_unsigned() ? item.get<std::uint64_t>() <= 255
                                                  : item.get<std::int64_t>() >= 0 && item.get<std::int64_t>() <= 255;
        if (!in_range) {
            return std::unexpected(
                arg_error(call.name, key, "invalid value: integer `" + item.dump() + "`, expected u8"));
        }
        out.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
    }
    return out;
}

// The plain overloads end the recursion of the header's templates. A byte vector also fits the
// vector template, but the non-template overload wins, which keeps it one binary value.
ordered_json encode(std::nullptr_t) { return nullptr; }
ordered_json encode(bool value) { return value; }
ordered_json encode(const std::string& value) { return value; }
ordered_json encode(const ordered_json& value) { return value; }

// One value for all the bytes, written out as the array of numbers: a value per byte makes a
// picture of 2 MiB take a second to answer.
ordered_json encode(const std::vector<std::uint8_t>& bytes) { return ordered_json::binary(bytes); }

bool dispatch(std::span<const Command> commands, const Shell& shell, Call call) {
    auto entry = std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.name == call.name; });
    if (entry == commands.end()) return false;
    if (entry->runs == Runs::Main) {
        Answer a = run(entry->handler, shell, call);
        call.reply(std::move(a));
        return true;
    }
    // Nothing waits for the task: it answers the call itself when it ends.
    asio::post(platform::runtime::tasks(), [handler = entry->handler, shell, call = std::move(call)]() mutable {
        // The handler and the shell are the task's own copies: dispatch only borrows the table and
        // the caller's shell, and may have returned by now.
        Answer a = run(handler, shell, call);
        call.reply(std::move(a));
    });
    // Here true means only that the name was found and the task was posted; the answer may still
    // be to come.
    return true;
}

}  // namespace velnor::lib::table
