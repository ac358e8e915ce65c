/*
 * Runs the atomic file helpers against real temporary directories and judges them by what is left
 * on disk: permission bits, directory entries, bytes, and the path and text of the returned error.
 * The write tests expect the bytes to pass through a temporary file beside the target, which is
 * gone afterwards whether the write succeeds or fails. The read and JSON tests keep a missing file
 * apart from a failed read. Where a test changes the umask, a signal handler or a size limit,
 * which belong to the whole process, it puts them back before the first assertion that could leave
 * the test.
 */
#include "codex/atomic.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "support/temp.hpp"

namespace velnor::codex::atomic {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sorted because directory_iterator promises no order. Comparing the full list makes a leftover
// temporary file show up as an extra name.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AtomicWrite, TightensAnOpenParentAndKeepsTighterOnes) {
    struct Case { unsigned before, after; };
    // The result is no plain mask: 0755 loses its group and other bits, yet 0644 and 0555 keep
    // theirs, and a directory with no bits at all is raised to 0700.
    for (const Case& c : {Case{0, 0700}, Case{0711, 0700}, Case{0755, 0700}, Case{0777, 0700}, Case{0644, 0644},
                          Case{0555, 0555}, Case{0700, 0700}, Case{0600, 0600}}) {
        SCOPED_TRACE(c.before);
        TempDir tmp;
        fs::path dir = tmp / "d";
        fs::create_directory(dir);
        ::chmod(dir.c_str(), c.before);
        // Tests run as root, so even a 0555 directory takes the file.
        ASSERT_TRUE(write_bytes_with_mode(dir / "f", "x", 0600));
        EXPECT_EQ(mode_of(dir), c.after);
    }
}

TEST(AtomicWrite, CreatesMissingDirectoriesAndTightensOnlyTheParent) {
    TempDir tmp;
    // With this mask a directory created as 0777 ends up 0755, which is what the two upper levels
    // must show. Only the direct parent, c, is brought down to 0700.
    mode_t old = ::umask(022);
    auto r = write_bytes_with_mode(tmp / "a/b/c/file", "data", 0600);
    ::umask(old);
    ASSERT_TRUE(r);
    EXPECT_EQ(mode_of(tmp / "a"), 0755u);
    EXPECT_EQ(mode_of(tmp / "a/b"), 0755u);
    EXPECT_EQ(mode_of(tmp / "a/b/c"), 0700u);
    EXPECT_EQ(read_file(tmp / "a/b/c/file"), "data");
}

TEST(AtomicWrite, SetsExactlyTheRequestedBitsWhateverTheMask) {
    TempDir tmp;
    write_file(tmp / "f", "old");
    ::chmod((tmp / "f").c_str(), 0644);
    // A mask of 0777 strips every bit from a newly created file, so 0755 can come out only if the
    // mode is set explicitly after creation. The old file's 0644 must not carry over either.
    for (mode_t mask : {mode_t(0), mode_t(077), mode_t(0777)}) {
        for (mode_t bits : {mode_t(0600), mode_t(0755), mode_t(0640)}) {
            mode_t old = ::umask(mask);
            auto r = write_bytes_with_mode(tmp / "f", "new", bits);
            ::umask(old);
            ASSERT_TRUE(r);
            EXPECT_EQ(mode_of(tmp / "f"), bits);
        }
    }
    EXPECT_EQ(read_file(tmp / "f"), "new");
}

TEST(AtomicWrite, TemporaryFileIsNamedBesideTheTarget) {
    TempDir tmp;
    // Non-blocking, so that a missing event makes read fail at once instead of hanging the test.
    // The watch has to be in place before the write, since inotify reports nothing that happened
    // earlier.
    int fd = ::inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, tmp.path().c_str(), IN_CREATE), 0);
    ASSERT_TRUE(write_bytes_with_mode(tmp / "target", "x", 0600));

    // Aligned because the buffer is read through an inotify_event pointer. The name follows the
    // fixed header, so the buffer must be larger than the struct.
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    ASSERT_GT(n, 0);
    // Looks at the first event alone: with IN_CREATE watched, the first name created must be the
    // temporary one, not "target".
    auto* ev = reinterpret_cast<inotify_event*>(buf);
    EXPECT_TRUE(std::regex_match(std::string(ev->name), std::regex(R"(\.kestrune-tmp-[A-Za-z0-9]{6})"))) << ev->name;
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"target"});
}

