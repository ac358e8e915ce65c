/*
 * Looks for system and shell settings that can redirect the tools' traffic and writes the findings
 * as report lines. The section functions append to the caller's string and turn a failure into
 * text. The proxy scan runs a program and hands its output to describe_os_proxy, which sorts the
 * settings and sums up their effect. The hosts and shell scans share read_text and the
 * lower-casing but differ in which words and comments count, and shell lines pass through
 * redact_rc_line before they are written.
 */
#include "diagnostics/scans.hpp"

#include <cerrno>
#include <expected>
#include <optional>
#include <vector>

#include "codex/atomic.hpp"
#include "diagnostics/mask.hpp"
#include "error.hpp"
#include "util/os.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velnor::diagnostics {
namespace {

namespace fs = std::filesystem;

// Compared with whole keys, so HTTPProxy does not catch HTTPSProxy. A key in neither this list nor
// the next is left out of the report.
constexpr std::string_view kHonoured[] = {"HTTPEnable", "HTTPProxy", "HTTPPort", "HTTPSEnable", "HTTPSProxy",
                                          "HTTPSPort"};
constexpr std::string_view kNotHonoured[] = {"SOCKSEnable", "SOCKSProxy", "SOCKSPort", "ProxyAutoConfigEnable",
                                             "ProxyAutoConfigURLString"};
// The registrable domains of Claude Code's and the Codex CLI's vendors, and a competing gateway.
constexpr std::string_view kHostsWords[] = {"anthropic.com", "openai.com", "zarmel"};
// Mentioned anywhere in a line, comments included.
constexpr std::string_view kRcWords[] = {"anthropic", "openai", "zarmel", "qoru"};
// Mentioned outside a comment: the tools' own names turn up in harmless comments all the time.
constexpr std::string_view kRcToolWords[] = {"claude", "codex"};
// Secret-key prefixes ("sk-", "sk_") and a chat service's user-token prefix.
constexpr std::string_view kKeyPrefixes[] = {"sk-", "sk_", "xoxp-"};
constexpr std::size_t kLongToken = 20;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The comparison is case-sensitive and callers pass lower-cased text, so the word tables must be
// written in lower case.
template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&parts)[N]) {
    for (std::string_view part : parts)
        if (contains(text, part)) return true;
    return false;
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::string_view (&set)[N]) {
    for (std::string_view s : set)
        if (s == text) return true;
    return false;
}

// The scalar value at `i` of valid UTF-8 and its length; a stray byte counts as itself.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // ASCII and stray continuation bytes lie below 0xC0 and are returned as they are, as is the
    // first byte of a character cut off by the end of the text. A length of 1 keeps callers moving
    // forward.
    if (b < 0xC0 || i + len > s.size()) {
        len = 1;
        return b;
    }
    // The mask keeps the lead byte's payload bits: 0x1F for length 2, 0x0F for 3 and 0x07 for 4.
    // For KELVIN SIGN, bytes E2 84 AA, c starts as 0x2, becomes 0x84 and ends as 0x212A.
    char32_t c = b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

