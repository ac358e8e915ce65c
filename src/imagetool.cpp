/*
 * Installs and removes a two-file skill, a program and the description that tells how to call it,
 * made by filling placeholders in built-in templates. Ownership is decided by content alone: a
 * file without the marker belongs to the user and is left as it is. Both templates must therefore
 * carry the marker, or a later install would refuse its own files and an uninstall would skip
 * them.
 */
#include "imagetool.hpp"

#include <unistd.h>

#include <algorithm>

#include "codex/atomic.hpp"
#include "imagetool_templates.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velnor::imagetool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToolPlaceholder = "{{TOOL}}";
constexpr std::string_view kScriptPlaceholder = "{{SCRIPT_PATH}}";

// The search resumes after each match in the original text, so a placeholder inside the inserted
// text is not expanded again. `from` must not be empty: it would match at the same position
// forever.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
        out.append(text.substr(at, hit - at));
        out.append(to);
    }
    out.append(text.substr(at));
    return out;
}

// POSIX shell quoting: left bare when every byte is safe, else single-quoted.
std::string shell_quoted(std::string_view text) {
    auto safe = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
    };
    // all_of is true for empty text, hence the separate test; left bare, an empty argument would
    // vanish from the command line.
    if (!text.empty() && std::all_of(text.begin(), text.end(), safe)) return std::string(text);
    return util::text::shell_quoted(text);
}

// A file that is missing passes; one that is ours passes; anything else, unreadable included, refuses.
std::expected<void, error::Error> check_ownership(const fs::path& path) {
    auto bytes = codex::atomic::read_bytes_if_exists(path);
    // An error in `bytes` means the read failed, while an empty optional inside it means there is
    // no file.
    if (bytes && (!*bytes || is_ours(**bytes))) return {};
    return std::unexpected(error::Error::io(path, std::string(kRefusal)));
}

fs::path skill_dir(const fs::path& root, std::string_view name) { return root / "skills" / name; }

}  // namespace

std::string program_text() { return replace_all(templates::kProgram, kToolPlaceholder, "codex"); }

std::string skill_text(const fs::path& program) {
    return replace_all(templates::kSkill, kScriptPlaceholder, shell_quoted(error::path_text(program)));
}

bool is_ours(std::string_view bytes) {
    return util::text::lossy_utf8(bytes).find(kMarker) != std::string::npos;
}

std::expected<void, error::Error> install(const fs::path& codex_home) {
    const fs::path dir = skill_dir(codex_home, kSkillName);
    const fs::path skill = dir / kSkillFile;
    const fs::path program = dir / kProgramFile;
    // Both checks come before the directory is made or anything is written, so a refusal over the
    // second file leaves the first untouched.
    if (auto ok = check_ownership(skill); !ok) return ok;
    if (auto ok = check_ownership(program); !ok) return ok;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(error::Error::io(dir, error::os_error_text(ec.value())));
    // The program goes first, so that if its write fails no new description is left pointing at
    // it.
    if (auto w = codex::atomic::write_bytes_with_mode(program, program_text(), 0755); !w) return w;
    return codex::atomic::write_bytes_with_mode(skill, skill_text(program), 0600);
}

// Files that are missing, unreadable or unmarked are skipped without an error. A failed removal
// ends the call at once, leaving later files and the directory in place.
std::expected<void, error::Error> uninstall_named(const fs::path& root, std::string_view name) {
    const fs::path dir = skill_dir(root, name);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {};
    for (std::string_view file : {kSkillFile, kProgramFile}) {
        const fs::path path = dir / file;
        auto bytes = codex::atomic::read_bytes_if_exists(path);
        if (!bytes || !*bytes || !is_ours(**bytes)) continue;
        if (auto r = codex::atomic::remove_if_exists(path); !r) return r;
    }
    // Fails, harmlessly, while anything of the user's is left in it.
    ::rmdir(dir.c_str());
    return {};
}

// A failure under one root does not stop the others from being handled.
void remove_legacy_skills(const std::vector<fs::path>& roots) {
    for (const fs::path& root : roots) {
        if (auto r = uninstall_named(root, kLegacySkillName); !r)
            util::log::line("legacy image skill not removed under " + error::path_text(root) +
                            " (non-fatal): " + r.error().display());
    }
}

}  // namespace velnor::imagetool