TEST(AtomicWrite, ReplacesASymlinkAndLeavesItsTargetAlone) {
    TempDir tmp;
    write_file(tmp / "real", "original");
    fs::create_symlink(tmp / "real", tmp / "link");
    // The link itself is replaced by a regular file. Writing through it would have changed "real"
    // instead.
    ASSERT_TRUE(write_bytes_with_mode(tmp / "link", "new", 0600));
    EXPECT_FALSE(fs::is_symlink(tmp / "link"));
    EXPECT_EQ(read_file(tmp / "link"), "new");
    EXPECT_EQ(read_file(tmp / "real"), "original");
}

TEST(AtomicWrite, FailuresNameTheirPathAndLeaveNothingBehind) {
    TempDir tmp;
    fs::create_directory(tmp / "dir");
    // A directory can't be replaced by a file. The error must name the target the caller asked
    // for, and the listing proves that the temporary file was removed.
    auto into_dir = write_bytes_with_mode(tmp / "dir", "x", 0600);
    ASSERT_FALSE(into_dir);
    EXPECT_EQ(into_dir.error().kind, error::Kind::Io);
    EXPECT_EQ(into_dir.error().path, tmp / "dir");
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"dir"});

    for (const char* target : {"/", ""}) {
        auto r = write_bytes_with_mode(target, "x", 0600);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), std::string("io error on ") + target + ": path has no parent");
    }

    // A file where the parent should be.
    write_file(tmp / "plain", "p");
    auto r = write_bytes_with_mode(tmp / "plain/child", "x", 0600);
    ASSERT_FALSE(r);
    // The error names the parent, not the child, because the parent is what can't serve as a
    // directory. On Linux, error 20 is ENOTDIR.
    EXPECT_EQ(r.error().path, tmp / "plain");
    EXPECT_NE(r.error().source.find("(os error 20)"), std::string::npos) << r.error().display();
}

TEST(AtomicWrite, AWriteThatFailsMidwayKeepsTheOldFileWhole) {
    TempDir tmp;
    write_file(tmp / "config", "old contents");
    std::string big(64 * 1024, 'n');

    // By default SIGXFSZ ends the process. Ignored, it lets the oversized write return EFBIG, the
    // error 27 expected below.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Lowers the soft limit alone, so it can be raised again up to the untouched hard limit. The
    // 65536 bytes of `big` can't fit in 1000, so the write breaks off partway.
    small.rlim_cur = 1000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = write_bytes_with_mode(tmp / "config", big, 0600);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r);
    const std::string shown = r.error().display();
    // The temporary file is named twice: as the path and behind " at path ".
    std::smatch m;
    ASSERT_TRUE(std::regex_match(shown, m, std::regex(R"re(io error on (.*/\.kestrune-tmp-\w{6}): File too large \(os error 27\) at path "(.*)")re")))
        << shown;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_EQ(read_file(tmp / "config"), "old contents");
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"config"});
}

TEST(AtomicRead, MissingIsAbsentAndOtherFailuresAreErrors) {
    TempDir tmp;
    // The result has two layers: the outer one tells success from error, the inner one whether the
    // file existed. Missing is a success with an empty inner value, and removing a missing file
    // succeeds too.
    auto missing = read_bytes_if_exists(tmp / "none");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_TRUE(remove_if_exists(tmp / "none"));

    auto dir = read_bytes_if_exists(tmp.path());
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().path, tmp.path());
    EXPECT_FALSE(remove_if_exists(tmp.path()));

    // The length is given because a plain literal would stop at the NUL and lose "b". Getting all
    // 3 bytes back shows that the contents are not treated as a C string.
    write_file(tmp / "f", std::string("a\0b", 3));
    EXPECT_EQ(**read_bytes_if_exists(tmp / "f"), std::string("a\0b", 3));
    ASSERT_TRUE(remove_if_exists(tmp / "f"));
    EXPECT_FALSE(fs::exists(tmp / "f"));
}

