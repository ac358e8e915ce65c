#include "desktop_login.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "build_config.hpp"
#include "support/loopback_http.hpp"
#include "support/temp.hpp"
#include "usage/records.hpp"

namespace velnor::desktop_login {
namespace {

using namespace std::chrono_literals;
using secrets::Vendor;
using testing::Gate;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::Reply;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kStart = "/api/desktop-auth/start";
constexpr const char* kPoll = "/api/desktop-auth/poll";

const std::string kStartReply =
    R"({"login_id":"L1","poll_secret":"S1","user_code":"ABCD-1234","expires_in":600,"interval":5})";

std::optional<Pending> pending_now() {
    std::lock_guard guard(PENDING.lock);
    return PENDING.value;
}

void set_pending(std::optional<Pending> p) {
    std::lock_guard guard(PENDING.lock);
    PENDING.value = std::move(p);
}

// A temporary data directory and home, and a fake portal whose answers each test scripts.
class DesktopLogin : public ::testing::Test {
protected:
    DesktopLogin()
        : data_env_("VELNOR_DATA_DIR", data_.path().string()),
          home_env_("VELNOR_TEST_HOME", home_.path().string()),
          portal_([this](const ReceivedRequest& r) {
              std::lock_guard guard(mutex_);
              if (r.target == kStart) return start_;
              return poll_;
          }),
          portal_env_("VELNOR_PORTAL_BASE", portal_.url()),
          bypass_env_("VELNOR_PORTAL_BYPASS", std::nullopt) {
        login_cancel();
    }
    ~DesktopLogin() override { login_cancel(); }

    void answer_start(Reply r) {
        std::lock_guard guard(mutex_);
        start_ = std::move(r);
    }
    void answer_poll(Reply r) {
        std::lock_guard guard(mutex_);
        poll_ = std::move(r);
    }
    std::size_t polls() const {
        std::size_t n = 0;
        for (const auto& r : portal_.requests()) n += r.target == kPoll;
        return n;
    }
    std::string data_file(std::string_view name) const { return (data_.path() / name).string(); }

    TempDir data_, home_;
    ScopedEnv data_env_, home_env_;
    std::mutex mutex_;
    Reply start_ = Reply::json(200, kStartReply);
    Reply poll_ = Reply::json(200, R"({"status":"pending"})");
    LoopbackServer portal_;
    ScopedEnv portal_env_, bypass_env_;
};

TEST_F(DesktopLogin, StartGivesATicketAndMakesTheSignInPending) {
    auto ticket = login_start("en");
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    EXPECT_EQ(to_json(*ticket).dump(),
              R"({"user_code":"ABCD-1234","connect_url":")" + portal_.url() +
                  R"(/en/connect?login=L1&code=ABCD-1234","expires_in":600,"interval":5})");
    EXPECT_EQ(pending_now(), (Pending{"L1", "S1"}));
    const auto seen = portal_.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, kStart);
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(seen.header("x-vercel-protection-bypass"), std::nullopt);
}

TEST_F(DesktopLogin, PageLocaleIsZhOrElseEn) {
    struct Case {
        const char* locale;
        const char* page;
    };
    for (const Case& c : {Case{"zh", "zh"}, Case{"en", "en"}, Case{"ZH", "en"}, Case{"zh-CN", "en"}, Case{"", "en"},
                          Case{"fr", "en"}}) {
        SCOPED_TRACE(c.locale);
        auto ticket = login_start(c.locale);
        ASSERT_TRUE(ticket.has_value()) << ticket.error();
        EXPECT_EQ(ticket->connect_url, portal_.url() + "/" + c.page + "/connect?login=L1&code=ABCD-1234");
    }
}

TEST_F(DesktopLogin, IntervalAtLeastOneAndValuesUnencoded) {
    answer_start(Reply::json(
        200, R"({"login_id":"a b&c","poll_secret":"s","user_code":"X/Y?","expires_in":0,"interval":0,"extra":1})"));
    auto ticket = login_start("zh");
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    EXPECT_EQ(ticket->interval, 1u);
    EXPECT_EQ(ticket->expires_in, 0u);
    EXPECT_EQ(ticket->connect_url, portal_.url() + "/zh/connect?login=a b&c&code=X/Y?");
}

