/*
 * Exercises the updater from manifest to replaced program, against an https server on loopback
 * that uses a test certificate authority. Tests fill a table of replies, call check to get an
 * offer or download_and_install to apply one, then look at the returned error, the requests the
 * servers saw and the files left in a temporary directory. The two calls are tested apart: check
 * passes a signature on as text, and the install verifies it. Later tests cover programs owned by
 * a package manager, leftovers of killed downloads, oversized response heads and the choice of
 * which file to replace.
 */
#include "platform/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "error.hpp"
#include "support/loopback_http.hpp"
#include "support/minisign.hpp"
#include "support/temp.hpp"
#include "util/json.hpp"

namespace velnor::platform::updater {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::Reply;
using testing::Scheme;
using testing::TempDir;
using testing::TestSigningKey;
using util::json::ordered_json;

// The largest accepted download, 268435456 bytes. The error text expected further down spells this
// number out, so the two have to change together.
constexpr std::uint64_t kCap = 256ull * 1024 * 1024;

// Replies by request path; anything else is a 404.
class Routes {
  public:
    void set(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        // Assignment replaces an earlier reply for the same path, which lets a table of cases
        // reuse one address row after row.
        replies_[path] = std::move(reply);
    }
    Reply operator()(const testing::ReceivedRequest& r) {
        std::lock_guard lock(mutex_);
        auto it = replies_.find(r.target);
        // The path has to match the request target exactly, including any query.
        return it == replies_.end() ? Reply{404, {}, {}} : it->second;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, Reply> replies_;
};

Reply json_reply(const ordered_json& doc) {
    return {200, {{"Content-Type", "application/json"}}, doc.dump()};
}
Reply text_reply(int status, std::string body) {
    return {status, {}, std::move(body)};
}

ordered_json entry(const std::string& url, const std::string& signature) {
    return {{"url", url}, {"signature", signature}};
}

// The notes and date are fixed, so tests that care about the version or the platforms need not
// repeat them.
ordered_json manifest(const std::string& version, ordered_json platforms) {
    return {{"version", version},
            {"notes", "Fixes."},
            {"pub_date", "2026-01-02T03:04:05Z"},
            {"platforms", platforms}};
}

// googletest builds a new fixture for each test, so replies and recorded requests do not carry
// over. The routes come before the servers because members are destroyed in reverse order: the
// servers, which call into the routes, go first.
struct Updater : ::testing::Test {
    Routes routes;
    LoopbackServer server{[this](const auto& r) { return routes(r); }, Scheme::Https};
    // The same routes over plain HTTP, where a redirect must never lead.
    LoopbackServer plain_server{[this](const auto& r) { return routes(r); }, Scheme::Http};
    TempDir dir;

