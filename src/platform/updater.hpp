#pragma once
// The application's own updates: check the release manifest and install a signed download,
// over platform::http, with minisign signatures checked by libsodium.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velnor::platform::updater {

// The package manager that installed `program`, when one did: a package owns the path
// (`dpkg-query --search`, `rpm --query --file`), or it lies under /usr. Such a program is updated by
// its package manager, never replaced behind its back.
std::optional<std::string> package_manager_of(const std::filesystem::path& program);

struct Settings {
    std::string endpoint;                // HTTPS manifest URL (build setting; tests pass their own)
    std::string public_key;              // the 152-character base64 minisign public key (build setting)
    std::string current_version;         // "2.0.3"
    std::filesystem::path target;        // the file replaced on install (the running executable)
    std::string kind;                    // "appimage" or "bin"
    std::optional<std::string> ca_file;  // tests: their own CA; product: none (system roots)
    // Asked before a check and an install; tests put their own answer in.
    std::function<std::optional<std::string>(const std::filesystem::path&)> package_manager = package_manager_of;
};

struct Offer {
    std::string version;
    std::string url;
    std::string signature;
    std::string notes;
    std::string pub_date;
};

// From build_config.hpp and /proc/self/exe; the AppImage named by `APPIMAGE` only when the running
// program came from it (the runtime's mount `APPDIR` holds /proc/self/exe).
Settings product_settings();

// None when no newer release exists, and none for a program of a package manager (said once).
std::expected<std::optional<Offer>, std::string> check(const Settings&);

// Removes itself what an earlier download left beside the target when its run was killed; a
// download under way keeps its file.
std::expected<void, std::string> download_and_install(const Settings&, const Offer&);

// Removes our own stale downloads (".{name}.update-XXXXXX" beside the target); one that a
// running download holds is left alone. For the start of the application.
void remove_leftovers(const Settings&);

}  // namespace velnor::platform::updater
