// Switches a temp Codex home onto the local proxy with the takeover's own switch-on and asks the
// real Codex CLI (the cached release of scripts/install-codex) for a reply, through the proxy on
// its fixed port, from a loopback fake gateway. Everything stays on loopback and in the temp tree.
#include <gtest/gtest.h>

#include "codex/paths.hpp"
#include "proxy/server.hpp"
#include "secrets.hpp"
#include "support/child.hpp"
#include "support/http.hpp"
#include "support/temp.hpp"
#include "switch/codex.hpp"
#include "util/json.hpp"
#include "util/os.hpp"

namespace velnor::proxy {
namespace {

namespace fs = std::filesystem;
namespace process = util::process;
using namespace velnor::testing;

constexpr std::string_view kKey = "sk-gateway-e2e-5c1d";
constexpr std::string_view kReply = "Hello from the fake gateway";

fs::path codex_program() {
    auto cache = util::os::env_text("VELNOR_TOOL_CACHE");
    fs::path base = cache ? fs::path(*cache) : fs::path(util::os::env_text("HOME").value_or("")) / ".cache" / "velnor-tools";
    return base / ("codex-" VELNOR_CODEX_VERSION) / "node_modules" / ".bin" / "codex";
}

// The Responses stream of one short text reply, each event its own chunk.
void answer_responses(Exchange& ex) {
    auto event = [](std::string_view type, std::string data) {
        return "event: " + std::string(type) + "\ndata: " + data + "\n\n";
    };
    const std::string text(kReply);
    const std::string message = R"({"type":"message","id":"msg_1","role":"assistant",)";
    ex.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const std::string& e : {
             event("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})"),
             event("response.output_item.added", R"({"type":"response.output_item.added","output_index":0,"item":)" +
                                                     message + R"("status":"in_progress","content":[]}})"),
             event("response.output_text.delta", R"({"type":"response.output_text.delta","item_id":"msg_1",)"
                                                 R"("output_index":0,"content_index":0,"delta":")" + text + "\"}"),
             event("response.output_item.done", R"({"type":"response.output_item.done","output_index":0,"item":)" +
                                                    message + R"("status":"completed","content":[{"type":"output_text",)"
                                                    R"("text":")" + text + R"(","annotations":[]}]}})"),
             event("response.completed", R"({"type":"response.completed","response":{"id":"resp_1","usage":)"
                                         R"({"input_tokens":1,"input_tokens_details":null,"output_tokens":1,)"
                                         R"("output_tokens_details":null,"total_tokens":2}}})"),
         })
        ex.chunk(e);
    ex.send("0\r\n\r\n");
}

TEST(CodexThroughProxyOnPort18737, RealCodexCliFallsBackToHttpAndReachesTheGatewayWithTheStoredKey) {
    fs::path program = codex_program();
    ASSERT_TRUE(fs::exists(program)) << program << " is missing: run scripts/install-codex";

    TempDir home, data, work;
    ScopedEnv data_dir("VELNOR_DATA_DIR", data.path().string());
    ASSERT_TRUE(secrets::put(secrets::Vendor::Codex, kKey));

    FakeGateway gateway([](const SeenRequest& req, Exchange& ex) {
        if (req.method == "POST" && req.target == "/v1/responses") return answer_responses(ex);
        ex.reply(404, {{"Content-Type", "application/json"}}, R"({"error":{"message":"not here"}})");
    });
    auto port = ensure_running(gateway.url());
    ASSERT_TRUE(port) << port.error().display();

    // The user's own settings keep the CLI from reaching anything but the proxy.
    codex::paths::CodexPaths codex{home / ".codex"};
    write_file(codex.config_toml(), "[analytics]\nenabled = false\n\n[features]\nplugins = false\n");
    auto on = switching::codex::switch_on(codex, "http://127.0.0.1:" + std::to_string(PORT) + "/v1");
    ASSERT_TRUE(on) << on.error().display();
    auto placeholder = util::json::ordered_json::parse(read_file(codex.auth_json()));
    const std::string placeholder_key = placeholder.at("OPENAI_API_KEY").get<std::string>();

    process::Command cli{program.string(),
                         {"exec", "--skip-git-repo-check", "--ephemeral", "-s", "read-only", "say hi"},
                         std::map<std::string, std::string>{
                             // The CLI's launcher runs on the Node.js that scripts/setup chose,
                             // as scripts/node-env sets it up.
                             {"PATH", VELNOR_NODE_DIR ":/usr/bin:/bin"},
                             {"NODE_USE_SYSTEM_CA", "1"},
                             {"HOME", home.path().string()},
                             {"CODEX_HOME", codex.home.string()},
                         },
                         process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Pipe};
    cli.cwd = work.path();
    auto output = run_to_end(cli);
    ASSERT_TRUE(output.status);
    EXPECT_EQ(output.status->code, 0) << output.err;
    EXPECT_NE(output.out.find(kReply), std::string::npos) << output.out << output.err;

    // The WebSocket attempt got the proxy's 426 and never went on; the fallback did, with the key.
    auto seen = gateway.requests();
    bool asked = false;
    for (const SeenRequest& r : seen) {
        SCOPED_TRACE(r.method + " " + r.target);
        EXPECT_FALSE(value_of(r.headers, "upgrade"));
        EXPECT_FALSE(value_of(r.headers, "sec-websocket-key"));
        EXPECT_EQ(values_of(r.headers, "authorization"), (std::vector<std::string>{"Bearer " + std::string(kKey)}));
        EXPECT_EQ(r.body.find(placeholder_key), std::string::npos);
        if (r.method == "POST" && r.target == "/v1/responses") {
            asked = true;
            EXPECT_EQ(value_of(r.headers, "accept"), "text/event-stream");
        }
    }
    EXPECT_TRUE(asked) << output.err;
    EXPECT_NE(placeholder_key, kKey);
}

}  // namespace
}  // namespace velnor::proxy
