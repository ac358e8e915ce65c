/*
 * Gathers installation, environment and file facts into one string for a support report. collect()
 * creates the string and runs the sections in order; the helpers append lines to it and turn
 * lookup failures into text, so one broken part leaves the rest readable. Paths are resolved again
 * wherever they are needed, so the helpers share nothing but the output string. Two sections have
 * wording that points back to earlier ones, which makes the section order part of the text.
 */
#include "diagnostics/report.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "binpath.hpp"
#include "build_config.hpp"
#include "claude/paths.hpp"
#include "codex/atomic.hpp"
#include "codex/paths.hpp"
#include "diagnostics/mask.hpp"
#include "diagnostics/scans.hpp"
#include "error.hpp"
#include "remote.hpp"
#include "secrets.hpp"
#include "state.hpp"
#include "util/os.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velnor::diagnostics {
namespace {

namespace fs = std::filesystem;

#if defined(__APPLE__)
constexpr std::string_view kOs = "macos";
#elif defined(__linux__)
constexpr std::string_view kOs = "linux";
#else
constexpr std::string_view kOs = "unknown";
#endif
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// process_env_section masks by the ending of these names, TOKEN or API_KEY, and prints other
// values as they are. A variable that holds a secret under a different ending needs that test
// extended before it joins this list.
constexpr const char* kProcessVars[] = {
    "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN",  "ANTHROPIC_API_KEY", "OPENAI_API_KEY",
    "OPENAI_BASE_URL",    "CLAUDE_HOME",           "CODEX_HOME",        "VELNOR_TEST_HOME",
    "VELNOR_CC_SWITCH_HOME", "VELNOR_RC_HOME", "VELNOR_REMOTE_URL"};
// Programs differ in which spelling they read, and on Unix the two are separate variables, so both
// are reported.
constexpr const char* kProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                      "http_proxy", "https_proxy", "all_proxy", "no_proxy"};
// json_file_lines gets one of these three lists per file: this one goes with settings.json, the
// next with the home-level .claude.json and the last with auth.json.
constexpr std::string_view kSettingsMembers[] = {"env", "apiKey", "apiKeyHelper"};
constexpr std::string_view kClaudeJsonMembers[] = {"primaryApiKey", "apiKeyHelper", "oauthAccount",
                                                   "customApiKeyResponses"};
constexpr std::string_view kAuthMembers[] = {"OPENAI_API_KEY", "tokens", "ZARMEL_OAI_KEY"};
// Matched against the start of a trimmed line. The space in "model " keeps out longer keys such as
// model_verbosity, and "[" lets table headers through, so a printed base_url can be placed in its
// table.
constexpr std::string_view kTomlPrefixes[] = {"model_provider", "openai_base_url", "base_url", "model ", "["};
constexpr const char* kPrograms[] = {"claude", "codex", "zarmel", "vembrax", "tolvinder", "qoru"};