TEST_F(DesktopLogin, AFailedStartLeavesThePendingSignInAsItWas) {
    struct Case {
        const char* name;
        Reply reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"404", Reply::json(404, kStartReply), "server_error:404"},
        {"503", Reply::empty(503), "server_error:503"},
        {"a key missing", Reply::json(200, R"({"login_id":"L","poll_secret":"S","user_code":"U","expires_in":1})"),
         "bad_response:error decoding response body"},
        {"a fraction", Reply::json(200, R"({"login_id":"L","poll_secret":"S","user_code":"U","expires_in":1.5,"interval":1})"),
         "bad_response:error decoding response body"},
        {"a negative count", Reply::json(200, R"({"login_id":"L","poll_secret":"S","user_code":"U","expires_in":1,"interval":-1})"),
         "bad_response:error decoding response body"},
        {"a number for a text", Reply::json(200, R"({"login_id":7,"poll_secret":"S","user_code":"U","expires_in":1,"interval":1})"),
         "bad_response:error decoding response body"},
        {"a key twice", Reply::json(200, R"({"login_id":"L","login_id":"M","poll_secret":"S","user_code":"U","expires_in":1,"interval":1})"),
         "bad_response:error decoding response body"},
        {"trailing text", Reply::json(200, kStartReply + "x"), "bad_response:error decoding response body"},
        {"not JSON", Reply::json(200, "<html>"), "bad_response:error decoding response body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_pending(Pending{"old", "secret"});
        answer_start(c.reply);
        auto r = login_start("en");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(pending_now(), (Pending{"old", "secret"}));
    }
}

TEST_F(DesktopLogin, TransportFailuresAndTimeOuts) {
    set_pending(Pending{"old", "secret"});
    answer_start(Reply::silent());
    EXPECT_EQ(login_start("en", 200ms).error(), "timeout");
    answer_start(Reply::stall_body(200, R"({"login_id")"));
    auto cut = login_start("en", 2s);  // time enough for the head to arrive
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().rfind("bad_response:", 0), 0u);
    EXPECT_NE(cut.error(), "bad_response:error decoding response body");
    {
        ScopedEnv nowhere("VELNOR_PORTAL_BASE", "http://127.0.0.1:1");
        EXPECT_EQ(login_start("en").error(), "network_unreachable");
    }
    {
        ScopedEnv slash_only("VELNOR_PORTAL_BASE", "/");
        EXPECT_EQ(login_start("en").error(), "network_unreachable");
    }
    EXPECT_EQ(pending_now(), (Pending{"old", "secret"}));
}

TEST(DesktopLoginPortal, BaseFromTheEnvironment) {
    const std::string builtin = std::string("https://") + build_config::kBrandDomain;
    struct Case {
        std::optional<std::string> env;
        std::string base;
    };
    for (const Case& c : {Case{std::nullopt, builtin}, Case{"", builtin}, Case{" \t ", builtin},
                          Case{"http://127.0.0.1:5///", "http://127.0.0.1:5"},
                          Case{" http://p.example ", " http://p.example "},
                          Case{"http://p.example/ ", "http://p.example/ "}, Case{"/", ""}}) {
        SCOPED_TRACE(c.env.value_or("(unset)"));
        ScopedEnv env("VELNOR_PORTAL_BASE", c.env);
        EXPECT_EQ(portal(), c.base);
    }
}

TEST_F(DesktopLogin, BypassHeaderIsSentExactly) {
    struct Case {
        std::string value;
        std::optional<std::string> raw;  // as it stands after "name:"
    };
    for (const Case& c : {Case{"", std::nullopt}, Case{"tok", " tok"}, Case{"  padded  ", "   padded  "},
                          Case{"   ", ""}}) {
        SCOPED_TRACE("[" + c.value + "]");
        ScopedEnv env("VELNOR_PORTAL_BYPASS", c.value);
        const std::size_t before = portal_.requests().size();
        ASSERT_TRUE(login_start("en").has_value());
        const auto seen = portal_.requests().at(before);
        std::optional<std::string> raw;
        for (const auto& [name, value] : seen.headers) {
            if (name == "x-vercel-protection-bypass") raw = value;
        }
        EXPECT_EQ(raw, c.raw);
    }
    ScopedEnv bad("VELNOR_PORTAL_BYPASS", "a\r\nX-Injected: 1");
    const std::size_t before = portal_.requests().size();
    EXPECT_EQ(login_start("en").error(), "network_unreachable");
    EXPECT_EQ(portal_.requests().size(), before);
}