    // The public key is left empty here, since check does not need one; the install tests fill it
    // in. The test authority's file is what makes the loopback server's certificate acceptable.
    Settings settings(std::string kind = "appimage") const {
        return {server.url("/latest.json"), "", "2.0.3", dir / "velnor", std::move(kind),
                testing::test_ca_file()};
    }
};

// ---- check

TEST_F(Updater, OffersOnlyReleasesAboveTheRunningVersion) {
    struct Case {
        std::string current, offered;
        bool newer;
    };
    // The order is that of semantic versions: numbers compare as numbers (2.0.10 above 2.0.3,
    // beta.11 above beta.2), a pre-release lies below its release, and a numeric identifier lies
    // below a textual one. Text compares by ASCII, so RC is below rc. Build metadata also counts
    // here: 2.0.3+build.7 is offered to 2.0.3.
    const Case cases[] = {
        {"2.0.3", "2.0.4", true},
        {"2.0.3", "2.0.3", false},
        {"2.0.3", "2.0.2", false},
        {"2.0.3", "2.0.3-beta.1", false},
        {"2.0.3", "2.0.4-beta.1", true},
        {"2.0.3", "2.0.10", true},
        {"2.0.3", "10.0.0", true},
        {"2.0.3", "1.99.99", false},
        {"2.0.3", "2.0.3+build.7", true},
        {"2.0.4-beta.2", "2.0.4-beta.11", true},
        {"2.0.4-beta", "2.0.4-beta.1", true},
        {"2.0.4-alpha.1", "2.0.4-1", false},
        {"2.0.4-rc.1", "2.0.4", true},
        {"2.0.4-rc.1", "2.0.4-RC.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current + " running, " + c.offered + " offered");
        routes.set("/latest.json",
                   json_reply(manifest(c.offered, {{"linux-x86_64-appimage", entry("https://u/a", "sig")}})));
        Settings s = settings();
        s.current_version = c.current;
        auto offer = check(s);
        ASSERT_TRUE(offer) << offer.error();
        // The result has two layers: the outer one tells whether the check worked, the inner one
        // whether there is something to offer. An older release is a successful check with an
        // empty offer.
        ASSERT_EQ(offer->has_value(), c.newer);
        if (c.newer) {
            EXPECT_EQ((*offer)->version, c.offered);
            EXPECT_EQ((*offer)->url, "https://u/a");
            EXPECT_EQ((*offer)->signature, "sig");
            EXPECT_EQ((*offer)->notes, "Fixes.");
            EXPECT_EQ((*offer)->pub_date, "2026-01-02T03:04:05Z");
        }
    }

    // Status 204 is the host's way to say that there is no update; it carries no manifest and must
    // not be treated as a malformed one.
    routes.set("/latest.json", text_reply(204, ""));
    auto none = check(settings());
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());

    // The last request comes from the check just above, whose settings still have version 2.0.3;
    // the loop's own versions do not matter here.
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.header("user-agent"), "velnor-updater/2.0.3");
    EXPECT_EQ(seen.header("accept"), "application/json");
}

TEST_F(Updater, TakesThePackageKindsEntryThenTheArchitecturesThenTheTopLevel) {
    struct Case {
        const char* name;
        std::string kind;
        ordered_json doc;
        std::string url;
    };
    // Keys are tried from the most specific to the least: linux-x86_64-appimage, then
    // linux-x86_64. Each row puts its entries in the order that would mislead a search taking the
    // first one listed. In the last row there is no platforms object, so the url and signature
    // beside the version are used.
    const Case cases[] = {
        {"kind first", "appimage",
         manifest("2.0.4", {{"linux-x86_64", entry("https://u/any", "s")},
                            {"linux-x86_64-appimage", entry("https://u/image", "s")}}),
         "https://u/image"},
        {"architecture next", "bin",
         manifest("2.0.4", {{"linux-x86_64-appimage", entry("https://u/image", "s")},
                            {"linux-x86_64", entry("https://u/any", "s")}}),
         "https://u/any"},
        {"an entry without a signature is passed over", "appimage",
         manifest("2.0.4", {{"linux-x86_64-appimage", {{"url", "https://u/image"}}},
                            {"linux-x86_64", entry("https://u/any", "s")}}),
         "https://u/any"},
        {"top level serves all",
         "bin",
         {{"version", "2.0.4"}, {"url", "https://u/top"}, {"signature", "s"}},
         "https://u/top"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        routes.set("/latest.json", json_reply(c.doc));
        auto offer = check(settings(c.kind));
        ASSERT_TRUE(offer) << offer.error();
        ASSERT_TRUE(offer->has_value());
        EXPECT_EQ((*offer)->url, c.url);
    }
}

TEST_F(Updater, CheckFailuresSayWhatWentWrong) {
    // Shared by the rows in which the manifest itself cannot be read, whether as JSON or because a
    // field has the wrong type or form.
    const std::string deserialize = "failed to deserialize update response: ";
    const ordered_json good_platforms = {{"linux-x86_64", entry("https://u/any", "s")}};
    struct Case {
        const char* name;
        Reply reply;
        std::string kind;
        std::string error;
        bool prefix = false;
    };
    // Rows marked as prefix compare just the beginning of the message, as the rest describes the
    // parsing problem in detail. An empty kind leaves a single platform key to try, and so a
    // different message from the one listing both. A malformed pub_date fails the whole check,
    // even though the version is a good one.
    const Case cases[] = {
        {"server error", text_reply(500, "oops"), "bin",
         "update endpoint did not respond with a successful status code"},
        {"not found", text_reply(404, ""), "bin",
         "update endpoint did not respond with a successful status code"},
        {"not JSON", text_reply(200, "<html>"), "bin", deserialize, true},
        {"not an object", text_reply(200, "[]"), "bin",
         deserialize + "invalid type: sequence, expected a map"},
        {"no version", json_reply({{"platforms", good_platforms}}), "bin",
         deserialize + "missing field `version`"},
        {"version not text", json_reply({{"version", 204}}), "bin",
         deserialize + "invalid type: integer, expected a string for `version`"},
        {"version not semantic", json_reply(manifest("2.0", good_platforms)), "bin",
         deserialize + "`2.0` is not a version of the form major.minor.patch"},
        {"leading zero", json_reply(manifest("2.0.04", good_platforms)), "bin",
         deserialize + "invalid leading zero in patch version number"},
        {"version twice", text_reply(200, R"({"version":"2.0.4","version":"2.0.5"})"), "bin", deserialize,
         true},
        {"platforms not a map", json_reply({{"version", "2.0.4"}, {"platforms", "x"}}), "bin",
         deserialize + "invalid type: string, expected a map for `platforms`"},
        {"pub_date not RFC 3339",
         json_reply({{"version", "2.0.4"}, {"pub_date", "yesterday"}, {"platforms", good_platforms}}), "bin",
         "invalid value for `pub_date`: `yesterday` is not an RFC 3339 date and time"},
        {"neither platform", json_reply(manifest("2.0.4", {{"darwin-x86_64", entry("https://u/mac", "s")}})),
         "appimage",
         "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
         "response "
         "`platforms` object"},
        {"the one platform", json_reply(manifest("2.0.4", ordered_json::object())), "",
         "the platform `linux-x86_64` was not found in the response `platforms` object"},
        {"no url", json_reply({{"version", "2.0.4"}, {"signature", "s"}}), "bin",
         "the `url` field was not set on the updater response"},
        {"no signature", json_reply({{"version", "2.0.4"}, {"url", "https://u/top"}}), "bin",
         "the `signature` field was not set on the updater response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        routes.set("/latest.json", c.reply);
        auto out = check(settings(c.kind));
        ASSERT_FALSE(out);
        if (c.prefix) {
            EXPECT_TRUE(out.error().starts_with(c.error)) << out.error();
        } else {
            EXPECT_EQ(out.error(), c.error);
        }
    }
}

TEST_F(Updater, ChecksOnlyOverVerifiedHttps) {
    // The same valid manifest is reachable over both servers. Following the redirect to plain http
    // would therefore succeed, and the failure below can come only from refusing it.
    routes.set("/latest.json",
               json_reply(manifest("2.0.4", {{"linux-x86_64", entry("https://u/any", "s")}})));
    routes.set("/to-http", {302, {{"Location", plain_server.url("/latest.json")}}, {}, {}, {}});

    Settings plain = settings();
    // Nothing needs to listen on this address, because the scheme is rejected first; the message
    // repeats the address so that a wrong setting is easy to spot.
    plain.endpoint = "http://127.0.0.1:1/latest.json";
    EXPECT_EQ(check(plain).error(),
              "the update endpoint must be an https address: http://127.0.0.1:1/latest.json");

    Settings redirected = settings();
    redirected.endpoint = server.url("/to-http");
    EXPECT_TRUE(check(redirected).error().starts_with("could not reach the update endpoint: "));
    EXPECT_TRUE(plain_server.requests().empty());

    Settings untrusted = settings();
    untrusted.ca_file.reset();  // the system's roots do not know the test CA
    EXPECT_TRUE(check(untrusted).error().starts_with("could not reach the update endpoint: "));

    // The address outlives its server, so the connection finds nobody there. The message starts
    // like those for a refused redirect and an unknown certificate: they are all failures to reach
    // the endpoint.
    Settings gone = settings();
    {
        LoopbackServer closed([](const auto&) { return Reply{}; }, Scheme::Https);
        gone.endpoint = closed.url("/latest.json");
    }
    EXPECT_TRUE(check(gone).error().starts_with("could not reach the update endpoint: "));
}

// ---- download_and_install

struct Install : Updater {
    TestSigningKey key = TestSigningKey::generate();
    const std::string old_build = "old build\n";
    // The length is 9 letters and blanks plus a NUL and a 0xFF byte. Code that handled the
    // download as text would cut it at the NUL and so fail the comparison.
    const std::string new_build = std::string("new build\0\xff", 11);

    void SetUp() override {
        testing::write_file(dir / "velnor", old_build);
        // An unusual mode, so that a new file created with common default permissions cannot pass
        // for one that kept the old mode.
        fs::permissions(dir / "velnor", fs::perms(0751));
    }
    Settings with_key(const std::string& public_key) const {
        Settings s = settings();
        s.public_key = public_key;
        return s;
    }
    // The version, notes and date play no part in the install checks; the address and signature
    // are what vary.
    Offer offer(const std::string& path, std::string signature) const {
        return {"2.0.4", server.url(path), std::move(signature), "", ""};
    }
    // The iterator gives names in no particular order, so a caller expecting more than one has to
    // sort them.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(Install, ReplacesTheTargetKeepingItsMode) {
    routes.set("/app", text_reply(200, new_build));
    // This redirect stays on https and is followed, unlike the one to the plain server in the
    // refusal test.
    routes.set("/moved", {302, {{"Location", server.url("/app")}}, {}, {}, {}});
    struct Case {
        const char* name;
        std::string path;
        bool prehashed;
        std::string comment = "timestamp:1700000000\tfile:velnor";
    };
    // Both signature forms have to verify, over a hash of the file and over the file itself. The
    // trusted comment is signed too, so the row ending in a blank and a tab fails if the comment
    // is trimmed before it is checked.
    for (const Case& c :
         {Case{"prehashed", "/app", true}, Case{"plain", "/app", false}, Case{"redirected", "/moved", true},
          Case{"blanks ending the trusted comment", "/app", true, "t \t"}}) {
        SCOPED_TRACE(c.name);
        // The previous row has already installed the new build; without this reset, a row that
        // replaced nothing would still pass.
        testing::write_file(dir / "velnor", old_build);
        auto done = download_and_install(with_key(key.public_key()),
                                         offer(c.path, key.sign(new_build, c.prehashed, c.comment)));
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(testing::read_file(dir / "velnor"), new_build);
        EXPECT_EQ(testing::mode_of(dir / "velnor"), 0751u);
        EXPECT_EQ(names(), std::vector<std::string>{"velnor"});
    }
}

TEST_F(Install, RefusesAnythingUnsignedOrUnsafeAndLeavesTheTargetAsItWas) {
    const std::string signature = key.sign(new_build);
    // A signature travels as base64 of a whole signature file. The helper decodes it, lets the
    // caller change the text and encodes it again, so the result is well formed and fails for its
    // content, not its encoding.
    auto edit_signature = [&](auto change) {
        std::string file = testing::from_base64(signature);
        change(file);
        return testing::to_base64(file);
    };
    // The signature line's last base64 characters hold the signature's last bytes.
    const std::string flipped_signature = edit_signature([](std::string& f) {
        std::size_t end = f.find("\ntrusted comment: ");
        // The line holds 74 bytes, which leaves two in the last group of four characters, so that
        // group ends in one "=". The character before the pad carries unused bits; this one, three
        // from the end, is used in full, so changing it always changes the signature. Picking B
        // when it is already A ensures a real change.
        f[end - 3] = f[end - 3] == 'A' ? 'B' : 'A';
    });
    const std::string other_comment = edit_signature([](std::string& f) {
        // Relies on the default trusted comment of sign containing this text. The replacement has
        // the same 11 characters, so only the wording changes.
        std::size_t at = f.find("file:velnor");
        f.replace(at, 11, "file:evil!!");
    });
    routes.set("/app", text_reply(200, new_build));
    routes.set("/tampered", text_reply(200, new_build + "!"));
    routes.set("/to-http", {302, {{"Location", plain_server.url("/app")}}, {}});
    // The body is small, but the announced length is one byte over the limit, so the announcement
    // alone has to be enough for a refusal.
    routes.set("/announced-too-big", {.status = 200, .headers = {}, .body = new_build, .announce = kCap + 1});
    // Here the body itself runs one byte past the limit, so the received bytes have to be counted
    // as they arrive.
    routes.set("/streamed-too-big",
               {.status = 200, .headers = {}, .body = {}, .mode = Reply::Mode::Filler, .filler = kCap + 1});

    const std::string failed = "the update download failed: ";
    const std::string too_big = failed + "the response body is larger than 268435456 bytes";
    const std::string bad_signature = "the update's signature does not verify against the update key";
    struct Case {
        const char* name;
        std::string public_key, path, signature, error;
        bool prefix = false;
        bool downloads = true;
    };
    // Rows with downloads set to false have to fail before any request is made: the key and the
    // signature are parsed first, and a differing key id is visible without the file. An impostor
    // key has the same id, so only verifying the downloaded file can expose it.
    const Case cases[] = {
        {"tampered file", key.public_key(), "/tampered", signature, bad_signature},
        {"tampered signature", key.public_key(), "/app", flipped_signature, bad_signature},
        {"tampered trusted comment", key.public_key(), "/app", other_comment, bad_signature},
        {"another key", TestSigningKey::generate().public_key(), "/app", signature,
         "the update was signed with another key (key id mismatch)", false, false},
        {"another key with the same id", key.impostor().public_key(), "/app", signature, bad_signature},
        {"not a signature", key.public_key(), "/app", "bm90IGEgc2lnbmF0dXJl",
         "invalid update signature: ", true, false},
        {"signature not base64", key.public_key(), "/app", "%%%",
         "invalid update signature: not valid base64", false, false},
        {"no key", "", "/app", signature, "invalid update public key: ", true, false},
        {"not found", key.public_key(), "/missing", signature, failed + "404 Not Found"},
        {"redirected to http", key.public_key(), "/to-http", signature, failed, true},
        {"announced too big", key.public_key(), "/announced-too-big", signature, too_big},
        {"streamed too big", key.public_key(), "/streamed-too-big", signature, too_big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's record grows across all rows, so a row's own traffic is the difference from
        // this count.
        std::size_t before = server.requests().size();
        auto done = download_and_install(with_key(c.public_key), offer(c.path, c.signature));
        ASSERT_FALSE(done);
        if (c.prefix) {
            EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
        } else {
            EXPECT_EQ(done.error(), c.error);
        }
        // Checks both directions: early failures make no request, and the others really got as far
        // as the download.
        EXPECT_EQ(server.requests().size() > before, c.downloads);
        EXPECT_EQ(testing::read_file(dir / "velnor"), old_build);
        EXPECT_EQ(testing::mode_of(dir / "velnor"), 0751u);
        // Nothing but the target may remain, so a refused download has to remove its temporary
        // file as well.
        EXPECT_EQ(names(), std::vector<std::string>{"velnor"});
    }
    // Covers the row redirected to http: the plain server would have delivered the right bytes,
    // yet was never asked.
    EXPECT_TRUE(plain_server.requests().empty());

    Offer plain = offer("/app", signature);
    // The signature and key are good here, so the scheme is the only ground for refusal.
    plain.url = "http://127.0.0.1:1/app";
    EXPECT_EQ(download_and_install(with_key(key.public_key()), plain).error(),
              "the update download must be an https address: http://127.0.0.1:1/app");
    EXPECT_EQ(testing::read_file(dir / "velnor"), old_build);
}

// A program that its package manager owns is offered no update, so no click can fail on it, and
// the check says why once in the process; the host is not asked. An install asked anyway
// changes nothing.
TEST_F(Install, LeavesAProgramOfThePackageManagerToIt) {
    routes.set("/app", text_reply(200, new_build));
    routes.set("/latest.json",
               json_reply(manifest("2.0.4", {{"linux-x86_64-appimage", entry(server.url("/app"), "sig")}})));
    Settings told = with_key(key.public_key());
    std::vector<fs::path> asked;
    // This hook takes the place of the real ownership query and records every path it is asked
    // about, so the test can both fake an owner and count the questions.
    told.package_manager = [&](const fs::path& program) {
        asked.push_back(program);
        return std::optional<std::string>("dpkg");
    };
    Settings owned = settings();
    owned.target = "/bin/sh";  // asked of this machine's own package database
    ::testing::internal::CaptureStderr();
    // The same program is checked first and last, with another owned one between. A single line on
    // stderr then shows that neither repeating a check nor changing the program prints the reason
    // again.
    for (const Settings* s : {&told, &owned, &told}) {
        auto offered = check(*s);
        EXPECT_TRUE(offered) << offered.error();
        // value_or turns a failed check into an empty offer, so a failure is reported by the line
        // above and does not end in reading a missing value.
        EXPECT_FALSE(offered.value_or(std::nullopt).has_value()) << s->target;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "update check: " + error::path_quoted(dir / "velnor") +
                  " was installed by dpkg, which updates it; no in-app update is offered\n");
    EXPECT_TRUE(server.requests().empty()) << "the update host was asked";
    // Ownership is looked up for both checks of this program; only the message is limited to once.
    EXPECT_EQ(asked, (std::vector<fs::path>{dir / "velnor", dir / "velnor"}));
    // A program of no package is offered the release.
    auto offered = check(with_key(key.public_key()));
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_TRUE(offered->has_value());

    // The signature is valid and the address works, so ownership is the only thing that can stop
    // this install.
    auto done = download_and_install(told, offer("/app", key.sign(new_build)));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), error::path_quoted(dir / "velnor") +
                                " was installed by dpkg: update Velnor with dpkg instead (nothing was changed)");
    EXPECT_EQ(testing::read_file(dir / "velnor"), old_build);
    EXPECT_EQ(names(), std::vector<std::string>{"velnor"});
    // The list is not empty by now, as the unowned check fetched the manifest, so the download's
    // own path is what has to be absent.
    for (const auto& r : server.requests()) EXPECT_NE(r.target, "/app") << "nothing was downloaded";
}

TEST(UpdaterPackageManager, ProgramsOwnedByAPackageOrUnderUsrAreItsToUpdate) {
    TempDir own;
    struct Case {
        fs::path program;
        std::optional<std::string> manager;
    };
    // A package known to own the file gives that manager's name; this needs a machine where dpkg
    // owns /bin/sh. Otherwise being under /usr is enough for the general wording. The test is by
    // whole path components from the root: /usrlocal is not under /usr, and neither is a usr
    // directory further down.
    for (const Case& c : {Case{"/bin/sh", "dpkg"}, Case{"/usr/bin/velnor", "the system's package manager"},
                          Case{"/usr/local/bin/velnor", "the system's package manager"},
                          Case{"/usrlocal/velnor", std::nullopt}, Case{own / "velnor", std::nullopt},
                          Case{own / "usr" / "bin" / "velnor", std::nullopt}}) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(package_manager_of(c.program), c.manager);
    }
}

// What a download killed with its run left: removed at start and before the next download.
// Another program's file, a name not of our making and a download under way stay.
TEST_F(Install, LeftoversOfKilledDownloadsAreRemoved) {
    // Written in sorted order, because it is compared directly with a sorted listing at the end. A
    // leftover has exactly six characters after the last hyphen; "toolong" has seven and therefore
    // stays.
    const std::vector<std::string> kept = {".other.update-CCCCCC", ".velnor.update-toolong", "velnor"};
    for (const char* name : {".velnor.update-AAAAAA", ".other.update-CCCCCC", ".velnor.update-toolong"})
        testing::write_file(dir / name, std::string(100 * 1024, 'x'));
    fs::create_directory(dir / ".velnor.update-DDDDDD");  // not a file of ours
    const auto under_way = dir / ".velnor.update-BBBBBB";
    testing::write_file(under_way, "half");
    // An flock belongs to the open file description, not to the process. The updater's own open of
    // this file thus meets a held lock even within this one process, just as it would with a
    // download running in another.
    int held = ::open(under_way.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // Of the five names beginning with a dot, only the one ending in AAAAAA may go: it has the
    // right form, is a regular file and is locked by nobody.
    remove_leftovers(settings());
    auto expected = kept;
    expected.insert(expected.begin(), {".velnor.update-BBBBBB", ".velnor.update-DDDDDD"});
    std::sort(expected.begin(), expected.end());
    auto seen = names();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);

    ::close(held);  // its run was killed too
    // Removed by hand because the updater leaves directories alone and it would otherwise show up
    // in the final listing. The close above released the lock, so the BBBBBB file is now a
    // leftover that the next download has to clear.
    fs::remove(dir / ".velnor.update-DDDDDD");
    routes.set("/app", text_reply(200, new_build));
    // This one call has to do two things: sweep the remaining leftover and install the new build
    // without leaving a temporary file of its own.
    auto done = download_and_install(with_key(key.public_key()), offer("/app", key.sign(new_build)));
    ASSERT_TRUE(done) << done.error();
    seen = names();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, kept);
    EXPECT_EQ(testing::read_file(dir / "velnor"), new_build);
}