// Only a regular file is read, and never one above the limit: a pipe or a device would block
// the reader or fill its memory.
TEST(AtomicRead, RefusesWhatIsNoRegularFileAndWhatIsTooLarge) {
    TempDir tmp;
    // Nobody opens this pipe for writing, so an ordinary blocking open for reading would hang
    // here.
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", tmp / "zero");
    fs::create_symlink(tmp / "pipe", tmp / "to-pipe");
    write_file(tmp / "big", "");
    // Growing an empty file usually leaves it sparse, so 16 MiB costs little disk space. The size
    // is 16777216 + 1 = 16777217, the number in the expected message.
    fs::resize_file(tmp / "big", kReadLimit + 1);
    write_file(tmp / "limit", "");
    fs::resize_file(tmp / "limit", kReadLimit);
    fs::create_symlink(tmp / "limit", tmp / "to-limit");
    struct Case {
        std::string name, source;
    };
    for (const Case& c : {Case{"pipe", "not a regular file (a named pipe)"},
                          Case{"to-pipe", "not a regular file (a named pipe)"},
                          Case{"zero", "not a regular file (a character device)"},
                          Case{"big", "file too large: 16777217 bytes (the limit is 16 MiB)"}}) {
        SCOPED_TRACE(c.name);
        auto read = read_bytes_if_exists(tmp / c.name);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), error::Error::io(tmp / c.name, c.source));
    }
    // The limit is inclusive, and a link to a regular file is followed. The next line reads the
    // file refused above by passing a larger limit.
    EXPECT_EQ(read_bytes_if_exists(tmp / "to-limit").value()->size(), kReadLimit);
    EXPECT_EQ(read_bytes_if_exists(tmp / "big", kStateReadLimit).value()->size(), kReadLimit + 1);
}

// The smallest type read_json_if_exists can build. The outcome of `required` isn't looked at here,
// so a missing name has to surface through `finish`, before the half-filled Probe could be
// returned.
struct Probe {
    std::string name;
    static std::expected<Probe, std::string> from_json(const util::json::ordered_json& j) {
        auto r = util::json::Reader::open(j, "struct Probe");
        if (!r) return std::unexpected(r.error());
        Probe p;
        r->required("name", p.name);
        if (auto done = r->finish(); !done) return std::unexpected(done.error());
        return p;
    }
};

TEST(AtomicJson, ReadsExactlyOneDocument) {
    TempDir tmp;
    struct Case { std::string_view bytes; bool ok; };
    // Whitespace around the document is accepted. An empty file is an error, unlike a missing one,
    // and so are a second document, a repeated key and an absent field.
    for (const Case& c : {Case{" {\"name\": \"a\"}\n", true}, Case{"", false}, Case{"{\"name\": \"a\"} {}", false},
                          Case{"{\"name\": \"a\", \"name\": \"b\"}", false}, Case{"{}", false}}) {
        SCOPED_TRACE(std::string(c.bytes));
        write_file(tmp / "r.json", c.bytes);
        auto r = read_json_if_exists<Probe>(tmp / "r.json");
        EXPECT_EQ(bool(r), c.ok);
        if (!r) {
            EXPECT_TRUE(r.error().display().starts_with("invalid JSON in " + (tmp / "r.json").string() + ": "));
        }
    }
    auto missing = read_json_if_exists<Probe>(tmp / "none.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST(AtomicJson, WritesPrettyWithOneFinalNewline) {
    TempDir tmp;
    ASSERT_TRUE(write_json_pretty(tmp / "e.json", util::json::ordered_json::object()));
    EXPECT_EQ(read_file(tmp / "e.json"), "{}\n");
    EXPECT_EQ(mode_of(tmp / "e.json"), 0600u);

    // The byte 0xFF never occurs in valid UTF-8, so the value can't be serialised. The failure
    // must come before the target is created, hence the check that no file exists.
    util::json::ordered_json bad = {{"k", std::string("\xFF")}};
    auto r = write_json_pretty(tmp / "bad.json", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, error::Kind::Json);
    EXPECT_FALSE(fs::exists(tmp / "bad.json"));
}

}  // namespace
}  // namespace velnor::codex::atomic
