/*
 * Appends the newline before writing, so a single fwrite to standard error carries text and line
 * end.
 */
#include "util/log.hpp"

#include <cstdio>
#include <string>

namespace velnor::util::log {

void line(std::string_view text) {
    std::string out(text);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace velnor::util::log