// A response head past the limit, in one line or in many, is said to be that.
TEST_F(Install, AHugeResponseHeadIsSaidToBeTooLarge) {
    const std::string signature = key.sign(new_build);
    std::vector<std::pair<std::string, std::string>> many;
    // 16384 headers with 48-byte values come to 786432 bytes before names are counted, far over 64
    // KiB, although each line is short. A limit on single lines alone would miss this.
    for (int i = 0; i < 16 * 1024; ++i)
        many.emplace_back("X-Filler-" + std::to_string(i), std::string(48, 'f'));
    const std::string too_large = "the update host's response head is too large (more than 64 KiB)";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // The single line is 1 MiB long. Both shapes have to give the same message, whichever way the
    // limit is hit.
    for (const Case& c :
         {Case{"one line", {{"X-Filler", std::string(1 << 20, 'f')}}}, Case{"many lines", many}}) {
        SCOPED_TRACE(c.name);
        routes.set("/latest.json", {200, c.headers, "{}"});
        routes.set("/app", {200, c.headers, new_build});
        EXPECT_EQ(check(settings()).error(), too_large);
        // The signature is genuine, so the install gets as far as the download and fails on the
        // head. The message is the same as for check, with the download's prefix before it.
        EXPECT_EQ(download_and_install(with_key(key.public_key()), offer("/app", signature)).error(),
                  "the update download failed: " + too_large);
        EXPECT_EQ(testing::read_file(dir / "velnor"), old_build);
        EXPECT_EQ(names(), std::vector<std::string>{"velnor"});
    }
}

