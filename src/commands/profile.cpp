/*
 * Reads and writes the user's display name and avatar. The name is one field of the preferences
 * file and is changed by loading, editing and saving the whole; the avatar is a file of its own in
 * the data directory, handled as raw bytes. Paths are resolved afresh on each call and nothing is
 * cached between calls. Avatar checks happen on the way in only: reading returns whatever the file
 * holds.
 */
#include "commands/profile.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "codex/atomic.hpp"
#include "preferences.hpp"
#include "state.hpp"
#include "util/text.hpp"

namespace velnor::commands {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {137, 80, 78, 71, 13, 10, 26, 10};

std::filesystem::path avatar_file(const state::AppPaths& paths) { return paths.data_dir / "avatar.png"; }

// The avatar commands answer the operating system's own text, without the path.
std::unexpected<std::string> os_text(const error::Error& e) {
    return std::unexpected(e.kind == error::Kind::Io ? e.source : e.display());
}

}  // namespace

Result<std::optional<std::string>> get_display_name() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return err(paths.error());
    auto prefs = preferences::Preferences::load(paths->preferences_file());
    if (!prefs) return err(prefs.error());
    return prefs->display_name;
}

Result<void> set_display_name(std::optional<std::string> name) {
    auto paths = state::AppPaths::resolve();
    if (!paths) return err(paths.error());
    // A damaged file is reported, never overwritten.
    auto prefs = preferences::Preferences::load(paths->preferences_file());
    if (!prefs) return err(prefs.error());
    // Stays empty for an absent or blank name, which clears the stored one: "  Dev  " is saved as
    // "Dev", and "   " as no name.
    std::optional<std::string> trimmed;
    if (name) {
        std::string_view t = util::text::trim(*name);
        if (!t.empty()) trimmed = std::string(t);
    }
    prefs->display_name = std::move(trimmed);
    if (auto saved = prefs->save(paths->preferences_file()); !saved) return err(saved.error());
    return {};
}

Result<std::optional<std::vector<std::uint8_t>>> get_avatar() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return err(paths.error());
    auto bytes = codex::atomic::read_bytes_if_exists(avatar_file(*paths));
    if (!bytes) return os_text(bytes.error());
    // No file is a success without a value, distinct from a read error.
    if (!*bytes) return std::nullopt;
    return std::vector<std::uint8_t>((*bytes)->begin(), (*bytes)->end());
}

Result<void> set_avatar(const std::vector<std::uint8_t>& bytes) {
    // The limit is inclusive: exactly kMaxAvatarBytes passes. Both checks come before any disk
    // access, so a rejected upload leaves the current avatar in place.
    if (bytes.size() > kMaxAvatarBytes) {
        return std::unexpected("avatar too large (" + std::to_string(bytes.size()) + " bytes, max " +
                               std::to_string(kMaxAvatarBytes) + ")");
    }
    // The size test must come first, because this form of std::equal reads as many bytes as the
    // signature has, whatever the input's length. Only the signature is compared; the image itself
    // is not decoded.
    if (bytes.size() < kPngSignature.size() || !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
        return std::unexpected(std::string("avatar is not a PNG (bad magic bytes)"));
    }
    auto paths = state::AppPaths::resolve();
    if (!paths) return err(paths.error());
    std::error_code ec;
    // The data directory may not exist yet. One that is already there is no error, so ec stays
    // clear.
    std::filesystem::create_directories(paths->data_dir, ec);
    if (ec) return std::unexpected(error::os_error_text(ec.value()));
    // A view over the caller's bytes, not a copy; it is used only while `bytes` is alive.
    std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = codex::atomic::write_bytes_with_mode(avatar_file(*paths), data, 0600); !written) {
        return err(written.error());
    }
    return {};
}

Result<void> clear_avatar() {
    auto paths = state::AppPaths::resolve();
    if (!paths) return err(paths.error());
    if (auto removed = codex::atomic::remove_if_exists(avatar_file(*paths)); !removed) return os_text(removed.error());
    return {};
}

}  // namespace velnor::commands
