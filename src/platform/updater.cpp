/*
 * Finds a newer release through an online manifest and replaces the program's file with it.
 * `check` fetches and validates the JSON manifest, ranks its version against the running one, and
 * gives an `Offer` only when the manifest's is higher. `download_and_install` takes that offer,
 * streams the file into a `TempFile` beside the target, verifies its minisign signatures from disk
 * and renames it into place. Both first ask the settings' package-manager hook and stop when it
 * names an owner. Failures travel back as readable text in `std::expected`, and the target stays
 * untouched until the final rename.
 */
#include "platform/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "error.hpp"
#include "platform/http.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velnor::platform::updater {
namespace {

using util::json::ordered_json;
using namespace std::chrono_literals;

// 256 MiB, handed to the HTTP client as `max_body`: a longer download ends as a body failure, so a
// wrong or endless answer cannot fill the disk.
constexpr std::uint64_t kMaxDownload = 256ull * 1024 * 1024;
// Each time-out covers its whole exchange, not just the connection. The manifest is small and gets
// 30 seconds; the download has to fit a slow line into its hour.
constexpr auto kCheckTimeout = 30s;
constexpr auto kDownloadTimeout = 1h;
constexpr std::string_view kArchPlatform = "linux-x86_64";

// ---- Semantic versions, ordered by major, minor, patch, pre-release, then build.

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    // Dot-separated identifiers kept as text, because numeric and alphanumeric ones rank by
    // different rules and a build identifier may carry leading zeros that a number would lose.
    // Both lists are empty for a plain version such as 1.4.0.
    std::vector<std::string> pre;
    std::vector<std::string> build;
};

// False for empty text, which is how `number` comes to reject the missing middle part of "1..2".
bool is_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == s.npos;
}

// Keeps empty parts so that callers can reject them: "1..2" gives "1", "" and "2", and empty text
// gives one empty part. The parts are views into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t end = s.find(sep, start);
        parts.push_back(s.substr(start, end == s.npos ? s.npos : end - start));
        if (end == s.npos) return parts;
        start = end + 1;
    }
}

std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
    if (!is_digits(s))
        return std::unexpected("invalid " + std::string(what) + " version number `" + std::string(s) + "`");
    // A lone "0" passes, while "01" does not: each number has just one accepted spelling.
    if (s.size() > 1 && s[0] == '0')
        return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
    std::uint64_t v = 0;
    for (char c : s) {
        // Tests before multiplying, since unsigned overflow would wrap silently. With v =
        // 1844674407370955161 a next digit of 5 still fits and gives the largest 64-bit value; a 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - (c - '0')) / 10)
            return std::unexpected("value of " + std::string(what) + " version number exceeds u64::MAX");
        v = v * 10 + std::uint64_t(c - '0');
    }
    return v;
}