TEST_F(DesktopLogin, PollWithNothingPendingSendsNothing) {
    auto r = login_poll();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(to_json(*r).dump(), R"({"status":"expired"})");
    EXPECT_TRUE(portal_.requests().empty());
}

TEST_F(DesktopLogin, PollKeepsTheSignInUntilThePortalEndsIt) {
    ASSERT_TRUE(login_start("en").has_value());
    auto pending = login_poll();
    ASSERT_TRUE(pending.has_value()) << pending.error();
    EXPECT_EQ(to_json(*pending).dump(), R"({"status":"pending"})");
    const auto seen = portal_.requests().at(1);
    EXPECT_EQ(seen.target, kPoll);
    EXPECT_EQ(seen.body, R"({"login_id":"L1","poll_secret":"S1"})");
    EXPECT_EQ(seen.header("content-type"), "application/json");

    struct Kept {
        Reply reply;
        std::string error;
    };
    for (const Kept& k : {Kept{Reply::empty(500), "server_error:500"},
                          Kept{Reply::json(200, R"({"status":"Approved"})"), "bad_response:error decoding response body"},
                          Kept{Reply::json(200, R"({"status":"done"})"), "bad_response:error decoding response body"},
                          Kept{Reply::json(200, R"({"email":"a@b"})"), "bad_response:error decoding response body"},
                          Kept{Reply::json(200, R"({"status":"approved","keys":{"claude":null}})"),
                               "bad_response:error decoding response body"},
                          Kept{Reply::json(200, R"({"status":"approved","keys":{"codex":"k"},"email":5})"),
                               "bad_response:error decoding response body"}}) {
        SCOPED_TRACE(k.error);
        answer_poll(k.reply);
        auto r = login_poll();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), k.error);
        EXPECT_EQ(pending_now(), (Pending{"L1", "S1"}));
    }
    EXPECT_FALSE(std::filesystem::exists(data_file("secret-claude")));
    EXPECT_FALSE(std::filesystem::exists(data_file("secret-codex")));
}

TEST_F(DesktopLogin, ExpiredOr404EndsTheSignIn) {
    for (Reply end : {Reply::json(404, R"({"status":"pending"})"), Reply::json(200, R"({"status":"expired","x":1})")}) {
        ASSERT_TRUE(login_start("en").has_value());
        answer_poll(end);
        auto r = login_poll();
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->status, Status::Expired);
        EXPECT_EQ(pending_now(), std::nullopt);
        const std::size_t asked = polls();
        EXPECT_EQ(login_poll()->status, Status::Expired);
        EXPECT_EQ(polls(), asked);  // no further request
    }
}

