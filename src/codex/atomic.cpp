#include "codex/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "util/crash.hpp"

namespace velnor::codex::atomic {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempPrefix = ".kestrune-tmp-";
constexpr int kTempAttempts = 65536;

// The parent as the user would read it: none for "/" and "", "" for a bare name.
std::optional<fs::path> parent_of(const fs::path& target) {
    std::string s = target.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    fs::path p(s);
    if (s.empty() || (p.has_root_path() && p.relative_path().empty())) return std::nullopt;
    return p.parent_path();
}

std::string random_suffix() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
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
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0) return;
    mode_t bits = st.st_mode & 0777;
    if (bits == 0 || bits > 0700) ::chmod(dir.c_str(), 0700);
}

std::expected<void, error::Error> write_all(int fd, std::string_view bytes, const fs::path& tmp) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(at_path(tmp, error::os_error_text(errno), tmp));
        }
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

}  // namespace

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
        tmp = *parent / (std::string(kTempPrefix) + random_suffix());
        fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return std::unexpected(at_path(*parent, error::os_error_text(errno), tmp));
    }
    if (fd < 0) return std::unexpected(at_path(*parent, "too many temporary files exist", *parent));

    auto finish = [&]() -> std::expected<void, error::Error> {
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
    if (!result) ::unlink(tmp.c_str());
    return result;
}

std::expected<void, error::Error> write_json_pretty(const fs::path& target, const util::json::ordered_json& value) {
    auto text = util::json::pretty(value);
    if (!text) return std::unexpected(error::Error::json(target, text.error()));
    *text += '\n';
    return write_bytes_with_mode(target, *text, 0600);
}

std::expected<std::optional<std::string>, error::Error> read_bytes_if_exists(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(error::io_errno(path));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = error::io_errno(path);
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

std::expected<void, error::Error> remove_if_exists(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) {
        util::crash::point(path.filename().native(), "removed");
    } else if (errno != ENOENT) {
        return std::unexpected(error::io_errno(path));
    }
    return {};
}

std::expected<void, error::Error> sync_dir(const fs::path& dir) {
    const fs::path opened = dir.empty() ? fs::path(".") : dir;
    int fd = ::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return {};  // nothing was written there
    if (fd < 0) return std::unexpected(error::io_errno(dir));
    auto synced = sync(fd, dir);
    ::close(fd);
    return synced;
}

void remove_stale_temps(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->path().filename().native().starts_with(kTempPrefix) &&
            it->symlink_status(type_ec).type() == fs::file_type::regular)
            ::unlink(it->path().c_str());
    }
}

}  // namespace velnor::codex::atomic
