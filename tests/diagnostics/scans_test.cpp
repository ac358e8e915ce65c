#include "diagnostics/scans.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/account_home.hpp"
#include "support/temp.hpp"

namespace velnor::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const std::string kPac =
    "PAC configured. We do NOT evaluate PAC scripts, so we go DIRECT while the browser follows the script "
    "\u2014 expect \"browser works, app doesn't\"";
const std::string kSocks =
    "SOCKS only. We do NOT read SOCKS settings, so we go DIRECT while the browser uses the proxy "
    "\u2014 expect \"browser works, app doesn't\"";
const std::string kNote = "Note: a proxy env var (previous section) overrides all of this.\n";

std::string effect_line(const std::string& out) {
    auto at = out.find("Effect: ");
    if (at == std::string::npos) return "";
    return out.substr(at + 8, out.find('\n', at) - at - 8);
}

fs::path fake_scutil(const TempDir& dir, std::string_view body) {
    fs::path script = dir / "scutil";
    write_file(script, "#!/bin/sh\n" + std::string(body) + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

TEST(MaskProxyUserinfo, HidesOnlyUserAndPassword) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"http://alice:s3cret@proxy.corp.example:3128/path", "http://***@proxy.corp.example:3128/path"},
        {"socks5://u@p:1080", "socks5://***@p:1080"},
        {"http://a@b:c@host:8080", "http://***@host:8080"},
        {"http://proxy.corp.example:3128", "http://proxy.corp.example:3128"},
        {"http://proxy.corp.example/a@b", "http://proxy.corp.example/a@b"},
        {"alice:pw@proxy:3128", "alice:pw@proxy:3128"},
        {"localhost,127.0.0.1,.corp.example", "localhost,127.0.0.1,.corp.example"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(mask_proxy_userinfo(c.in), c.out);
    }
}

TEST(OsProxySection, SortsSettingsAndStatesTheEffect) {
    std::string out;
    describe_os_proxy(out, testing::fixture("diagnostics/scutil/https.txt"));
    EXPECT_EQ(out,
              "Honoured by this app:\n"
              "  HTTPEnable: 1\n"
              "  HTTPPort: 3128\n"
              "  HTTPProxy: proxy.corp.example\n"
              "  HTTPSEnable: 1\n"
              "  HTTPSPort: 3129\n"
              "  HTTPSProxy: proxy.corp.example\n"
              "Present but NOT honoured by this app:\n"
              "  SOCKSEnable: 0\n"
              "  ExceptionsList: *.local, 169.254/16\n"
              "Effect: we send HTTPS through proxy.corp.example:3129\n" +
                  kNote);

    out.clear();
    describe_os_proxy(out, testing::fixture("diagnostics/scutil/none.txt"));
    EXPECT_EQ(out,
              "Honoured by this app:\n"
              "  (none reported)\n"
              "Present but NOT honoured by this app:\n"
              "  ExceptionsList: *.local\n"
              "Effect: no HTTPS proxy configured \u2014 we go direct\n" +
                  kNote);
}