// The report alone writes UTC as a numeric offset.
std::string report_time(util::time::Timestamp t) {
    std::string text = util::time::to_rfc3339(t);
    // A time ending in 12:30:00Z comes out as 12:30:00+00:00; text that does not end in Z passes
    // unchanged.
    if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

std::string yes_no(bool value) { return value ? "true" : "false"; }

void heading(std::string& out, std::string_view text) { out += "=== " + std::string(text) + " ===\n"; }

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

void state_lines(std::string& out, const state::AppState& s) {
    out += "schema_version: " + std::to_string(s.schema_version) + "\n";
    out += "Claude active: " + yes_no(s.claude.active) + "\n";
    // Unset optional fields produce no line, so a missing line means the state holds no value, not
    // that reading it failed.
    if (s.claude.base_url) out += "Claude base_url (state): " + *s.claude.base_url + "\n";
    if (s.claude.active_since) out += "Claude active_since: " + report_time(*s.claude.active_since) + "\n";
    if (const auto& o = s.claude.original) {
        out += "Claude original.file_existed: " + yes_no(o->file_existed) + "\n";
        out += "Claude original.env_existed: " + yes_no(o->env_existed) + "\n";
        if (o->anthropic_base_url) out += "Claude original.anthropic_base_url: " + *o->anthropic_base_url + "\n";
        if (o->anthropic_auth_token)
            out += "Claude original.anthropic_auth_token: " + mask_secret(*o->anthropic_auth_token) + "\n";
    }
    out += "Codex active: " + yes_no(s.codex.active) + "\n";
    if (s.codex.base_url) out += "Codex base_url (state): " + *s.codex.base_url + "\n";
    if (s.drift_recovered_tools.empty()) {
        out += "Drift auto-recovered: (none)\n";
    } else {
        out += "Drift auto-recovered: " + joined(s.drift_recovered_tools) +
               " \u2014 this tool WAS on and was reset at boot; the user is being shown the \"toggle ON to "
               "re-enable\" banner\n";
    }
}

// Tells whether a key is stored without writing the key itself. There are three outcomes: an
// error, a stored key, and an empty optional for no key. A failed path lookup is folded into the
// first, so it reads as "unreadable" and not as "NO".
void key_line(std::string& out, secrets::Vendor vendor) {
    std::string name(secrets::vendor_text(vendor));
    auto paths = state::AppPaths::resolve();
    auto key = paths ? secrets::get_at(paths->data_dir, vendor)
                     : std::expected<std::optional<std::string>, error::Error>(std::unexpected(paths.error()));
    if (!key) {
        out += "API key stored (" + name + "): (unreadable: " + key.error().display() + ")\n";
    } else if (*key) {
        out += "API key stored (" + name + "): yes\n";
    } else {
        out += "API key stored (" + name + "): NO \u2014 switching " + name + " on returns `no_" + name +
               "_key` before touching any file\n";
    }
}

void effective_lines(std::string& out) {
    std::optional<remote::CachedClientConfig> cached;
    // A path or read failure leaves `cached` empty, just like having no cache file. The label
    // below depends on `cached` alone, so it then says "baked fallback".
    if (auto paths = state::AppPaths::resolve()) {
        auto read = codex::atomic::read_json_if_exists<remote::CachedClientConfig>(remote::cache_path(paths->data_dir));
        if (read && *read) cached = std::move(**read);
    }
    remote::EffectiveConfig effective = remote::effective(cached);
    out += "Effective base_url: " + effective.base_url + " (from " +
           (cached ? "remote-config cache" : "baked fallback") + ")\n";
    if (!remote::base_url_is_trusted(effective.base_url))
        out += "  ^ WARNING: not one of our domains \u2014 run the in-app repair, which clears this cache\n";
}

// The groups are independent: a failure prints its own line and the next group still runs, so a
// damaged state.json does not hide where the tools' files are.
void app_state_section(std::string& out) {
    auto paths = state::AppPaths::resolve();
    auto loaded = paths ? state::AppState::load(paths->state_file())
                        : std::expected<state::AppState, error::Error>(std::unexpected(paths.error()));
    if (loaded) {
        state_lines(out, *loaded);
    } else {
        out += "(failed to load state.json: " + loaded.error().display() + ")\n";
    }
    if (auto claude = claude::paths::ClaudePaths::resolve()) {
        out += "Claude write target: " + error::path_text(claude->settings_json()) + "\n";
    } else {
        out += "Claude write target: (resolve error: " + claude.error().display() + ")\n";
    }
    // The variable `codex` does not hide the namespace in its own initializer, because a name
    // before `::` is looked up among namespaces and types, not variables.
    if (auto codex = codex::paths::CodexPaths::resolve()) {
        out += "Codex write target dir: " + error::path_text(codex->home) + "\n";
    } else {
        out += "Codex write target dir: (resolve error: " + codex.error().display() + ")\n";
    }
    key_line(out, secrets::Vendor::Claude);
    key_line(out, secrets::Vendor::Codex);
    effective_lines(out);
}

void process_env_section(std::string& out) {
    for (const char* name : kProcessVars) {
        std::string n(name);
        auto value = util::os::env_text(name);
        bool secret = n.ends_with("TOKEN") || n.ends_with("API_KEY");
        out += n + ": " + (!value ? "(unset)" : secret ? mask_secret(*value) : *value) + "\n";
    }
}

void proxy_env_section(std::string& out) {
    bool any = false;
    for (const char* name : kProxyVars) {
        if (auto value = util::os::env_text(name)) {
            // Proxy addresses can carry a user name and password, so the value goes through the
            // userinfo mask before it is printed.
            out += std::string(name) + ": " + mask_proxy_userinfo(*value) + "\n";
            any = true;
        }
    }
    if (!any) out += "None set.\n";
}

void json_file_lines(std::string& out, const fs::path& path, std::span<const std::string_view> members) {
    out += "Path: " + error::path_text(path) + "\n";
    // Two layers answer two questions: the outer result says whether the read worked, the inner
    // optional whether the file was there. An absent file is thus "no", while a failed read is
    // "unreadable".
    auto bytes = codex::atomic::read_bytes_if_exists(path);
    if (!bytes) {
        out += "Exists: unreadable (" + bytes.error().source + ")\n";
    } else if (!*bytes) {
        out += "Exists: no\n";
    } else {
        out += "Exists: yes (" + std::to_string((*bytes)->size()) + " bytes)\n";
        summarize_json_keys(out, path, **bytes, members);
    }
}

void config_toml_lines(std::string& out, const fs::path& path) {
    out += "Path: " + error::path_text(path) + "\n";
    auto bytes = codex::atomic::read_bytes_if_exists(path);
    if (!bytes) {
        out += "Exists: unreadable (" + bytes.error().source + ")\n";
        return;
    }
    if (!*bytes) {
        out += "Exists: no\n";
        return;
    }
    // The size line waits until the bytes have passed this check, so whichever way the function
    // leaves, the file gets exactly one Exists line.
    if (!util::text::is_valid_utf8(**bytes)) {
        out += "Exists: unreadable (stream did not contain valid UTF-8)\n";
        return;
    }
    out += "Exists: yes (" + std::to_string((*bytes)->size()) + " bytes)\n";
    for (std::string_view raw : util::text::split_lines(**bytes)) {
        std::string_view line = util::text::trim(raw);
        // Lines that match no prefix are dropped, which keeps unrelated settings out of the
        // report. The line model = "x" matches the fourth prefix; model_verbosity = "low" matches
        // none.
        for (std::string_view prefix : kTomlPrefixes) {
            if (line.starts_with(prefix)) {
                out += "  " + std::string(line) + "\n";
                break;
            }
        }
    }
}

void binary_section(std::string& out) {
    for (const char* name : kPrograms) {
        auto found = binpath::find(name);
        out += std::string(name) + ": " + (found ? error::path_text(*found) : "(not found)") + "\n";
    }
    out += "(a \"not found\" here is weak evidence \u2014 the config files above are the reliable signal for "
           "whether a tool is installed)\n";
}

void footprints_section(std::string& out) {
    auto home = util::os::home_dir();
    if (!home) {
        out += "(no home dir)\n";
        return;
    }
    struct Footprint {
        const char* label;
        fs::path path;
    };
    const Footprint footprints[] = {
        {"cc-switch settings", *home / ".cc-switch" / "settings.json"},
        {"cc-switch db", *home / ".cc-switch" / "cc-switch.db"},
        {"claude settings.zarmel.json", *home / ".claude" / "settings.zarmel.json"},
        {"claude home-level .claude.json", *home / ".claude.json"},
    };
    for (const Footprint& f : footprints) {
        struct stat st {};
        // stat follows links and a failure of any kind counts as absent, so a dangling link, or a
        // parent directory that may not be searched, also shows "absent".
        bool present = ::stat(f.path.c_str(), &st) == 0;
        out += std::string(f.label) + ": " + (present ? "present" : "absent") + " (" + error::path_text(f.path) + ")\n";
    }

    std::error_code ec;
    fs::directory_iterator it(*home / ".claude", ec);
    // The error_code overload keeps a missing or unreadable ~/.claude from throwing. The section
    // then ends here without any qoru line, not even the one for 0 matches.
    if (ec) return;
    std::vector<std::string> matches;
    // increment(ec) reports a failed step through `ec` where ++ would throw, and names gathered up
    // to then are still listed. They appear in whatever order the directory yields them.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = util::text::lossy_utf8(it->path().filename().native());
        if (name.starts_with("qoru-") && name.ends_with(".settings.json")) matches.push_back(name);
    }
    if (matches.empty()) {
        out += "qoru-*.settings.json: 0 matches in ~/.claude/\n";
        return;
    }
    out += "qoru-*.settings.json matches in ~/.claude/:\n";
    for (const std::string& name : matches) out += "  " + name + "\n";
}

}  // namespace

