#include "diagnostics/report.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <list>
#include <utility>
#include <vector>

#include "support/account_home.hpp"
#include "support/temp.hpp"

namespace velnor::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

const std::vector<std::string> kHeadings = {
    "Velnor app state",
    "Process env (note: a hard `export` here wins over settings.json env)",
    "Proxy env (overrides the OS proxy settings; expected all-unset for a GUI launch)",
    "OS proxy settings (what the rest of the machine uses)",
    "~/.claude/settings.json",
    "~/.claude.json (HOME-level, separate from settings.json)",
    "~/.codex/config.toml",
    "~/.codex/auth.json",
    "Hosts file scan for Anthropic / OpenAI / zarmel pinning",
    "Shell rc / profile scan for ANTHROPIC / OPENAI / claude / codex references",
    "Binary lookup (PATH + common install dirs)",
    "Competing tool footprints",
};

const char* const kReportVars[] = {
    "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENAI_BASE_URL",
    "CLAUDE_HOME", "CODEX_HOME", "VELNOR_TEST_HOME", "VELNOR_CC_SWITCH_HOME", "VELNOR_RC_HOME", "VELNOR_REMOTE_URL",
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

// Every variable the report shows starts unset; a test sets what it needs.
struct CleanEnv {
    std::list<ScopedEnv> vars;
    CleanEnv() {
        for (const char* name : kReportVars) vars.emplace_back(name, std::nullopt);
    }
    void set(const char* name, std::string value) { vars.emplace_back(name, std::move(value)); }
};

struct Section {
    std::string heading, body;
};

// The report after its header, cut at its headings; every section must end with an empty line.
std::vector<Section> sections(const std::string& report) {
    std::vector<Section> out;
    std::size_t at = report.find("\n\n=== ");
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return out;
    std::string_view rest = std::string_view(report).substr(at + 2);
    while (!rest.empty()) {
        EXPECT_TRUE(rest.starts_with("=== ")) << rest;
        std::size_t end_of_heading = rest.find(" ===\n");
        if (!rest.starts_with("=== ") || end_of_heading == std::string_view::npos) break;
        Section s{std::string(rest.substr(4, end_of_heading - 4)), {}};
        rest.remove_prefix(end_of_heading + 5);
        std::size_t end = rest.find("\n\n=== ");
        std::size_t body_end = end == std::string_view::npos ? rest.size() - 1 : end + 1;
        s.body = std::string(rest.substr(0, body_end));
        EXPECT_TRUE(rest.substr(body_end).starts_with("\n")) << s.heading;
        rest.remove_prefix(std::min(rest.size(), body_end + 1));
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<std::string> headings(const std::vector<Section>& all) {
    std::vector<std::string> out;
    for (const Section& s : all) out.push_back(s.heading);
    return out;
}

std::string body(const std::vector<Section>& all, std::string_view heading) {
    for (const Section& s : all)
        if (s.heading == heading) return s.body;
    ADD_FAILURE() << "no section " << heading;
    return "";
}

std::string size_of(const fs::path& p) { return std::to_string(fs::file_size(p)); }

TEST(DiagnosticsReport, FullHomeShowsEverythingWithSecretsMasked) {
    TempDir tmp;
    fs::copy(fs::path(VELNOR_FIXTURES) / "diagnostics/full", tmp.path(), fs::copy_options::recursive);
    const fs::path home = tmp / "home";
    const std::string h = home.native();
    CleanEnv env;
    ScopedEnv home_env("HOME", h);
    ScopedEnv data_env("VELNOR_DATA_DIR", (tmp / "data").native());
    env.set("ANTHROPIC_AUTH_TOKEN", "sk-fixture-process-token-0123456789abcdef");
    env.set("OPENAI_API_KEY", "short-key");
    env.set("OPENAI_BASE_URL", "https://gw.kestrune.example/v1");
    env.set("VELNOR_REMOTE_URL", "");
    env.set("HTTPS_PROXY", "http://alice:fixture-proxy-password@proxy.corp.example:3128");
    env.set("no_proxy", "localhost");

    auto report = collect({tmp / "absent-scutil", tmp / "hosts"});
    ASSERT_TRUE(report);
    const std::string& text = *report;

    EXPECT_TRUE(text.starts_with("Velnor Switch diagnostic dump\nGenerated: ")) << text;
    struct utsname machine {};
    ASSERT_EQ(::uname(&machine), 0);
    EXPECT_NE(text.find("+00:00\nApp version: 2.0.3\nPlatform: linux (unix) \u2014 arch " +
                        std::string(machine.machine) + "\n\n"),
              std::string::npos)
        << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with("\n\n"));
    auto all = sections(text);
    EXPECT_EQ(headings(all), kHeadings);

    EXPECT_EQ(body(all, kHeadings[0]),
              "schema_version: 2\n"
              "Claude active: true\n"
              "Claude base_url (state): https://gw.kestrune.example\n"
              "Claude active_since: 2026-03-04T05:06:07.250+00:00\n"
              "Claude original.file_existed: true\n"
              "Claude original.env_existed: true\n"
              "Claude original.anthropic_base_url: https://api.anthropic.com\n"
              "Claude original.anthropic_auth_token: sk-fix\u20262e8b\n"
              "Codex active: true\n"
              "Codex base_url (state): https://gw.kestrune.example\n"
              "Drift auto-recovered: codex, claude \u2014 this tool WAS on and was reset at boot; the user is being "
              "shown the \"toggle ON to re-enable\" banner\n"
              "Claude write target: " + h + "/.claude/settings.json\n"
              "Codex write target dir: " + h + "/.codex\n"
              "API key stored (claude): NO \u2014 switching claude on returns `no_claude_key` before touching any file\n"
              "API key stored (codex): yes\n"
              "Effective base_url: http://gw.kestrune.example (from remote-config cache)\n"
              "  ^ WARNING: not one of our domains \u2014 run the in-app repair, which clears this cache\n");
    EXPECT_EQ(body(all, kHeadings[1]),
              "ANTHROPIC_BASE_URL: (unset)\n"
              "ANTHROPIC_AUTH_TOKEN: sk-fix\u2026cdef\n"
              "ANTHROPIC_API_KEY: (unset)\n"
              "OPENAI_API_KEY: ***\n"
              "OPENAI_BASE_URL: https://gw.kestrune.example/v1\n"
              "CLAUDE_HOME: (unset)\n"
              "CODEX_HOME: (unset)\n"
              "VELNOR_TEST_HOME: (unset)\n"
              "VELNOR_CC_SWITCH_HOME: (unset)\n"
              "VELNOR_RC_HOME: (unset)\n"
              "VELNOR_REMOTE_URL: \n");
    EXPECT_EQ(body(all, kHeadings[2]),
              "HTTPS_PROXY: http://***@proxy.corp.example:3128\n"
              "no_proxy: localhost\n");
    EXPECT_EQ(body(all, kHeadings[3]), "(scutil failed: No such file or directory (os error 2))\n");
    EXPECT_EQ(body(all, kHeadings[4]),
              "Path: " + h + "/.claude/settings.json\n"
              "Exists: yes (" + size_of(home / ".claude/settings.json") + " bytes)\n"
              "Top-level keys (3): env, apiKeyHelper, model\n"
              "  env: (object, 3 keys)\n"
              "    ANTHROPIC_BASE_URL: https://gw.kestrune.example\n"
              "    ANTHROPIC_AUTH_TOKEN: sk-fix\u20267e1b\n"
              "    DISABLE_TELEMETRY: (1)\n"
              "  apiKey: (not present)\n"
              "  apiKeyHelper: /usr/l\u2026lper\n");
    EXPECT_EQ(body(all, kHeadings[5]),
              "Path: " + h + "/.claude.json\n"
              "Exists: yes (" + size_of(home / ".claude.json") + " bytes)\n"
              "Top-level keys (3): numStartups, primaryApiKey, oauthAccount\n"
              "  primaryApiKey: sk-fix\u20260f2c\n"
              "  apiKeyHelper: (not present)\n"
              "  oauthAccount: present (email: a\u2026@example.org)\n"
              "  customApiKeyResponses: (not present)\n");
    EXPECT_EQ(body(all, kHeadings[6]),
              "Path: " + h + "/.codex/config.toml\n"
              "Exists: yes (" + size_of(home / ".codex/config.toml") + " bytes)\n"
              "  model = \"gpt-5\"\n"
              "  model_provider = \"gateway\"\n"
              "  openai_base_url = \"http://127.0.0.1:18737/v1\" # velnor-managed\n"
              "  [model_providers.gateway]\n"
              "  base_url = \"http://127.0.0.1:18737/v1\"\n");
    EXPECT_EQ(body(all, kHeadings[7]),
              "Path: " + h + "/.codex/auth.json\n"
              "Exists: yes (" + size_of(home / ".codex/auth.json") + " bytes)\n"
              "Top-level keys (3): OPENAI_API_KEY, tokens, last_refresh\n"
              "  OPENAI_API_KEY: sk-fix\u20263a7f\n"
              "  tokens: (object, 2 keys)\n"
              "  ZARMEL_OAI_KEY: (not present)\n");
    EXPECT_EQ(body(all, kHeadings[8]),
              "Path: " + (tmp / "hosts").native() + "\nMatches:\n  line 3: 10.0.0.1 api.anthropic.com\n");
    EXPECT_EQ(body(all, kHeadings[9]),
              h + "/.zshrc:\n"
              "  line 2: export OPENAI_API_KEY=\"sk-fix\u20268c9d\"\n"
              "  line 4: alias cc='claude --continue'\n" +
              h + "/.zprofile: (not present)\n" + h + "/.bashrc: (not present)\n" + h +
              "/.bash_profile: (not present)\n" + h + "/.profile: (not present)\n" + h +
              "/.config/fish/config.fish:\n"
              "  line 1: set -x ANTHROPIC_MODEL opus\n");
    EXPECT_TRUE(body(all, kHeadings[10]).ends_with(
        "(a \"not found\" here is weak evidence \u2014 the config files above are the reliable signal for whether a "
        "tool is installed)\n"));
    EXPECT_EQ(body(all, kHeadings[11]),
              "cc-switch settings: present (" + h + "/.cc-switch/settings.json)\n"
              "cc-switch db: absent (" + h + "/.cc-switch/cc-switch.db)\n"
              "claude settings.zarmel.json: absent (" + h + "/.claude/settings.zarmel.json)\n"
              "claude home-level .claude.json: present (" + h + "/.claude.json)\n"
              "qoru-*.settings.json matches in ~/.claude/:\n"
              "  qoru-work.settings.json\n");

    for (std::string_view secret :
         {"sk-fixture-settings-token-4f9a2c7e1b", "sk-fixture-primary-key-8d3e5a0f2c", "sk-fixture-auth-key-6b1d9e3a7f",
          "sk-fixture-shell-key-0a1b2c3d4e5f6a7b8c9d", "sk-fixture-original-token-5c2e8b",
          "sk-fixture-stored-codex-key-1234", "sk-fixture-process-token-0123456789abcdef", "short-key",
          "fixture-proxy-password", "fixture-id-token", "fixture-access-token", "lovelace"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST(DiagnosticsReport, EmptyHomeStillHasEveryHeading) {
    TempDir home, data;
    CleanEnv env;
    ScopedEnv home_env("HOME", home.path().native());
    ScopedEnv data_env("VELNOR_DATA_DIR", data.path().native());
    ScopedEnv path_env("PATH", (home / "bin").native());
    const std::string h = home.path().native();

    auto report = collect({home / "no-scutil", home / "no-hosts"});
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ends_with("\n\n"));
    auto all = sections(*report);
    EXPECT_EQ(headings(all), kHeadings);
    EXPECT_EQ(body(all, kHeadings[0]),
              "schema_version: 2\n"
              "Claude active: false\n"
              "Codex active: false\n"
              "Drift auto-recovered: (none)\n"
              "Claude write target: " + h + "/.claude/settings.json\n"
              "Codex write target dir: " + h + "/.codex\n"
              "API key stored (claude): NO \u2014 switching claude on returns `no_claude_key` before touching any file\n"
              "API key stored (codex): NO \u2014 switching codex on returns `no_codex_key` before touching any file\n"
              "Effective base_url: https://api.kestrune.example (from baked fallback)\n");
    EXPECT_EQ(body(all, kHeadings[2]), "None set.\n");
    EXPECT_EQ(body(all, kHeadings[4]), "Path: " + h + "/.claude/settings.json\nExists: no\n");
    EXPECT_EQ(body(all, kHeadings[5]), "Path: " + h + "/.claude.json\nExists: no\n");
    EXPECT_EQ(body(all, kHeadings[6]), "Path: " + h + "/.codex/config.toml\nExists: no\n");
    EXPECT_EQ(body(all, kHeadings[7]), "Path: " + h + "/.codex/auth.json\nExists: no\n");
    EXPECT_EQ(body(all, kHeadings[8]),
              "Path: " + h + "/no-hosts\n(unreadable: No such file or directory (os error 2))\n");
    EXPECT_EQ(body(all, kHeadings[11]),
              "cc-switch settings: absent (" + h + "/.cc-switch/settings.json)\n"
              "cc-switch db: absent (" + h + "/.cc-switch/cc-switch.db)\n"
              "claude settings.zarmel.json: absent (" + h + "/.claude/settings.zarmel.json)\n"
              "claude home-level .claude.json: absent (" + h + "/.claude.json)\n");
}

TEST(DiagnosticsReport, BrokenFilesBecomeLines) {
    TempDir home, data;
    CleanEnv env;
    ScopedEnv home_env("HOME", home.path().native());
    ScopedEnv data_env("VELNOR_DATA_DIR", data.path().native());
    testing::write_file(data / "state.json", R"({"schema_version":9})");
    testing::write_file(data / "client-config.cache.json", "{");
    fs::create_directories(data / "secret-claude");
    testing::write_file(home / ".claude/settings.json", "[1]");
    testing::write_file(home / ".claude.json", "{\"a\":");
    testing::write_file(home / ".codex/config.toml", "model = \"\xFF\"\n");
    fs::create_directories(home / ".codex/auth.json");
    fs::create_directories(home / ".claude/qoru-x.txt");
    const std::string h = home.path().native();

    auto report = collect({home / "no-scutil", home / "no-hosts"});
    ASSERT_TRUE(report);
    auto all = sections(*report);
    EXPECT_EQ(headings(all), kHeadings);
    std::string state = body(all, kHeadings[0]);
    EXPECT_TRUE(state.starts_with("(failed to load state.json: invalid JSON in " + (data / "state.json").native() +
                                  ": unsupported state.json schema_version=9)\nClaude write target: "))
        << state;
    EXPECT_NE(state.find("API key stored (claude): (unreadable: io error on " + (data / "secret-claude").native()),
              std::string::npos)
        << state;
    EXPECT_TRUE(state.ends_with("Effective base_url: https://api.kestrune.example (from baked fallback)\n")) << state;
    EXPECT_EQ(body(all, kHeadings[4]), "Path: " + h + "/.claude/settings.json\nExists: yes (3 bytes)\n(root is not an object)\n");
    EXPECT_TRUE(body(all, kHeadings[5]).starts_with("Path: " + h + "/.claude.json\nExists: yes (5 bytes)\n(invalid JSON in " +
                                                    h + "/.claude.json: "));
    EXPECT_EQ(body(all, kHeadings[6]),
              "Path: " + h + "/.codex/config.toml\nExists: unreadable (stream did not contain valid UTF-8)\n");
    EXPECT_EQ(body(all, kHeadings[7]), "Path: " + h + "/.codex/auth.json\nExists: unreadable (Is a directory (os error 21))\n");
    EXPECT_TRUE(body(all, kHeadings[11]).ends_with("qoru-*.settings.json: 0 matches in ~/.claude/\n"));
}

TEST(DiagnosticsReport, WithoutAnyHomeTheCodexSectionsBecomeOne) {
    TempDir data;
    CleanEnv env;
    ScopedEnv home_env("HOME", std::nullopt);
    ScopedEnv data_env("VELNOR_DATA_DIR", data.path().native());
    testing::NoAccountHome no_account;

    auto report = collect();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ends_with("\n\n"));
    auto all = sections(*report);
    std::vector<std::string> expected = kHeadings;
    expected[6] = "~/.codex/";
    expected.erase(expected.begin() + 7);
    EXPECT_EQ(headings(all), expected);
    EXPECT_EQ(body(all, "~/.codex/"), "(resolve error: could not locate home directory)\n");
    EXPECT_EQ(body(all, kHeadings[4]), "(resolve error: could not locate home directory)\n");
    EXPECT_EQ(body(all, kHeadings[5]), "(no home dir)\n");
    EXPECT_EQ(body(all, kHeadings[9]), "(no home dir)\n");
    EXPECT_EQ(body(all, kHeadings[11]), "(no home dir)\n");
    std::string state = body(all, kHeadings[0]);
    EXPECT_NE(state.find("Claude write target: (resolve error: could not locate home directory)\n"
                         "Codex write target dir: (resolve error: could not locate home directory)\n"),
              std::string::npos)
        << state;
    if (!fs::exists("/usr/sbin/scutil")) {
        EXPECT_EQ(body(all, kHeadings[3]), "(scutil failed: No such file or directory (os error 2))\n");
    }
    EXPECT_TRUE(body(all, kHeadings[8]).starts_with("Path: /etc/hosts\n"));
}

}  // namespace
}  // namespace velnor::diagnostics