// `numbers_strict` refuses leading zeros in numeric identifiers. It is set for pre-releases, so
// "rc.01" fails there, and unset for build metadata, where "01" is accepted.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s, std::string_view what,
                                                                 bool numbers_strict) {
    std::vector<std::string> out;
    for (std::string_view id : split(s, '.')) {
        if (id.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
        if (id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
            id.npos)
            return std::unexpected("unexpected character in " + std::string(what) + " `" + std::string(id) +
                                   "`");
        if (numbers_strict && is_digits(id) && id.size() > 1 && id[0] == '0')
            return std::unexpected("invalid leading zero in " + std::string(what) + " identifier");
        out.emplace_back(id);
    }
    return out;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
    Version v;
    std::string_view core = text;
    // The build part has to come off first, because it may contain dashes of its own.
    // "1.2.3-rc.1+b-7" yields build "b-7", then pre-release "rc" and "1", then core "1.2.3";
    // looking for the dash first would misread "1.2.3+b-7" as having a pre-release.
    if (auto plus = core.find('+'); plus != core.npos) {
        auto build = identifiers(core.substr(plus + 1), "build metadata", false);
        if (!build) return std::unexpected(build.error());
        v.build = std::move(*build);
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != core.npos) {
        auto pre = identifiers(core.substr(dash + 1), "pre-release", true);
        if (!pre) return std::unexpected(pre.error());
        v.pre = std::move(*pre);
        core = core.substr(0, dash);
    }
    auto parts = split(core, '.');
    if (parts.size() != 3)
        return std::unexpected("`" + std::string(text) + "` is not a version of the form major.minor.patch");
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    const char* names[] = {"major", "minor", "patch"};
    for (int i = 0; i < 3; ++i) {
        auto n = number(parts[i], names[i]);
        if (!n) return std::unexpected(n.error());
        *fields[i] = *n;
    }
    return v;
}

// Numeric identifiers by value, before any alphanumeric one; others in ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool an = is_digits(a), bn = is_digits(b);
    if (an && bn) {
        // Compares numbers of any length without converting them, so nothing can overflow: with
        // leading zeros gone, the longer one is larger, and equal lengths compare digit by digit.
        // An identifier of only zeros finds no other digit, so `min` turns the result into its
        // size and leaves an empty view, which ranks lowest.
        std::string_view av = a.substr(std::min(a.find_first_not_of('0'), a.size()));
        std::string_view bv = b.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (auto c = av.size() <=> bv.size(); c != 0) return c;
        if (auto c = av <=> bv; c != 0) return c;
        // Equal values with different spellings still need an order: "1" ranks below "01".
        // Otherwise two different build identifiers would count as equal.
        return a.size() <=> b.size();
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    // When one list is the start of the other, the longer ranks higher: "rc" comes before "rc.1".
    return a.size() <=> b.size();
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
        return c;
    // A release ranks above its pre-releases.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
    // Build metadata breaks the last tie, so 1.2.3+2 ranks above 1.2.3+1 and both rank above plain
    // 1.2.3. A rebuild of the same version can therefore be offered as an update.
    return compare_lists(a.build, b.build);
}

// ---- The release manifest.

const std::string* text_member(const ordered_json& object, std::string_view key) {
    const ordered_json* v = util::json::find(object, key);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// Gives a message only for a member that is present with the wrong type. Absent and null both
// pass, so optional fields may be written either way and a required one needs its own test.
std::optional<std::string> type_error(const ordered_json& object, std::string_view key, bool is_map = false) {
    const ordered_json* v = util::json::find(object, key);
    if (!v || v->is_null() || (is_map ? v->is_object() : v->is_string())) return std::nullopt;
    return "invalid type: " + std::string(util::json::type_name(*v)) + ", expected " +
           (is_map ? "a map" : "a string") + " for `" + std::string(key) + "`";
}

std::string deserialize_error(std::string_view cause) {
    return "failed to deserialize update response: " + std::string(cause);
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
    return out + "]";
}

// Picks the download for this machine. A `platforms` object takes precedence: once it is there,
// the top-level `url` and `signature` are not consulted, even when no entry in it matches.
std::expected<Offer, std::string> offer_from(const ordered_json& doc, const Settings& settings) {
    Offer offer;
    if (const std::string* notes = text_member(doc, "notes")) offer.notes = *notes;
    if (const std::string* date = text_member(doc, "pub_date")) offer.pub_date = *date;

    const ordered_json* platforms = util::json::find(doc, "platforms");
    if (platforms && platforms->is_object()) {
        std::vector<std::string> names;
        // The more specific name is tried first: kind "appimage" looks for "linux-x86_64-appimage"
        // and then for "linux-x86_64". An empty kind leaves just the general name.
        if (!settings.kind.empty()) names.push_back(std::string(kArchPlatform) + "-" + settings.kind);
        names.emplace_back(kArchPlatform);
        for (const std::string& name : names) {
            const ordered_json* entry = util::json::find(*platforms, name);
            if (!entry || !entry->is_object()) continue;
            const std::string* url = text_member(*entry, "url");
            const std::string* signature = text_member(*entry, "signature");
            // An entry lacking either half is passed over as if absent, so a URL is never paired
            // with a signature from another entry.
            if (!url || !signature) continue;
            offer.url = *url;
            offer.signature = *signature;
            return offer;
        }
        if (names.size() == 1)
            return std::unexpected("the platform `" + names[0] +
                                   "` was not found in the response `platforms` object");
        return std::unexpected("None of the fallback platforms `" + quoted_list(names) +
                               "` were found in the response `platforms` object");
    }
    const std::string* url = text_member(doc, "url");
    if (!url) return std::unexpected(std::string("the `url` field was not set on the updater response"));
    const std::string* signature = text_member(doc, "signature");
    if (!signature)
        return std::unexpected(std::string("the `signature` field was not set on the updater response"));
    offer.url = *url;
    offer.signature = *signature;
    return offer;
}

bool is_https(std::string_view url) {
    return url.size() > 8 && util::text::ascii_iequals(url.substr(0, 8), "https://");
}

// ---- Minisign signatures.

std::expected<std::string, std::string> from_base64(std::string_view text) {
    // Base64 decodes to fewer bytes than it has characters, so a buffer of the text's length is
    // enough; `len` then gives the real size. No characters are set to be ignored and no end
    // pointer is passed, so a stray blank, line break or trailing character makes the decoding
    // fail.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::unexpected(std::string("not valid base64"));
    out.resize(len);
    return out;
}

// Drops empty lines at the end, so a final line break does not upset the exact line counts the two
// parsers demand. Empty lines elsewhere stay and are counted.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::string_view line : split(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);  // the comment is signed as written: keep its blanks
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512 hash
    KeyId id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};
};

