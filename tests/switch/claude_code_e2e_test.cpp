// Switches a temp home's Claude Code onto a loopback fake gateway and asks the real Claude Code
// (the cached release of scripts/install-claude-code) for a reply; everything stays on loopback
// and in the temp tree.
#include <gtest/gtest.h>

#include "claude/paths.hpp"
#include "claude/settings_json.hpp"
#include "secrets.hpp"
#include "support/child.hpp"
#include "support/http_server.hpp"
#include "support/temp.hpp"
#include "switch/claude.hpp"
#include "util/os.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
namespace process = velnor::util::process;
using velnor::testing::HttpServer;
using velnor::testing::read_file;
using velnor::testing::ScopedEnv;
using velnor::testing::TempDir;
using velnor::testing::write_file;
using velnor::util::json::ordered_json;

namespace {

// The fake gateway streams this text and the test expects it on the client's stdout.
// `message_stream` pastes it unescaped into a JSON string, so it must hold no quote, backslash or
// control character.
constexpr const char* kReply = "hello from the fake gateway";

// `VELNOR_TOOL_CACHE` wins when set; otherwise the cache sits under the home directory. With
// neither variable set the path becomes relative, `.cache/velnor-tools/...`. The version is a
// string literal from the build, joined to `"claude-code-"` at compile time.
fs::path claude_program() {
    auto cache = velnor::util::os::env_text("VELNOR_TOOL_CACHE");
    fs::path base =
        cache ? fs::path(*cache)
              : fs::path(velnor::util::os::env_text("HOME").value_or("")) / ".cache" / "velnor-tools";
    return base / ("claude-code-" VELNOR_CLAUDE_CODE_VERSION) / "node_modules" / ".bin" / "claude";
}

// The Messages stream of one short text reply.
std::string message_stream() {
    // The blank line ends one server-sent event, so `data` has to stay on a single line.
    auto event = [](const char* name, const char* data) {
        return std::string("event: ") + name + "\ndata: " + data + "\n\n";
    };
    // The events follow the stream's order: message start, one content block opened, filled and
    // closed, then the stop reason and the end. The whole reply travels in a single delta at index
    // 0.
    return event("message_start",
                 R"({"type":"message_start","message":{"id":"msg_e2e","type":"message","role":"assistant",)"
                 R"("model":"claude-e2e","content":[],"stop_reason":null,"stop_sequence":null,)"
                 R"("usage":{"input_tokens":3,"output_tokens":1}}})") +
           event("content_block_start",
                 R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
           event("content_block_delta", (std::string(R"({"type":"content_block_delta","index":0,)") +
                                         R"("delta":{"type":"text_delta","text":")" + kReply + R"("}})")
                                            .c_str()) +
           event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
           event("message_delta",
                 R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                 R"("usage":{"output_tokens":6}})") +
           event("message_stop", R"({"type":"message_stop"})");
}

}  // namespace

// Follows the stored key through the whole switch: secret store, settings.json, the real client's
// request, and back to the user's own settings.
TEST(ClaudeCodeEndToEnd, TalksToTheGatewayWithTheStoredKeyAndSwitchesBack) {
    fs::path program = claude_program();
    ASSERT_TRUE(fs::exists(program)) << program << " is missing: run scripts/install-claude-code";

    TempDir home, data, work;
    // Both overrides must be in place before the first call into the store or the path lookup,
    // since `put` and `resolve` take no directory. The key put here is read back from `data`
    // below.
    ScopedEnv data_dir("VELNOR_DATA_DIR", data.path().string());
    ScopedEnv test_home("VELNOR_TEST_HOME", home.path().string());
    // The final comparison is byte for byte, so this layout counts as well as the values.
    const std::string original =
        "{\n  \"model\": \"opus\",\n  \"env\": {\n    \"DISABLE_AUTOUPDATER\": \"1\",\n"
        "    \"ANTHROPIC_MODEL\": \"claude-user-pick\"\n  }\n}\n";
    write_file(home / ".claude" / "settings.json", original);

    ASSERT_TRUE(velnor::secrets::put(velnor::secrets::Vendor::Claude, "sk-claude-e2e-7f3a"));
    auto key = velnor::secrets::get_at(data.path(), velnor::secrets::Vendor::Claude);
    // Two layers: the lookup succeeded, and it found a key. `**key` below unwraps both.
    ASSERT_TRUE(key && *key);

    // Only the exact target, query included, gets the stream. Other requests get a 404 but are
    // still recorded, so their authorization is checked too.
    HttpServer gateway([](const HttpServer::Request& request) {
        if (request.method == "POST" && request.target == "/v1/messages?beta=true")
            return HttpServer::Response{200, "text/event-stream", message_stream()};
        return HttpServer::Response{404, "application/json", R"({"type":"error"})"};
    });

    auto paths = velnor::claude::paths::ClaudePaths::resolve();
    ASSERT_TRUE(paths);
    auto on = velnor::switching::claude::switch_on(*paths, {**key, gateway.url()});
    ASSERT_TRUE(on) << on.error().display();
    ASSERT_TRUE(velnor::claude::settings_json::has_takeover(paths->settings_json()));

    fs::create_directories(work / "tmp");
    // Neither the arguments nor this environment name the gateway or the key. The client can learn
    // them only through the temp home that `switch_on` prepared.
    process::Command claude{program.string(),
                            {"-p", "say hi"},
                            std::map<std::string, std::string>{
                                {"PATH", "/usr/bin:/bin"},
                                {"HOME", home.path().string()},
                                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                {"CLAUDE_CODE_TMPDIR", (work / "tmp").string()},
                            },
                            process::Stdio::Null,
                            process::Stdio::Pipe,
                            process::Stdio::Pipe};
    claude.cwd = work.path();
    auto output = velnor::testing::run_to_end(claude);
    ASSERT_TRUE(output.status);
    EXPECT_EQ(output.status->code, 0) << output.err;
    // The print mode adds one newline after the reply.
    EXPECT_EQ(output.out, std::string(kReply) + "\n") << output.err;

    auto seen = gateway.requests();
    // Without this the loop below could pass by checking nothing.
    ASSERT_FALSE(seen.empty());
    bool asked = false;
    for (const HttpServer::Request& request : seen) {
        SCOPED_TRACE(request.method + " " + request.target);
        // Fatal on purpose: `at` on the next line would throw for a missing header.
        ASSERT_TRUE(request.headers.contains("authorization"));
        EXPECT_EQ(request.headers.at("authorization"), "Bearer sk-claude-e2e-7f3a");
        if (request.target == "/v1/messages?beta=true") {
            asked = true;
            auto body = ordered_json::parse(request.body, nullptr, false);
            // An absent `stream` counts as false and fails, because the gateway answers this
            // request only with an event stream.
            EXPECT_EQ(body.value("stream", false), true);
        }
    }
    EXPECT_TRUE(asked);

    // What `switch_on` returned is the record that switching off works from.
    auto off = velnor::switching::claude::switch_off(*paths, *on);
    ASSERT_TRUE(off) << off.error().display();
    EXPECT_EQ(read_file(paths->settings_json()), original);
}