TEST(OsProxySection, EffectFollowsTheFirstEnabledSetting) {
    struct Case {
        std::string_view fixture;
        std::string effect;
    };
    const Case cases[] = {
        {"https-incomplete.txt", "HTTPS proxy enabled but host/port incomplete \u2014 we go direct"},
        {"pac.txt", kPac},
        {"socks.txt", kSocks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::string out;
        describe_os_proxy(out, testing::fixture(fs::path("diagnostics/scutil") / c.fixture));
        EXPECT_EQ(effect_line(out), c.effect);
    }
    std::string out;
    describe_os_proxy(out, "");
    EXPECT_EQ(effect_line(out), "no HTTPS proxy configured \u2014 we go direct");
}

TEST(OsProxySection, ReportsAProgramThatIsMissingOrFails) {
    TempDir dir;
    std::string out;
    os_proxy_section(out, dir / "absent" / "scutil");
    EXPECT_EQ(out, "(scutil failed: No such file or directory (os error 2))\n");

    out.clear();
    os_proxy_section(out, fake_scutil(dir, "echo 'HTTPSEnable : 1'; exit 3"));
    EXPECT_EQ(out, "(scutil exited exit status: 3)\n");

    out.clear();
    os_proxy_section(out, fake_scutil(dir, "kill -9 $$"));
    EXPECT_EQ(out, "(scutil exited signal: 9)\n");
}

TEST(OsProxySection, ReadsWhatTheProgramPrints) {
    TempDir dir;
    fs::path fixture = fs::path(VELNOR_FIXTURES) / "diagnostics/scutil/pac.txt";
    fs::path script = fake_scutil(dir, "[ \"$1\" = --proxy ] || exit 9\ncat '" + fixture.native() + "'");
    std::string out;
    os_proxy_section(out, script);
    std::string expected;
    describe_os_proxy(expected, testing::fixture("diagnostics/scutil/pac.txt"));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(effect_line(out), kPac);
}

TEST(HostsSection, ListsPinnedVendorHostsOutsideComments) {
    TempDir dir;
    write_file(dir / "hosts",
               "127.0.0.1 localhost\n"
               "# 10.0.0.1 api.anthropic.com\n"
               "\n"
               "  10.0.0.2   API.OpenAI.com  \r\n"
               "10.0.0.3 gw.zarmel.example\n"
               "10.0.0.4 anthropic.co\n"
               "10.0.0.5 api.anthropic.com # pinned\n");
    std::string out;
    hosts_section(out, dir / "hosts");
    EXPECT_EQ(out, "Path: " + (dir / "hosts").native() +
                       "\n"
                       "Matches:\n"
                       "  line 4: 10.0.0.2   API.OpenAI.com\n"
                       "  line 5: 10.0.0.3 gw.zarmel.example\n"
                       "  line 7: 10.0.0.5 api.anthropic.com # pinned\n");

    write_file(dir / "hosts", "127.0.0.1 localhost\n");
    out.clear();
    hosts_section(out, dir / "hosts");
    EXPECT_EQ(out, "Path: " + (dir / "hosts").native() + "\nNo matches.\n");

    write_file(dir / "hosts", "10.0.0.1 api.openai.com \xFF\n");
    out.clear();
    hosts_section(out, dir / "hosts");
    EXPECT_EQ(out, "Path: " + (dir / "hosts").native() + "\n(unreadable: stream did not contain valid UTF-8)\n");

    out.clear();
    hosts_section(out, dir / "missing");
    EXPECT_EQ(out, "Path: " + (dir / "missing").native() + "\n(unreadable: No such file or directory (os error 2))\n");
}

TEST(RedactRcLine, MasksOnlyLongKeyLikeWords) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"export OPENAI_API_KEY=\"Ab3dEf6hIj9lMn2pQr5tUv8xYz1bCd4fGh7jKl0n\"",
         "export OPENAI_API_KEY=\"Ab3dEf\u2026Kl0n\""},
        {"export OPENAI_API_KEY='abcdefghijklmnopqrstuvwxyzabcdefghijklmn'",
         "export OPENAI_API_KEY='abcdefghijklmnopqrstuvwxyzabcdefghijklmn'"},
        {"export ANTHROPIC_AUTH_TOKEN=sk-ant-api-key-without-digits-here",
         "export ANTHROPIC_AUTH_TOKEN=sk-ant\u2026here"},
        {"X=SK_live_abcdefghijklmnopq", "X=SK_liv\u2026nopq"},
        {"SLACK=xoxp-abcdefghijklmnopq", "SLACK=xoxp-a\u2026nopq"},
        {"X=a1b2c3d4e5f6g7h8i9j", "X=a1b2c3d4e5f6g7h8i9j"},
        {"X=sk-abcdefghijklmnop", "X=sk-abcdefghijklmnop"},
        {"source /home/someone/projects/velnor2/claude-env.sh", "source /home/\u2026v.sh"},
        {"  alias claude='claude --model x'  ", "  alias claude='claude --model x'  "},
        {"A=\"\"", "A=\"\""},
        {"", ""},
        {"\tK\u00a0=\u00a0Ab3dEf6hIj9lMn2pQr5tUv8x\t", "\tK\u00a0=\u00a0Ab3dEf\u2026Uv8x\t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(redact_rc_line(c.in), c.out);
    }
}

TEST(ShellRcSection, ListsMentionsFileByFileFromTheOsHome) {
    TempDir home, rc;
    testing::ScopedEnv home_env("HOME", home.path().native());
    testing::ScopedEnv rc_env("VELNOR_RC_HOME", rc.path().native());
    testing::ScopedEnv test_home("VELNOR_TEST_HOME", rc.path().native());
    write_file(rc / ".zshrc", "export OPENAI_API_KEY=x\n");  // never read
    write_file(home / ".zshrc",
               "# my claude setup\n"
               "export PATH=$HOME/bin:$PATH\n"
               "# openai key below\r\n"
               "export OPENAI_API_KEY=\"Ab3dEf6hIj9lMn2pQr5tUv8xYz1bCd4fGh7jKl0n\"\n"
               "  alias cl='claude --continue'  \n"
               "alias cx=codex\n"
               "  # codex in a comment\n"
               "source ~/.qoru/env\n");
    write_file(home / ".bashrc", "export PATH=/usr/bin\n");
    fs::create_directory(home / ".profile");
    write_file(home / ".config/fish/config.fish", "set -x ZARMEL_HOME ~/z\n");
    write_file(home / ".bash_profile", "claude \xFF\n");

    std::string out;
    shell_rc_section(out);
    std::string h = home.path().native();
    EXPECT_EQ(out, h + "/.zshrc:\n"
                       "  line 3: # openai key below\n"
                       "  line 4: export OPENAI_API_KEY=\"Ab3dEf\u2026Kl0n\"\n"
                       "  line 5:   alias cl='claude --continue'  \n"
                       "  line 6: alias cx=codex\n"
                       "  line 8: source ~/.qoru/env\n" +
                       h + "/.zprofile: (not present)\n" +
                       h + "/.bashrc: (no matches)\n" +
                       h + "/.bash_profile: (unreadable: stream did not contain valid UTF-8)\n" +
                       h + "/.profile: (unreadable: Is a directory (os error 21))\n" +
                       h + "/.config/fish/config.fish:\n"
                       "  line 1: set -x ZARMEL_HOME ~/z\n");
}

TEST(ShellRcSection, NoHomeDirectory) {
    testing::ScopedEnv home_env("HOME", std::nullopt);
    testing::NoAccountHome no_account;
    std::string out;
    shell_rc_section(out);
    EXPECT_EQ(out, "(no home dir)\n");
}

}  // namespace
}  // namespace velnor::diagnostics