// The setting is base64 around the whole text of a minisign key file, whose second line is base64
// again, hence two rounds of decoding.
std::expected<PublicKey, std::string> parse_public_key(std::string_view setting) {
    auto fail = [](std::string why) { return std::unexpected("invalid update public key: " + why); };
    auto text = from_base64(setting);
    if (!text) return fail(text.error());
    auto lines = lines_of(*text);
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
        return fail("expected a comment line and a key line");
    auto raw = from_base64(lines[1]);
    if (!raw) return fail(raw.error());
    // The decoded line is 42 bytes: the 2-byte algorithm tag, the 8-byte key id and the 32-byte
    // key. The exact length test is what lets the copies below use fixed offsets.
    if (raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || !raw->starts_with("Ed"))
        return fail("not an Ed25519 key");
    PublicKey key;
    std::memcpy(key.id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
    return key;
}

// Decodes the outer base64 into the four lines of a minisign signature file, then the two
// signatures inside it. It checks form only; `verify_file` does the cryptographic part.
std::expected<Signature, std::string> parse_signature(std::string_view setting) {
    auto fail = [](std::string why) { return std::unexpected("invalid update signature: " + why); };
    auto text = from_base64(setting);
    if (!text) return fail(text.error());
    auto lines = lines_of(*text);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
        return fail("expected four lines: comment, signature, trusted comment, global signature");
    auto raw = from_base64(lines[1]);
    if (!raw) return fail(raw.error());
    // 2 bytes of tag, 8 of key id and 64 of signature make 74, so the copies from offsets 2 and 10
    // stay inside the buffer.
    if (raw->size() != 2 + 8 + crypto_sign_BYTES) return fail("the signature line has the wrong length");
    Signature sig;
    if (raw->starts_with("ED"))
        sig.prehashed = true;
    else if (!raw->starts_with("Ed"))
        return fail("unknown signature algorithm");
    std::memcpy(sig.id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, sig.signature.size());
    // Stored without its prefix but otherwise unchanged, because the global signature is computed
    // over these exact bytes; trimming it would make a good signature fail.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = from_base64(lines[3]);
    if (!global) return fail(global.error());
    if (global->size() != crypto_sign_BYTES) return fail("the global signature has the wrong length");
    std::memcpy(sig.global.data(), global->data(), sig.global.size());
    return sig;
}

// `sodium_init` returns 1 when the library is already set up, so only a negative result is a
// failure and repeated installs may call this again.
std::optional<std::string> init_sodium() {
    if (sodium_init() < 0) return std::string("could not initialise libsodium");
    return std::nullopt;
}

constexpr std::string_view kBadSignature = "the update's signature does not verify against the update key";

// The global signature covers the file's signature and its trusted comment. The file is read
// back from disk, so what is checked is exactly what will be installed.
std::expected<void, std::string> verify_file(int fd, std::uint64_t size, const PublicKey& key,
                                             const Signature& sig) {
    // The signed message is the 64 raw signature bytes followed directly by the comment text.
    // Checking it first costs little and spares hashing the whole file when it fails.
    std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global_message += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0)
        return std::unexpected(std::string(kBadSignature));

    const unsigned char* data = nullptr;
    void* map = MAP_FAILED;
    // `mmap` refuses a length of zero, so an empty file is verified as a null pointer with length
    // 0. `map` then keeps its `MAP_FAILED` value, which also tells the clean-up that there is
    // nothing to unmap.
    if (size > 0) {
        map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED)
            return std::unexpected("could not read the download: " + error::os_error_text(errno));
        data = static_cast<const unsigned char*>(map);
    }
    // Holds the result instead of returning at once, so that the mapping is released on both
    // outcomes.
    int bad;
    if (sig.prehashed) {
        // The maximum output size is 64 bytes, which is BLAKE2b-512. A shorter hash would be a
        // different value, not a prefix of this one, and would not match the signature.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data, size, nullptr, 0);
        bad = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        bad = crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data());
    }
    if (map != MAP_FAILED) ::munmap(map, size);
    if (bad != 0) return std::unexpected(std::string(kBadSignature));
    return {};
}

