#include "util/safe_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "codex/atomic.hpp"
#include "util/crash.hpp"

namespace velnor::util::safe_write {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxBackupSuffix = 10000;

// A temporary file in `dir`, open for writing; its path goes to `tmp`.
int open_temp(const fs::path& dir, fs::path& tmp) {
    std::string pattern = (dir / ".kestrune-tmp-XXXXXX").native();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    tmp = pattern;
    return fd;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

bool sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Moves `tmp` to `target` unless `target` exists; false with errno EEXIST when it does.
bool move_no_replace(const fs::path& tmp, const fs::path& target) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE still refuse to link over an existing name.
    if (::link(tmp.c_str(), target.c_str()) != 0) return false;
    ::unlink(tmp.c_str());
    return true;
}

void tighten(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return;
    mode_t bits = st.st_mode & 0777;
    if (bits == 0 || bits > 0700) ::chmod(dir.c_str(), 0700);
}

fs::path backup_name(const fs::path& dir, std::string_view stem, int n) {
    std::string name(stem);
    // Not `"-" + std::to_string(n)`: g++ 12 misreads that as an overlapping copy (GCC bug 105329).
    if (n > 0) name.append("-").append(std::to_string(n));
    name.append(".json");
    return dir / name;
}

// One attempt at `target`: false when the name was taken meanwhile.
std::expected<bool, error::Error> try_backup(const fs::path& dir, const fs::path& target, std::string_view bytes) {
    fs::path tmp;
    int fd = open_temp(dir, tmp);
    if (fd < 0) return std::unexpected(error::io_errno(target));
    bool written = write_all(fd, bytes) && sync(fd) && ::fchmod(fd, 0600) == 0;
    int saved = errno;
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        return std::unexpected(error::Error::io(target, error::os_error_text(saved)));
    }
    util::crash::point(dir.filename().native(), "backup written");
    if (move_no_replace(tmp, target)) {
        util::crash::point(dir.filename().native(), "backup placed");
        return true;
    }
    saved = errno;
    ::unlink(tmp.c_str());
    if (saved == EEXIST) return false;
    return std::unexpected(error::Error::io(target, error::os_error_text(saved)));
}

}  // namespace

std::expected<fs::path, error::Error> write_backup(const fs::path& dir, std::string_view stem,
                                                   const BackupContent& content) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(error::Error::io(dir, error::os_error_text(ec.value())));
    tighten(dir);

    for (int n = 0; n <= kMaxBackupSuffix; ++n) {
        fs::path target = backup_name(dir, stem, n);
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) continue;
        auto bytes = content(target);
        if (!bytes) return std::unexpected(bytes.error());
        auto placed = try_backup(dir, target, *bytes);
        if (!placed) return std::unexpected(placed.error());
        if (!*placed) continue;
        // The backup is what makes the caller's next step safe: it must outlive a power loss.
        if (auto synced = codex::atomic::sync_dir(dir); !synced) return std::unexpected(synced.error());
        return target;
    }
    return std::unexpected(error::Error::io(backup_name(dir, stem, 0), "too many backups with this time stamp"));
}

std::expected<void, error::Error> replace_keeping_owner(const fs::path& path, std::string_view bytes) {
    char resolved_buf[PATH_MAX];
    if (!::realpath(path.c_str(), resolved_buf)) return std::unexpected(error::io_errno(path));
    fs::path resolved(resolved_buf);

    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) return std::unexpected(error::io_errno(path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(error::Error::io(path, error::os_error_text(EINVAL)));
    if (::faccessat(AT_FDCWD, resolved.c_str(), W_OK, AT_EACCESS) != 0) return std::unexpected(error::io_errno(path));

    fs::path tmp;
    int fd = open_temp(resolved.parent_path(), tmp);
    if (fd < 0) return std::unexpected(error::io_errno(path));
    struct stat mine {};
    // Owner before mode: changing the owner may clear set-id bits.
    bool ok = write_all(fd, bytes) && ::fstat(fd, &mine) == 0 &&
              ((mine.st_uid == st.st_uid && mine.st_gid == st.st_gid) || ::fchown(fd, st.st_uid, st.st_gid) == 0) &&
              ::fchmod(fd, st.st_mode & 07777) == 0 && sync(fd);
    int saved = errno;
    ::close(fd);
    // The rename replaces the directory entry: a second hard link to the old file keeps the old text.
    if (ok) util::crash::point(resolved.filename().native(), "written");
    if (ok && ::rename(tmp.c_str(), resolved.c_str()) == 0) {
        util::crash::point(resolved.filename().native(), "renamed");
        return {};
    }
    if (ok) saved = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(error::Error::io(path, error::os_error_text(saved)));
}

}  // namespace velnor::util::safe_write
