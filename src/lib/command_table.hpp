#pragma once
// How a command is declared: its name, where it runs, the arguments it reads (in order) and
// its body. One entry per command; the rest (reading, answering) is shared.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "commands/result.hpp"
#include "lib/shell.hpp"

namespace velnor::lib::table {

enum class Runs { Main, Runtime };

using Handler = std::function<Answer(const Shell&, const Call&)>;

struct Command {
    std::string_view name;
    Runs runs = Runs::Main;
    Handler handler;  // reads the arguments, runs the body, converts its outcome
};

// The bridge's argument errors: "invalid args `{key}` for command `{name}`: {detail}".
std::string arg_error(std::string_view command, std::string_view key, std::string_view detail);
std::string missing_key(std::string_view command, std::string_view key);
// The JSON reader's description of a value that is not of the expected type.
std::string wrong_type(const ordered_json& value, std::string_view expected);

// The member `key` of the call's arguments, or null when absent (or when the arguments are no object).
const ordered_json* arg_member(const Call& call, std::string_view key);

// Argument readers. Each gives its value or the whole rejection text.
struct Text {  // a string; null and other types fail
    std::string_view key;
    using type = std::string;
    std::expected<type, std::string> read(const Shell&, const Call& call) const;
};
// An absolute http or https address of at most `kMaxAddressBytes`, no control characters: what
// the switch commands write into the tools' files and state.json.
inline constexpr std::size_t kMaxAddressBytes = 2048;
struct Address {
    std::string_view key;
    using type = std::string;
    std::expected<type, std::string> read(const Shell&, const Call& call) const;
};
struct OptionalText {  // a string, null, or left out
    std::string_view key;
    using type = std::optional<std::string>;
    std::expected<type, std::string> read(const Shell&, const Call& call) const;
};
struct Flag {  // true or false, nothing else
    std::string_view key;
    using type = bool;
    std::expected<type, std::string> read(const Shell&, const Call& call) const;
};
struct TextList {  // an array of strings
    std::string_view key;
    using type = std::vector<std::string>;
    std::expected<type, std::string> read(const Shell&, const Call& call) const;
};
struct ByteList {  // an array of integers 0 to 255
    std::string_view key;
    using type = std::vector<std::uint8_t>;
    std::expected<type, std::string> read(const Shell&, const Call& call) const;
};
template <class T>
struct RecordList {  // an array of records read by `T::from_json`
    std::string_view key;
    using type = std::vector<T>;
    std::expected<type, std::string> read(const Shell&, const Call& call) const {
        const ordered_json* v = arg_member(call, key);
        if (!v) return std::unexpected(missing_key(call.name, key));
        if (!v->is_array()) return std::unexpected(arg_error(call.name, key, wrong_type(*v, "a sequence")));
        type out;
        for (const ordered_json& item : *v) {
            auto record = T::from_json(item);
            if (!record) return std::unexpected(arg_error(call.name, key, record.error()));
            out.push_back(std::move(*record));
        }
        return out;
    }
};
// Supplied by the bridge, never read from the JSON object.
struct CallingWindow {  // the calling window's label
    using type = std::string;
    std::expected<type, std::string> read(const Shell&, const Call& call) const { return call.window; }
};
struct App {  // the application handle: where a body sends its events
    using type = events::SinkHandle;
    std::expected<type, std::string> read(const Shell& shell, const Call&) const { return shell.events; }
};
struct Windows {  // the shell's window appearance setter
    using type = decltype(Shell::set_window_appearance);
    std::expected<type, std::string> read(const Shell& shell, const Call&) const {
        return shell.set_window_appearance;
    }
};

// The JSON form of a result: records through their `to_json`, nothing as null.
ordered_json encode(std::nullptr_t);
ordered_json encode(bool value);
ordered_json encode(const std::string& value);
ordered_json encode(const ordered_json& value);
ordered_json encode(const std::vector<std::uint8_t>& bytes);
template <class T>
ordered_json encode(const std::optional<T>& value);
template <class T>
ordered_json encode(const std::vector<T>& values);
template <class T>
    requires requires(const T& t) {
        { to_json(t) } -> std::convertible_to<ordered_json>;
    }
ordered_json encode(const T& record) {
    return to_json(record);
}
template <class T>
ordered_json encode(const std::optional<T>& value) {
    return value ? encode(*value) : ordered_json(nullptr);
}
template <class T>
ordered_json encode(const std::vector<T>& values) {
    ordered_json out = ordered_json::array();
    for (const T& v : values) out.push_back(encode(v));
    return out;
}

// A body's outcome as the call's answer: an `error::Error` answers its display text.
template <class T>
Answer answer(std::expected<T, std::string> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if constexpr (std::is_void_v<T>) {
        return ordered_json(nullptr);
    } else {
        return encode(*outcome);
    }
}
template <class T>
Answer answer(std::expected<T, error::Error> outcome) {
    if (!outcome) return commands::err(outcome.error());
    if constexpr (std::is_void_v<T>) {
        return ordered_json(nullptr);
    } else {
        return encode(*outcome);
    }
}
template <class T>
Answer answer(T value) {  // a body that never fails
    return encode(value);
}

// Declares a command. The arguments are read in the order given and the first bad one
// decides the rejection; the body runs only when all were read.
template <class Body, class... Params>
Command command(std::string_view name, Runs runs, Body body, Params... params) {
    Handler handler = [body, params...](const Shell& shell, const Call& call) -> Answer {
        std::optional<std::string> error;
        [[maybe_unused]] auto read = [&]<class P>(const P& param) -> std::optional<typename P::type> {
            if (error) return std::nullopt;
            auto value = param.read(shell, call);
            if (!value) {
                error = std::move(value.error());
                return std::nullopt;
            }
            return std::optional<typename P::type>(std::move(*value));
        };
        // A braced list is evaluated left to right: the table's order.
        std::tuple<std::optional<typename Params::type>...> values{read(params)...};
        if (error) return std::unexpected(std::move(*error));
        return std::apply(
            [&](auto&... value) -> Answer {
                if constexpr (std::is_void_v<decltype(body(std::move(*value)...))>) {
                    body(std::move(*value)...);
                    return ordered_json(nullptr);
                } else {
                    return answer(body(std::move(*value)...));
                }
            },
            values);
    };
    return Command{name, runs, std::move(handler)};
}

// Runs inline on the command thread; answered before the dispatcher returns.
template <class Body, class... Params>
Command sync(std::string_view name, Body body, Params... params) {
    return command(name, Runs::Main, std::move(body), std::move(params)...);
}

// Runs as a task on the asynchronous runtime, arguments read inside the task.
template <class Body, class... Params>
Command async(std::string_view name, Body body, Params... params) {
    return command(name, Runs::Runtime, std::move(body), std::move(params)...);
}

// Dispatches `call` through `commands`: false, with nothing run and the call unanswered,
// for a name not among them.
bool dispatch(std::span<const Command> commands, const Shell& shell, Call call);

}  // namespace velnor::lib::table