// ---- Installing.

std::string path_error(std::string_view what, const std::filesystem::path& path, int err) {
    return std::string(what) + " " + error::path_quoted(path) + ": " + error::os_error_text(err);
}

// A bare file name has no parent path; "." stands in so that the directory can still be opened and
// listed.
std::filesystem::path directory_of(const std::filesystem::path& file) {
    std::filesystem::path dir = file.parent_path();
    return dir.empty() ? "." : dir;
}

// For a target named "app" this gives ".app.update-". `TempFile::create` and `remove_leftovers`
// both build on it, so the names one makes are the names the other looks for.
std::string temp_prefix(const std::filesystem::path& target) {
    std::string prefix = ".";
    prefix += target.filename().native();
    prefix += ".update-";
    return prefix;
}

// A download beside the target; removed on every way out unless installed. Locked while it
// is written, so that a leftover can be told from a download under way.
class TempFile {
  public:
    static std::expected<TempFile, std::string> create(const std::filesystem::path& target) {
        // The file lies in the target's own directory because `rename` replaces a file in one step
        // only within a single file system. `mkostemp` overwrites the six X's in `pattern`, which
        // afterwards holds the real name.
        std::string pattern = (directory_of(target) / (temp_prefix(target) + "XXXXXX")).string();
        int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(path_error("could not create a file in", directory_of(target), errno));
        TempFile file(fd, pattern);
        // The kernel drops this lock when the descriptor closes, even if the process is killed, so
        // a file left by a crash is found unlocked. On failure here `file` goes out of scope and
        // removes what was just created.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            return std::unexpected(path_error("could not lock", file.path(), errno));
        return file;
    }
    // Takes the descriptor over and leaves -1 behind, so that it is closed once, by the final
    // owner. `create` relies on this move to hand the file out.
    TempFile(TempFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // The file now lives under another name: nothing to remove.
    void release() { path_.clear(); }

  private:
    TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::filesystem::path path_;
};

// `write` may accept fewer bytes than given, so the loop drops what was taken and goes on with the
// rest; a signal merely repeats the call. On false, the caller reads `errno` for the reason.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

// Gives 0 or the error number itself, so callers need not read `errno` afterwards.
int fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::string host_failure(const http::Failure& failure) {
    if (failure.head_too_large)
        return "the update host's response head is too large (more than " +
               std::to_string(http::kHeadLimit >> 10) + " KiB)";
    return failure.message;
}

// Both requests go over HTTPS only, redirects included, and name the running version.
http::Request updater_request(const Settings& settings, const std::string& url, std::string accept) {
    http::Request request;
    request.url = url;
    request.headers = {{"Accept", std::move(accept)},
                       {"User-Agent", "velnor-updater/" + settings.current_version}};
    request.https_only = true;
    request.ca_file = settings.ca_file;
    return request;
}

// Whether `program` exits 0 with these arguments; false when it cannot run.
bool succeeds(std::string program, std::vector<std::string> args) {
    util::process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    auto child = util::process::spawn(command);
    if (!child) return false;
    auto status = child->wait();
    return status && status->success();
}

// The program's own image, when it runs from an AppImage: every process an AppImage starts
// inherits APPIMAGE, so it counts only when its runtime's mount holds the running executable.
std::optional<std::filesystem::path> own_appimage(const std::filesystem::path& executable) {
    const char* image = std::getenv("APPIMAGE");
    const char* mount = std::getenv("APPDIR");
    if (!image || !*image || !mount || !*mount) return std::nullopt;
    std::error_code ec;
    // Resolves symbolic links in the mount path, since `executable` comes from /proc/self/exe
    // already resolved and the two would otherwise differ in spelling.
    const std::filesystem::path dir = std::filesystem::canonical(mount, ec);
    if (ec) return std::nullopt;
    // Compares whole path components, not characters: mount "/tmp/m1" contains
    // "/tmp/m1/usr/bin/app" but not "/tmp/m12/app". Reaching the end of `dir` means that every
    // component of it matched.
    auto [end, _] = std::mismatch(dir.begin(), dir.end(), executable.begin(), executable.end());
    if (end != dir.end()) return std::nullopt;
    return std::filesystem::path(image);
}

}  // namespace

