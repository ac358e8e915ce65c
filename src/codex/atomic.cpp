/*
 * Reads and replaces small files so that a reader sees the old content or the new, not a mixture.
 * A write fills a temporary file beside the target, flushes it, sets its mode and renames it over
 * the target. Reads accept regular files up to a size limit and tell a missing file apart from a
 * failure. Two steps are left to the caller: `sync_dir` flushes a directory after renames or
 * removals in it, and `remove_stale_temps` clears temporary files that an interrupted write left
 * behind.
 */
#include "codex/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include "util/crash.hpp"

namespace velnor::codex::atomic {
namespace {

namespace fs = std::filesystem;

// Shared by the writer and `remove_stale_temps`; files left under a former prefix would no longer
// be found.
constexpr std::string_view kTempPrefix = ".kestrune-tmp-";
constexpr int kTempAttempts = 65536;

// The parent as the user would read it: none for "/" and "", "" for a bare name.
std::optional<fs::path> parent_of(const fs::path& target) {
    // Trailing slashes are cut first, so "a/b/" gives "a", as "a/b" does; the library alone would
    // answer "a/b".
    std::string s = target.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    fs::path p(s);
    if (s.empty() || (p.has_root_path() && p.relative_path().empty())) return std::nullopt;
    return p.parent_path();
}

std::string random_suffix() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, so writers in different threads need no lock. Six characters out
    // of 62 give about 57 billion names.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string out(6, ' ');
    for (char& c : out) c = kAlphabet[pick(rng)];
    return out;
}

error::Error at_path(const fs::path& named, const std::string& inner, const fs::path& at) {
    return error::Error::io(named, inner + " at path " + error::path_quoted(at));
}

// A parent open to others, or with no bits at all, becomes 0700; tighter ones stay.
void tighten(const fs::path& dir) {
    struct stat st {};
    // An empty path stands for the current directory, whose bits are left alone.
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0) return;
    mode_t bits = st.st_mode & 0777;
    // 0755 is above 0700 and becomes 0700, while 0500 stays. A failed chmod does not stop the
    // write.
    if (bits == 0 || bits > 0700) ::chmod(dir.c_str(), 0700);
}

std::expected<void, error::Error> write_all(int fd, std::string_view bytes, const fs::path& tmp) {
    // `write` may take fewer bytes than offered: if it takes 4 of 10, the next turn offers the
    // other 6.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(at_path(tmp, error::os_error_text(errno), tmp));
        }
        // Taken as a failure, since trying again after zero bytes could go on without end.
        if (n == 0) return std::unexpected(at_path(tmp, "failed to write whole buffer", tmp));
        bytes.remove_prefix(size_t(n));
    }
    return {};
}

std::expected<void, error::Error> sync(int fd, const fs::path& tmp) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(error::io_errno(tmp));
    }
    return {};
}

// Only regular files are read: a directory reads as the system says, anything else is named.
std::optional<error::Error> not_regular(const fs::path& path, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return error::Error::io(path, error::os_error_text(EISDIR));
    std::string_view kind = S_ISFIFO(st.st_mode)   ? "a named pipe"
                            : S_ISCHR(st.st_mode)  ? "a character device"
                            : S_ISBLK(st.st_mode)  ? "a block device"
                            : S_ISSOCK(st.st_mode) ? "a socket"
                                                   : "of an unknown kind";
    return error::Error::io(path, "not a regular file (" + std::string(kind) + ")");
}

// 16777216 is shown as "16 MiB", 1500 as "1500 bytes".
std::string size_text(std::uint64_t bytes) {
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

error::Error too_large(const fs::path& path, std::uint64_t size, std::size_t limit) {
    return error::Error::io(path, "file too large: " + std::to_string(size) + " bytes (the limit is " +
                                      size_text(limit) + ")");
}

}  // namespace