TEST_F(DesktopLogin, ApprovalStoresKeysClaudeFirstAndTheEmail) {
    ASSERT_TRUE(usage::write_cache(data_.path(), Vendor::Claude, {}).has_value());
    ASSERT_TRUE(usage::write_cache(data_.path(), Vendor::Codex, {}).has_value());
    testing::write_file(data_file("preferences.json"), R"({"display_name":"Ada","account_email":"old@x"})");
    // Claude Code is switched on: the new Claude key must reach its settings.
    testing::write_file(data_file("state.json"),
                        R"({"schema_version":2,"codex":{"active":false},"claude":{"active":true,"base_url":"https://gw.example"}})");

    ASSERT_TRUE(login_start("en").has_value());
    answer_poll(Reply::json(200, R"({"status":"approved","email":" Ada@Example.com ","keys":{"codex":" sk-codex ",)"
                                 R"("claude":"\tsk-claude\n","gemini":"g"}})"));
    auto r = login_poll();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(to_json(*r).dump(), R"({"status":"approved","email":" Ada@Example.com ","vendors":["claude","codex"]})");
    EXPECT_EQ(pending_now(), std::nullopt);
    EXPECT_EQ(testing::read_file(data_file("secret-claude")), "sk-claude");
    EXPECT_EQ(testing::read_file(data_file("secret-codex")), "sk-codex");
    EXPECT_FALSE(std::filesystem::exists(data_file("usage.cache.claude.json")));
    EXPECT_FALSE(std::filesystem::exists(data_file("usage.cache.codex.json")));
    EXPECT_EQ(testing::read_file(data_file("preferences.json")),
              "{\n  \"display_name\": \"Ada\",\n  \"account_email\": \" Ada@Example.com \"\n}\n");

    auto settings = util::json::parse(testing::read_file(home_.path() / ".claude" / "settings.json"),
                                      util::json::Duplicates::LastWins);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ((*settings)["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-claude");
}

TEST_F(DesktopLogin, BlankKeysAreSkippedAndAMissingEmailIsRemoved) {
    ASSERT_TRUE(usage::write_cache(data_.path(), Vendor::Claude, {}).has_value());
    testing::write_file(data_file("preferences.json"), R"({"display_name":"Ada","account_email":"old@x"})");
    ASSERT_TRUE(login_start("en").has_value());
    answer_poll(Reply::json(200, R"({"status":"approved","email":null,"keys":{"claude":"  ","codex":"sk-c"}})"));
    auto r = login_poll();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(to_json(*r).dump(), R"({"status":"approved","email":null,"vendors":["codex"]})");
    EXPECT_FALSE(std::filesystem::exists(data_file("secret-claude")));
    EXPECT_TRUE(std::filesystem::exists(data_file("usage.cache.claude.json")));
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".claude" / "settings.json"));
    EXPECT_EQ(testing::read_file(data_file("preferences.json")), "{\n  \"display_name\": \"Ada\"\n}\n");

    // No keys at all: nothing stored, the e-mail still recorded over a damaged file.
    testing::write_file(data_file("preferences.json"), "{not json");
    ASSERT_TRUE(login_start("en").has_value());
    answer_poll(Reply::json(200, R"({"status":"approved","email":"a@b"})"));
    auto none = login_poll();
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_EQ(to_json(*none).dump(), R"({"status":"approved","email":"a@b","vendors":[]})");
    EXPECT_EQ(testing::read_file(data_file("preferences.json")), "{\n  \"account_email\": \"a@b\"\n}\n");
}

TEST_F(DesktopLogin, AFailedPreferencesWriteKeepsTheStoredKeys) {
    std::filesystem::create_directories(data_file("preferences.json"));  // cannot be replaced by a file
    ASSERT_TRUE(login_start("en").has_value());
    answer_poll(Reply::json(200, R"({"status":"approved","email":"a@b","keys":{"codex":"sk-c"}})"));
    auto r = login_poll();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("io error on " + data_file("preferences.json"), 0), 0u) << r.error();
    EXPECT_EQ(testing::read_file(data_file("secret-codex")), "sk-c");
    EXPECT_EQ(login_poll()->status, Status::Expired);
}

TEST_F(DesktopLogin, AnAnswerForAReplacedOrCancelledSignInIsIgnored) {
    for (bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "replaced" : "cancelled");
        Gate poll_seen, release;
        std::atomic<int> starts{0};
        LoopbackServer slow_portal([&](const ReceivedRequest& r) {
            if (r.target == kStart) {
                if (++starts == 1) return Reply::json(200, kStartReply);
                return Reply::json(200, R"({"login_id":"L2","poll_secret":"S2","user_code":"C","expires_in":1,"interval":1})");
            }
            poll_seen.open();
            release.wait();
            return Reply::json(200, R"({"status":"approved","email":"a@b","keys":{"codex":"sk-stale"}})");
        });
        ScopedEnv env("VELNOR_PORTAL_BASE", slow_portal.url());

        ASSERT_TRUE(login_start("en").has_value());
        auto in_flight = std::async(std::launch::async, [] { return login_poll(); });
        ASSERT_TRUE(poll_seen.wait());
        if (replace) {
            ASSERT_TRUE(login_start("en").has_value());
        } else {
            login_cancel();
        }
        release.open();
        auto r = in_flight.get();
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(to_json(*r).dump(), R"({"status":"expired"})");
        EXPECT_EQ(pending_now(), replace ? std::optional(Pending{"L2", "S2"}) : std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(data_file("secret-codex")));
        EXPECT_FALSE(std::filesystem::exists(data_file("preferences.json")));
    }
}

TEST_F(DesktopLogin, CancelForgetsThePendingSignIn) {
    ASSERT_TRUE(login_start("en").has_value());
    login_cancel();
    login_cancel();
    EXPECT_EQ(pending_now(), std::nullopt);
    EXPECT_EQ(login_poll()->status, Status::Expired);
    EXPECT_EQ(polls(), 0u);
}

}  // namespace
}  // namespace velnor::desktop_login