std::optional<std::string> package_manager_of(const std::filesystem::path& program) {
    const std::string path = program.string();
    // dpkg-query reads its argument as a pattern: only a plain path is asked about.
    if (path.find_first_of("*?[]\\") == std::string::npos && succeeds("dpkg-query", {"--search", path}))
        return "dpkg";
    if (succeeds("rpm", {"--query", "--file", path})) return "rpm";
    // Falls back on the location when neither tool claims the file. An absolute path iterates as
    // "/", "usr", "bin" and so on, so the second component is tested; the increment is checked
    // against the end because "/" alone has no second one.
    auto first = program.begin();
    if (program.is_absolute() && first != program.end() && ++first != program.end() && *first == "usr")
        return "the system's package manager";
    return std::nullopt;
}

Settings product_settings() {
    Settings s;
    s.endpoint = build_config::kUpdateEndpoint;
    s.public_key = build_config::kUpdatePublicKey;
    s.current_version = build_config::kVersion;
    std::error_code ec;
    // Reads the link to get the executable's real path, however the program was started. If that
    // fails, the AppImage test below is skipped.
    s.target = std::filesystem::read_symlink("/proc/self/exe", ec);
    s.kind = "bin";
    // An AppImage runs from a read-only mount: the file to replace is the image itself.
    if (auto image = ec ? std::nullopt : own_appimage(s.target)) {
        s.target = *image;
        s.kind = "appimage";
    }
    return s;
}

