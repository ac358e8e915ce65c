/*
 * Turns failures into the text that users and the log see. Error::display puts a fixed phrase for
 * the kind before the stored source, and the I/O, TOML and JSON kinds also name their path. Paths
 * go through path_text first, so bytes that are not UTF-8 cannot break a message.
 */
#include "error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/text.hpp"

namespace velnor::error {

std::string Error::display() const {
    switch (kind) {
        case Kind::HomeMissing: return "could not locate home directory";
        case Kind::Io: return "io error on " + path_text(path) + ": " + source;
        case Kind::Toml: return "invalid TOML in " + path_text(path) + ": " + source;
        case Kind::Json: return "invalid JSON in " + path_text(path) + ": " + source;
        case Kind::Remote: return "remote fetch error: " + source;
        case Kind::Proxy: return "local proxy error: " + source;
    }
    return {};
}

std::string os_error_text(int errnum) {
    char buf[256];
    // The GNU strerror_r may return a static string instead of filling `buf`.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

// Call this directly after the failing system call, since any call in between may overwrite errno.
Error io_errno(const std::filesystem::path& path) { return Error::io(path, os_error_text(errno)); }

std::string path_text(const std::filesystem::path& path) { return util::text::lossy_utf8(path.native()); }

std::string path_quoted(const std::filesystem::path& path) {
    std::string out = "\"";
    for (char c : path_text(path)) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char esc[12];
                    std::snprintf(esc, sizeof esc, "\\u{%x}", static_cast<unsigned char>(c));
                    out += esc;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace velnor::error
