#include "diagnostics/mask.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velnor::diagnostics {
namespace {

TEST(MaskSecret, ShowsEndsOfTwelveOrMoreCharacters) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"abcdefghijkl", "abcdef\u2026ijkl"},
        {"abcdefghijk", "***"},
        {"", "***"},
        {"sk-0123456789abcdefghijklmnopqrstuvwxyzABCD", "sk-012\u2026ABCD"},
        // Twelve two-byte characters: counted as characters, never split.
        {"\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00e4\u00f4\u00f6\u00fb\u00fc\u00e7",
         "\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u2026\u00f6\u00fb\u00fc\u00e7"},
        // Eleven of them are 22 bytes but still too short to show anything.
        {"\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00e4\u00f4\u00f6\u00fb\u00fc", "***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(mask_secret(c.in), c.out);
    }
}

TEST(SummarizeJsonKeys, DescribesMembersAndMasksByName) {
    struct Case {
        std::string_view json;
        std::vector<std::string_view> members;
        std::string_view out;
    };
    const Case cases[] = {
        {R"({"env":{"ANTHROPIC_AUTH_TOKEN":"tok-0123456789abcdef","ANTHROPIC_API_KEY":"key-0123456789abcdef",
            "ANTHROPIC_BASE_URL":"https://gw.kestrune.example","MY_TOKEN_NAME":"0123456789abcdef",
            "CLIENT_SECRET":"short","N":5,"L":[1,"x"]},"apiKey":"sk-ant-0123456789abcdef","apiKeyHelper":"/bin/helper-script"})",
         {"env", "apiKey", "apiKeyHelper"},
         "Top-level keys (3): env, apiKey, apiKeyHelper\n"
         "  env: (object, 7 keys)\n"
         "    ANTHROPIC_AUTH_TOKEN: tok-01\u2026cdef\n"
         "    ANTHROPIC_API_KEY: key-01\u2026cdef\n"
         "    ANTHROPIC_BASE_URL: https://gw.kestrune.example\n"
         "    MY_TOKEN_NAME: 0123456789abcdef\n"
         "    CLIENT_SECRET: ***\n"
         "    N: (5)\n"
         "    L: ([1,\"x\"])\n"
         "  apiKey: sk-ant\u2026cdef\n"
         "  apiKeyHelper: /bin/h\u2026ript\n"},
        {R"({"api_key":"visible-0123456789","accessToken":"0123456789abcdef","OPENAI_API_KEY":null,"tokens":{"a":1},
            "n":42,"t":true,"f":1.5,"arr":[],"env":"plain-0123456789"})",
         {"api_key", "accessToken", "OPENAI_API_KEY", "tokens", "n", "t", "f", "arr", "env", "missing"},
         "Top-level keys (9): api_key, accessToken, OPENAI_API_KEY, tokens, n, t, f, arr, env\n"
         "  api_key: visible-0123456789\n"
         "  accessToken: 012345\u2026cdef\n"
         "  OPENAI_API_KEY: (null)\n"
         "  tokens: (object, 1 keys)\n"
         "  n: (42)\n"
         "  t: (true)\n"
         "  f: (1.5)\n"
         "  arr: ([])\n"
         "  env: plain-0123456789\n"
         "  missing: (not present)\n"},
        {R"({"oauthAccount":{"emailAddress":"ada.lovelace@example.org"}})", {"oauthAccount"},
         "Top-level keys (1): oauthAccount\n  oauthAccount: present (email: a\u2026@example.org)\n"},
        {R"({"oauthAccount":{"emailAddress":"\u00e9mile@x.example"}})", {"oauthAccount"},
         "Top-level keys (1): oauthAccount\n  oauthAccount: present (email: \u00e9\u2026@x.example)\n"},
        {R"({"oauthAccount":{"emailAddress":"@x.example"}})", {"oauthAccount"},
         "Top-level keys (1): oauthAccount\n  oauthAccount: present (email: ***)\n"},
        {R"({"oauthAccount":{"emailAddress":"nobody"}})", {"oauthAccount"},
         "Top-level keys (1): oauthAccount\n  oauthAccount: present (email: ***)\n"},
        {R"({"oauthAccount":{"emailAddress":7}})", {"oauthAccount"},
         "Top-level keys (1): oauthAccount\n  oauthAccount: present (email: (no email field))\n"},
        {R"({"oauthAccount":{}})", {"oauthAccount"},
         "Top-level keys (1): oauthAccount\n  oauthAccount: present (email: (no email field))\n"},
        {"{}", {"env"}, "Top-level keys (0): \n  env: (not present)\n"},
        {"[]", {"env"}, "(root is not an object)\n"},
        {"\"x\"", {}, "(root is not an object)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::string out = "before\n";
        summarize_json_keys(out, "/h/settings.json", c.json, c.members);
        EXPECT_EQ(out, "before\n" + std::string(c.out));
    }
}

TEST(SummarizeJsonKeys, InvalidJsonGivesOneLineNamingThePlace) {
    for (std::string_view bytes : {"", "{\"a\":1} x", "{\"a\":\"\xFF\"}", "{\n  \"a\": \n}"}) {
        SCOPED_TRACE(bytes);
        std::string out;
        summarize_json_keys(out, "/h/.claude.json", bytes, std::vector<std::string_view>{"a"});
        EXPECT_TRUE(out.starts_with("(invalid JSON in /h/.claude.json: ")) << out;
        EXPECT_NE(out.find("line "), std::string::npos) << out;
        EXPECT_TRUE(out.ends_with(")\n")) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    }
}

}  // namespace
}  // namespace velnor::diagnostics