std::expected<std::optional<Offer>, std::string> check(const Settings& settings) {
    // Its package manager updates such a program: an offer could only fail when clicked.
    if (auto manager = settings.package_manager ? settings.package_manager(settings.target) : std::nullopt) {
        // Logs the reason once per process; `exchange` lets just one of several concurrent checks
        // see false.
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            util::log::line("update check: " + error::path_quoted(settings.target) + " was installed by " +
                            *manager + ", which updates it; no in-app update is offered");
        return std::nullopt;
    }
    if (!is_https(settings.endpoint))
        return std::unexpected("the update endpoint must be an https address: " + settings.endpoint);
    auto client = http::Client::build(kCheckTimeout);
    if (!client) return std::unexpected(client.error());
    http::Request request = updater_request(settings, settings.endpoint, "application/json");
    auto response = client->send(request);
    if (!response) {
        if (response.error().head_too_large) return std::unexpected(host_failure(response.error()));
        return std::unexpected("could not reach the update endpoint: " + response.error().message);
    }
    // The endpoint's way to say that there is no update. It has no body, so it must be handled
    // before the JSON is parsed.
    if (response->status == 204) return std::nullopt;
    if (response->status < 200 || response->status > 299)
        return std::unexpected(std::string("update endpoint did not respond with a successful status code"));
    if (response->body_failure)
        return std::unexpected("could not read the update response: " + response->body_failure->message);

    auto doc = util::json::parse(response->body, util::json::Duplicates::Reject, "platforms");
    if (!doc) return std::unexpected(deserialize_error(doc.error()));
    if (!doc->is_object())
        return std::unexpected(deserialize_error("invalid type: " + std::string(util::json::type_name(*doc)) +
                                                 ", expected a map"));
    const std::string* version_text = text_member(*doc, "version");
    if (!version_text) {
        if (auto bad = type_error(*doc, "version")) return std::unexpected(deserialize_error(*bad));
        return std::unexpected(deserialize_error("missing field `version`"));
    }
    // Optional fields are checked for type before the versions are compared, so a malformed
    // manifest is reported even when it announces nothing newer.
    for (std::string_view key : {"notes", "pub_date", "url", "signature"})
        if (auto bad = type_error(*doc, key)) return std::unexpected(deserialize_error(*bad));
    if (auto bad = type_error(*doc, "platforms", true)) return std::unexpected(deserialize_error(*bad));
    auto version = parse_version(*version_text);
    if (!version) return std::unexpected(deserialize_error(version.error()));
    if (const std::string* date = text_member(*doc, "pub_date"); date && !util::time::parse_rfc3339(*date))
        return std::unexpected("invalid value for `pub_date`: `" + *date +
                               "` is not an RFC 3339 date and time");

    auto current = parse_version(settings.current_version);
    if (!current)
        return std::unexpected("the running version " + settings.current_version + ": " + current.error());
    // An equal or older version is not an error, just no offer; this also keeps a manifest that
    // was rolled back from causing a downgrade.
    if (compare(*version, *current) <= 0) return std::nullopt;

    // The platform is looked up only for a newer version, so a manifest without this platform is
    // no error while the program is up to date.
    auto offer = offer_from(*doc, settings);
    if (!offer) return std::unexpected(offer.error());
    offer->version = *version_text;
    return std::move(*offer);
}