// On failure the target keeps its old content, though missing parent directories may have been
// created and the parent's bits tightened by then.
std::expected<void, error::Error> write_bytes_with_mode(const fs::path& target, std::string_view bytes, mode_t mode) {
    auto parent = parent_of(target);
    if (!parent) return std::unexpected(error::Error::io(target, "path has no parent"));

    if (!parent->empty()) {
        std::error_code ec;
        fs::create_directories(*parent, ec);
        if (ec) return std::unexpected(error::Error::io(*parent, error::os_error_text(ec.value())));
    }
    tighten(*parent);

    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
        // Placed in the target's own directory because `rename` works only within one file system.
        tmp = *parent / (std::string(kTempPrefix) + random_suffix());
        // O_EXCL refuses a name that is taken, even by a link, and only that case tries another
        // name. Mode 0600 keeps the content private until the final bits are set.
        fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return std::unexpected(at_path(*parent, error::os_error_text(errno), tmp));
    }
    if (fd < 0) return std::unexpected(at_path(*parent, "too many temporary files exist", *parent));

    auto finish = [&]() -> std::expected<void, error::Error> {
        // The order matters: the bytes are flushed and the mode set before the rename, so the
        // target's name never leads to a half-written file or one with the wrong bits. `fchmod` is
        // used because, unlike the mode given to `open`, it is not cut by the umask.
        if (auto w = write_all(fd, bytes, tmp); !w) return w;
        if (auto s = sync(fd, tmp); !s) return s;
        if (::fchmod(fd, mode) != 0) return std::unexpected(error::io_errno(tmp));
        util::crash::point(target.filename().native(), "written");
        if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(error::io_errno(target));
        util::crash::point(target.filename().native(), "renamed");
        return {};
    };
    auto result = finish();
    ::close(fd);
    // After a successful rename the temporary name is gone, so it is removed only on failure.
    if (!result) ::unlink(tmp.c_str());
    return result;
}

std::expected<void, error::Error> write_json_pretty(const fs::path& target, const util::json::ordered_json& value) {
    auto text = util::json::pretty(value);
    if (!text) return std::unexpected(error::Error::json(target, text.error()));
    *text += '\n';
    return write_bytes_with_mode(target, *text, 0600);
}

std::expected<std::optional<std::string>, error::Error> read_bytes_if_exists(const fs::path& path, std::size_t limit) {
    // Looked at before opening: opening some devices has effects of its own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A missing file is a success without a value; an empty file is a success with an empty
        // string.
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(error::io_errno(path));
    }
    if (auto refused = not_regular(path, st)) return std::unexpected(*refused);
    // Should the path have become a pipe since the check, O_NONBLOCK keeps the open from waiting
    // for a writer. O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(error::io_errno(path));
    }
    auto result = [&]() -> std::expected<std::optional<std::string>, error::Error> {
        // Once more on what was opened: the path may have changed in between.
        if (::fstat(fd, &st) != 0) return std::unexpected(error::io_errno(path));
        if (auto refused = not_regular(path, st)) return std::unexpected(*refused);
        // A file of exactly `limit` bytes is still read.
        if (std::uint64_t(st.st_size) > limit) return std::unexpected(too_large(path, std::uint64_t(st.st_size), limit));
        std::string out;
        // The size only reserves memory; the loop reads until the end, whatever the size said.
        out.reserve(std::size_t(st.st_size));
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(error::io_errno(path));
            }
            if (n == 0) break;
            // A file that grows while it is read stops at the limit too.
            if (out.size() + std::size_t(n) > limit) return std::unexpected(too_large(path, out.size() + std::size_t(n), limit));
            out.append(buf, size_t(n));
        }
        return std::optional<std::string>(std::move(out));
    }();
    ::close(fd);
    return result;
}

// False when the path is missing or cannot be looked at; a link is judged by what it points to.
bool exists_but_not_a_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

std::expected<void, error::Error> remove_if_exists(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) {
        // Reached only when a file was really removed; one already missing is a success without
        // this point.
        util::crash::point(path.filename().native(), "removed");
    } else if (errno != ENOENT) {
        return std::unexpected(error::io_errno(path));
    }
    return {};
}

std::expected<void, error::Error> sync_dir(const fs::path& dir) {
    // The parent of a bare file name is the empty path, which cannot be opened, so "." takes its
    // place.
    const fs::path opened = dir.empty() ? fs::path(".") : dir;
    int fd = ::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return {};  // nothing was written there
    if (fd < 0) return std::unexpected(error::io_errno(dir));
    auto synced = sync(fd, dir);
    ::close(fd);
    return synced;
}

// Must not run while a write into the same directory is under way: its temporary file matches too,
// and the rename would then fail. Errors are passed over, so files may remain.
void remove_stale_temps(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // `symlink_status` does not follow links, so a link with this prefix is left in place.
        if (it->path().filename().native().starts_with(kTempPrefix) &&
            it->symlink_status(type_ec).type() == fs::file_type::regular)
            ::unlink(it->path().c_str());
    }
}

}  // namespace velnor::codex::atomic