TEST(UpdaterSettings, ReplaceTheRunningProgramOrTheImageItCameFrom) {
    // The kernel's link to the running executable, here the test program itself, gives the path
    // that the settings should name as the target.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    {
        // APPIMAGE is cleared because the test run may itself have inherited one, which could
        // change the kind and the target.
        testing::ScopedEnv no_image("APPIMAGE", std::nullopt);
        Settings s = product_settings();
        EXPECT_TRUE(s.endpoint.starts_with("https://")) << s.endpoint;
        EXPECT_EQ(s.public_key.size(), 152u);
        EXPECT_EQ(s.current_version, "2.0.3");
        // No file of authorities is set for the product, so certificates are checked against the
        // system's roots; the override serves the tests.
        EXPECT_FALSE(s.ca_file);
        EXPECT_EQ(s.kind, "bin");
        EXPECT_EQ(s.target, self);
    }
    // APPIMAGE reaches every process an AppImage starts: another program's image is never ours.
    TempDir elsewhere;
    struct Case {
        const char* name;
        std::optional<std::string> mount;
        bool ours;
    };
    // APPDIR has to name an existing directory that contains the running program, at any depth:
    // both its parent and its grandparent count. A missing, empty, unrelated or vanished mount
    // falls back to the program itself.
    for (const Case& c : {Case{"no mount", std::nullopt, false}, Case{"an empty mount", "", false},
                          Case{"another program's mount", elsewhere.path().string(), false},
                          Case{"a mount that is gone", (elsewhere / "gone").string(), false},
                          Case{"our own mount", self.parent_path().string(), true},
                          Case{"our mount's root", self.parent_path().parent_path().string(), true}}) {
        SCOPED_TRACE(c.name);
        // This image file is never created, so the decision rests on the mount alone and not on
        // whether the image exists.
        testing::ScopedEnv image("APPIMAGE", (elsewhere / "Other.AppImage").string());
        testing::ScopedEnv mount("APPDIR", c.mount);
        Settings s = product_settings();
        EXPECT_EQ(s.kind, c.ours ? "appimage" : "bin");
        // The kind and the target have to change together: an image's kind with the program's own
        // path, or the reverse, would put the wrong sort of file in place.
        EXPECT_EQ(s.target, c.ours ? elsewhere / "Other.AppImage" : self);
    }
}

}  // namespace
}  // namespace velnor::platform::updater