std::expected<void, std::string> download_and_install(const Settings& settings, const Offer& offer) {
    if (auto manager = settings.package_manager ? settings.package_manager(settings.target) : std::nullopt)
        return std::unexpected(error::path_quoted(settings.target) + " was installed by " + *manager +
                               ": update Velnor with " + *manager + " instead (nothing was changed)");
    if (auto failed = init_sodium()) return std::unexpected(*failed);
    // Everything that can be checked before the download is.
    auto key = parse_public_key(settings.public_key);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_signature(offer.signature);
    if (!sig) return std::unexpected(sig.error());
    // The id only tells which key was used and proves nothing by itself. Comparing it here gives a
    // clearer message than a failed verification, and gives it before the download.
    if (sig->id != key->id)
        return std::unexpected(std::string("the update was signed with another key (key id mismatch)"));
    if (!is_https(offer.url))
        return std::unexpected("the update download must be an https address: " + offer.url);

    // Read before the download for two reasons: a missing target fails early, and its mode is
    // needed later for the new file.
    struct stat target_stat {};
    if (::stat(settings.target.c_str(), &target_stat) != 0)
        return std::unexpected(path_error("could not read", settings.target, errno));

    auto client = http::Client::build(kDownloadTimeout);
    if (!client) return std::unexpected(client.error());
    // Runs before this download's own file exists, so only earlier ones are considered.
    remove_leftovers(settings);
    auto temp = TempFile::create(settings.target);
    if (!temp) return std::unexpected(temp.error());

    // Set by the body callback when a write fails. Returning false there surfaces as a general
    // body failure, so this is tested first after `send` to report the disk error, such as a full
    // disk, instead of a network one.
    std::optional<int> write_errno;
    http::Request request = updater_request(settings, offer.url, "application/octet-stream");
    request.max_body = kMaxDownload;
    request.on_body = [&](std::string_view piece) {
        if (write_all(temp->fd(), piece)) return true;
        write_errno = errno;
        return false;
    };
    auto response = client->send(request);
    if (write_errno) return std::unexpected(path_error("could not write", temp->path(), *write_errno));
    if (!response) return std::unexpected("the update download failed: " + host_failure(response.error()));
    if (response->status < 200 || response->status > 299)
        return std::unexpected("the update download failed: " + http::status_text(response->status));
    if (response->body_failure)
        return std::unexpected("the update download failed: " + response->body_failure->message);

    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (int err = fsync_retrying(temp->fd()))
        return std::unexpected(path_error("could not write", temp->path(), err));
    struct stat downloaded {};
    if (::fstat(temp->fd(), &downloaded) != 0)
        return std::unexpected(path_error("could not read", temp->path(), errno));
    if (auto verified = verify_file(temp->fd(), std::uint64_t(downloaded.st_size), *key, *sig); !verified)
        return std::unexpected(verified.error());
    // `mkostemp` creates the file readable and writable by its owner only, so without this the new
    // program could not be run. The mask drops the file type bits: 0100755 becomes 0755.
    if (::fchmod(temp->fd(), target_stat.st_mode & 07777) != 0)
        return std::unexpected(path_error("could not set the mode of", temp->path(), errno));
    // Rename last: the target is the old file or the new one, never half of either.
    if (::rename(temp->path().c_str(), settings.target.c_str()) != 0)
        return std::unexpected(path_error("could not replace", settings.target, errno));
    // The old temporary name no longer belongs to this download, so the destructor should close
    // the descriptor without unlinking anything.
    temp->release();
    if (int dir = ::open(directory_of(settings.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        fsync_retrying(dir);  // the new name survives a crash; a failure here changes nothing installed
        ::close(dir);
    }
    return {};
}

// Deletes downloads that an interrupted run left beside the target. It works as best it can: a
// file it cannot open or lock is skipped, and a directory error ends the loop without a report.
void remove_leftovers(const Settings& settings) {
    const std::string prefix = temp_prefix(settings.target);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory_of(settings.target), ec), end; !ec && it != end;
         it.increment(ec)) {
        // The name must be the prefix plus exactly six letters or digits, the form `mkostemp`
        // produces. ".app.update-a1B2c3" matches, while ".app.update-notes.txt" is left alone.
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6 ||
            name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                                   prefix.size()) != std::string::npos)
            continue;
        // `O_NOFOLLOW` refuses a symbolic link, and `O_NONBLOCK` keeps the open from hanging on a
        // named pipe with that name.
        int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        // Only a regular file of the current user is removed, and only if its lock is free: a
        // running download holds the lock, so the non-blocking attempt fails and its file stays.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(it->path().c_str());
        ::close(fd);
    }
}

}  // namespace velnor::platform::updater