std::expected<std::string, std::string> collect(const ReportSources& sources) {
    std::string out;
    out += "Velnor Switch diagnostic dump\n";
    out += "Generated: " + report_time(util::time::now()) + "\n";
    out += "App version: " + std::string(build_config::kVersion) + "\n";
    out += "Platform: " + std::string(kOs) + " (unix) \u2014 arch " + std::string(kArch) + "\n";
    out += "\n";

    // Runs the body at once, between a heading and a blank line, so bodies may capture locals such
    // as `codex` below by reference.
    auto section = [&](std::string_view title, auto&& body) {
        heading(out, title);
        body();
        out += "\n";
    };
    section("Velnor app state", [&] { app_state_section(out); });
    section("Process env (note: a hard `export` here wins over settings.json env)", [&] { process_env_section(out); });
    section("Proxy env (overrides the OS proxy settings; expected all-unset for a GUI launch)",
            [&] { proxy_env_section(out); });
    // Has to come straight after the proxy env section, because describe_os_proxy ends with a note
    // that speaks of the "previous section".
    section("OS proxy settings (what the rest of the machine uses)", [&] { os_proxy_section(out, sources.scutil); });
    section("~/.claude/settings.json", [&] {
        if (auto claude = claude::paths::ClaudePaths::resolve()) {
            json_file_lines(out, claude->settings_json(), kSettingsMembers);
        } else {
            out += "(resolve error: " + claude.error().display() + ")\n";
        }
    });
    section("~/.claude.json (HOME-level, separate from settings.json)", [&] {
        if (auto home = util::os::home_dir()) {
            json_file_lines(out, *home / ".claude.json", kClaudeJsonMembers);
        } else {
            out += "(no home dir)\n";
        }
    });
    // Resolved once for both files, so a failure yields a single ~/.codex/ section in place of the
    // two.
    if (auto codex = codex::paths::CodexPaths::resolve()) {
        section("~/.codex/config.toml", [&] { config_toml_lines(out, codex->config_toml()); });
        section("~/.codex/auth.json", [&] { json_file_lines(out, codex->auth_json(), kAuthMembers); });
    } else {
        section("~/.codex/", [&] { out += "(resolve error: " + codex.error().display() + ")\n"; });
    }
    section("Hosts file scan for Anthropic / OpenAI / zarmel pinning", [&] { hosts_section(out, sources.hosts); });
    section("Shell rc / profile scan for ANTHROPIC / OPENAI / claude / codex references",
            [&] { shell_rc_section(out); });
    // Stays below the config file sections, because its closing remark refers to "the config files
    // above".
    section("Binary lookup (PATH + common install dirs)", [&] { binary_section(out); });
    section("Competing tool footprints", [&] { footprints_section(out); });
    return out;
}

}  // namespace velnor::diagnostics
