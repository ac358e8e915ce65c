#pragma once
#include <filesystem>
#include <string>

namespace velnor::error {

// The six kinds, in declaration order; each carries only what its display text needs.
enum class Kind { HomeMissing, Io, Toml, Json, Remote, Proxy };

// The single error value of every file, parsing, remote-configuration and proxy operation.
struct Error {
    Kind kind = Kind::HomeMissing;
    std::filesystem::path path;  // Io, Toml, Json: as the failing operation was given it
    std::string source;          // the underlying error's text; the whole text for Remote and Proxy

    static Error home_missing() { return {Kind::HomeMissing, {}, {}}; }
    static Error io(std::filesystem::path path, std::string source) { return {Kind::Io, std::move(path), std::move(source)}; }
    static Error toml(std::filesystem::path path, std::string source) { return {Kind::Toml, std::move(path), std::move(source)}; }
    static Error json(std::filesystem::path path, std::string source) { return {Kind::Json, std::move(path), std::move(source)}; }
    static Error remote(std::string text) { return {Kind::Remote, {}, std::move(text)}; }
    static Error proxy(std::string text) { return {Kind::Proxy, {}, std::move(text)}; }

    // The fixed text shown to the user interface and written to the log.
    std::string display() const;

    bool operator==(const Error&) const = default;
};

// "{description} (os error {n})", the form every operating-system failure takes.
std::string os_error_text(int errnum);

// An I/O error from the current `errno`.
Error io_errno(const std::filesystem::path& path);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A path quoted with backslash escapes, as in `... at path "/tmp/x"`.
std::string path_quoted(const std::filesystem::path& path);

}  // namespace velnor::error
