#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::util::text {

// Bytes as UTF-8 text, each maximal invalid subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space, not the C locale's isspace.
bool is_unicode_space(char32_t c);

// `text` without Unicode white space at either end; `text` must be valid UTF-8.
std::string_view trim(std::string_view text);

// Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The first or last `n` characters (scalar values) of valid UTF-8 text; all of it when shorter.
std::string_view first_chars(std::string_view text, std::size_t n);
std::string_view last_chars(std::string_view text, std::size_t n);

std::string ascii_lower(std::string_view text);

// Equal but for the case of ASCII letters (header names, host names).
bool ascii_iequals(std::string_view a, std::string_view b);

// Lines split at each "\n", a "\r" directly before it belonging to the break; a "\n" at the
// very end starts no further line.
std::vector<std::string_view> split_lines(std::string_view text);

// `text` single-quoted for a POSIX shell, a quote inside written as '\''.
std::string shell_quoted(std::string_view text);

// Appends `c` encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace velnor::util::text