// Unicode lower-casing as far as matching ASCII words can tell: besides the ASCII letters,
// only KELVIN SIGN and CAPITAL I WITH DOT ABOVE lower-case to something holding ASCII.
std::string lower_for_match(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        char32_t c = decode(text, i, len);
        if (c == 0x212A) {
            out += 'k';
        } else if (c == 0x0130) {
            // With this capital as its last letter OPENAI still matches "openai"; inside ANTHROPIC
            // the combining dot falls between i and c and breaks the match.
            out += "i\u0307";
        } else if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string_view trim_start(std::string_view text) {
    std::string_view trimmed = util::text::trim(text);
    // Relies on trim returning a view into the same characters, so the pointer difference counts
    // the leading spaces: for "  # x " it is 2, which leaves "# x ".
    return text.substr(trimmed.data() - text.data());
}

// Missing files are told apart by the caller; here they are just another failure.
std::expected<std::string, std::string> read_text(const fs::path& path, bool& missing) {
    missing = false;
    auto bytes = codex::atomic::read_bytes_if_exists(path);
    if (!bytes) return std::unexpected(bytes.error().source);
    // An absent file still carries the ENOENT text, so hosts_section, which does not look at
    // `missing`, has a reason to print.
    if (!*bytes) {
        missing = true;
        return std::unexpected(error::os_error_text(ENOENT));
    }
    if (!util::text::is_valid_utf8(**bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(**bytes);
}

std::string describe_status(const util::process::ExitStatus& status) {
    if (status.code) return "exit status: " + std::to_string(*status.code);
    return "signal: " + std::to_string(status.signal.value_or(0));
}

// Returns the failure message, or nullopt on success; `output` is assigned on success alone.
std::optional<std::string> run_scutil(const fs::path& scutil, std::string& output) {
    util::process::Command command{scutil.native(), {"--proxy"}, std::nullopt};
    command.out = util::process::Stdio::Pipe;
    auto child = util::process::spawn(command);
    if (!child) return "scutil failed: " + child.error().source;
    // The pipe is drained before waiting, since a child that fills it would block on writing while
    // this side blocked in wait(). The read error is examined after wait(), so the child is waited
    // for in that case too.
    auto read = util::process::read_to_end(child->stdout_pipe);
    auto status = child->wait();
    if (!read) return "scutil failed: " + read.error().source;
    if (!status) return "scutil failed: " + status.error().source;
    if (!status->success()) return "scutil exited " + describe_status(*status);
    output = std::move(*read);
    return std::nullopt;
}

struct KeyValue {
    std::string_view key, value;
};

std::optional<KeyValue> split_key_value(std::string_view line) {
    // Splitting at the first colon leaves later ones in the value, as in a PAC address. "HTTPPort
    // : 8080" gives HTTPPort and 8080.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return KeyValue{util::text::trim(line.substr(0, colon)), util::text::trim(line.substr(colon + 1))};
}

std::optional<std::string_view> lookup(const std::vector<std::string_view>& lines, std::string_view key) {
    for (std::string_view line : lines)
        if (auto kv = split_key_value(line); kv && kv->key == key) return kv->value;
    return std::nullopt;
}

std::vector<std::string_view> exception_values(const std::vector<std::string_view>& lines) {
    std::vector<std::string_view> values;
    std::size_t i = 0;
    while (i < lines.size() && !trim_start(lines[i]).starts_with("ExceptionsList")) ++i;
    // The first ++i passes the line that opens the array, and entries are then read up to the
    // closing brace: "0 : *.local" yields *.local. With no ExceptionsList, i ends up beyond the
    // size, the condition fails at once and the result is empty.
    for (++i; i < lines.size() && util::text::trim(lines[i]) != "}"; ++i)
        if (auto kv = split_key_value(lines[i])) values.push_back(kv->value);
    return values;
}

std::string proxy_effect(const std::vector<std::string_view>& lines) {
    // A missing key gives an empty optional, which is unequal to "1", so missing and disabled
    // count the same. The order of the tests is a precedence: an enabled HTTPS proxy decides the
    // answer, complete or not, before PAC and then SOCKS are considered.
    if (lookup(lines, "HTTPSEnable") == "1") {
        auto host = lookup(lines, "HTTPSProxy");
        auto port = lookup(lines, "HTTPSPort");
        if (host && port) return "we send HTTPS through " + std::string(*host) + ":" + std::string(*port);
        return "HTTPS proxy enabled but host/port incomplete \u2014 we go direct";
    }
    if (lookup(lines, "ProxyAutoConfigEnable") == "1")
        return "PAC configured. We do NOT evaluate PAC scripts, so we go DIRECT while the browser follows the "
               "script \u2014 expect \"browser works, app doesn't\"";
    if (lookup(lines, "SOCKSEnable") == "1")
        return "SOCKS only. We do NOT read SOCKS settings, so we go DIRECT while the browser uses the proxy "
               "\u2014 expect \"browser works, app doesn't\"";
    return "no HTTPS proxy configured \u2014 we go direct";
}

void append_list(std::string& out, std::string_view title, const std::vector<std::string>& entries) {
    out += std::string(title) + "\n";
    if (entries.empty()) out += "  (none reported)\n";
    for (const std::string& e : entries) out += e + "\n";
}

// A kRcWords hit counts even in a comment, while a tool name is ignored when the line begins with
// #. So "# ANTHROPIC_API_KEY=x" and "alias c=claude" are listed, but "# try claude" is not.
bool rc_line_matches(std::string_view line) {
    std::string lower = lower_for_match(line);
    if (contains_any(lower, kRcWords)) return true;
    return contains_any(lower, kRcToolWords) && !trim_start(lower).starts_with("#");
}

void scan_rc_file(std::string& out, const fs::path& path) {
    std::string shown = error::path_text(path);
    bool missing = false;
    auto text = read_text(path, missing);
    if (!text) {
        out += shown + (missing ? ": (not present)\n" : ": (unreadable: " + text.error() + ")\n");
        return;
    }
    std::string matches;
    std::size_t number = 0;
    for (std::string_view line : util::text::split_lines(*text)) {
        ++number;
        // Matching sees the original line; redaction happens when it is copied into the report.
        if (rc_line_matches(line)) matches += "  line " + std::to_string(number) + ": " + redact_rc_line(line) + "\n";
    }
    out += matches.empty() ? shown + ": (no matches)\n" : shown + ":\n" + matches;
}

bool is_separator(char32_t c) { return c == '"' || c == '\'' || c == '=' || util::text::is_unicode_space(c); }

// Two ways to qualify, both from 20 bytes up: a known prefix in any letter case, or at least 20
// ASCII letters and digits with both kinds present. ANTHROPIC_AUTH_TOKEN is 20 long but has 18
// letters and no digit, so it stays readable.
bool looks_like_key(std::string_view token) {
    if (token.size() < kLongToken) return false;
    std::string lower = util::text::ascii_lower(token);
    for (std::string_view prefix : kKeyPrefixes)
        if (lower.starts_with(prefix)) return true;
    std::size_t alnum = 0;
    bool digit = false, letter = false;
    for (char c : token) {
        bool is_digit = c >= '0' && c <= '9';
        bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        alnum += is_digit || is_letter;
        digit |= is_digit;
        letter |= is_letter;
    }
    return alnum >= kLongToken && digit && letter;
}

}  // namespace

std::string mask_proxy_userinfo(std::string_view value) {
    std::size_t sep = value.find("://");
    if (sep == std::string_view::npos) return std::string(value);
    std::string_view scheme = value.substr(0, sep);
    std::string_view rest = value.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    // The last @ ends the login, since a password may hold an unescaped one: u:p@ss@proxy:8080
    // becomes ***@proxy:8080, where the first @ would leave "ss" behind. The index also fits
    // `rest`, because `authority` is its prefix.
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(value);
    return std::string(scheme) + "://***@" + std::string(rest.substr(at + 1));
}

void os_proxy_section(std::string& out, const fs::path& scutil) {
    std::string output;
    if (auto failure = run_scutil(scutil, output)) {
        out += "(" + *failure + ")\n";
        return;
    }
    // The decoded temporary lives until the call returns, which covers the views describe_os_proxy
    // makes into it.
    describe_os_proxy(out, util::text::lossy_utf8(output));
}

void describe_os_proxy(std::string& out, std::string_view scutil_output) {
    std::vector<std::string_view> lines = util::text::split_lines(scutil_output);
    std::vector<std::string> honoured, not_honoured;
    for (std::string_view line : lines) {
        auto kv = split_key_value(line);
        if (!kv) continue;
        std::string entry = "  " + std::string(kv->key) + ": " + std::string(kv->value);
        if (is_one_of(kv->key, kHonoured)) honoured.push_back(entry);
        if (is_one_of(kv->key, kNotHonoured)) not_honoured.push_back(entry);
    }
    // Array entries such as "0 : *.local" went through the loop above too, but their key 0 is in
    // neither list, so the exceptions are fetched separately and added as one line.
    std::vector<std::string_view> exceptions = exception_values(lines);
    if (!exceptions.empty()) {
        std::string joined;
        for (std::string_view v : exceptions) joined += (joined.empty() ? "" : ", ") + std::string(v);
        not_honoured.push_back("  ExceptionsList: " + joined);
    }
    append_list(out, "Honoured by this app:", honoured);
    append_list(out, "Present but NOT honoured by this app:", not_honoured);
    out += "Effect: " + proxy_effect(lines) + "\n";
    out += "Note: a proxy env var (previous section) overrides all of this.\n";
}

void hosts_section(std::string& out, const fs::path& hosts) {
    out += "Path: " + error::path_text(hosts) + "\n";
    bool missing = false;
    auto text = read_text(hosts, missing);
    if (!text) {
        out += "(unreadable: " + text.error() + ")\n";
        return;
    }
    std::string matches;
    std::size_t number = 0;
    for (std::string_view line : util::text::split_lines(*text)) {
        // Counted before blank and comment lines are skipped, so the printed number is the line's
        // real position in the file.
        ++number;
        std::string_view trimmed = util::text::trim(line);
        if (trimmed.empty() || trimmed.starts_with("#")) continue;
        if (contains_any(lower_for_match(trimmed), kHostsWords))
            matches += "  line " + std::to_string(number) + ": " + std::string(trimmed) + "\n";
    }
    out += matches.empty() ? "No matches.\n" : "Matches:\n" + matches;
}

void shell_rc_section(std::string& out) {
    auto home = util::os::home_dir();
    if (!home) {
        out += "(no home dir)\n";
        return;
    }
    for (const char* name : {".zshrc", ".zprofile", ".bashrc", ".bash_profile", ".profile"})
        scan_rc_file(out, *home / name);
    scan_rc_file(out, *home / ".config" / "fish" / "config.fish");
}

// Cuts the line at separators and masks the words that looks_like_key accepts. export K="abc" is
// cut into export, K, an empty word, abc and another empty word; empty words are too short to be
// masked.
std::string redact_rc_line(std::string_view line) {
    std::string out;
    std::size_t token_start = 0;
    auto flush = [&](std::size_t end) {
        std::string_view token = line.substr(token_start, end - token_start);
        out += looks_like_key(token) ? mask_secret(token) : std::string(token);
    };
    for (std::size_t i = 0; i < line.size();) {
        std::size_t len = 1;
        // Decoding whole characters lets a multi-byte Unicode space end a word and avoids cutting
        // inside a character.
        char32_t c = decode(line, i, len);
        if (is_separator(c)) {
            flush(i);
            out.append(line.substr(i, len));
            token_start = i + len;
        }
        i += len;
    }
    // The last word has no separator after it, so it is written here.
    flush(line.size());
    return out;
}

}  // namespace velnor::diagnostics
