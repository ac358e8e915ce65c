/*
 * Finds assignments in shell start-up files whose variable names match a target's pattern, and
 * deletes chosen ones once a backup is written. detect() turns matching lines into records, which
 * can travel as JSON and come back to fix(). Both use startup_files() for the file list and
 * parse_assignment() for the syntax, so removal recognises the lines that detection reported.
 * fix() checks the returned records against the same files and patterns before it edits.
 */
#include "env_conflicts.hpp"

#include <cstdio>
#include <utility>

#include "codex/atomic.hpp"
#include "state.hpp"
#include "util/os.hpp"
#include "util/safe_write.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velnor::env_conflicts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecord = "struct EnvConflict";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

struct Target {
    std::string_view name;
    std::string_view pattern;
};
// Names are lower case because pattern_for lower-cases its argument, and patterns are upper case
// because name_matches upper-cases the variable name. The pattern may sit anywhere: my_openai_key
// becomes MY_OPENAI_KEY, which contains OPENAI.
constexpr Target kTargets[] = {{"codex", "OPENAI"}, {"claude", "ANTHROPIC"}, {"velnor", "VELNOR_REMOTE_URL"}};

std::optional<std::string_view> pattern_for(std::string_view target) {
    std::string lower = util::text::ascii_lower(target);
    for (const Target& t : kTargets)
        if (t.name == lower) return t.pattern;
    return std::nullopt;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool name_matches(std::string_view name, std::string_view pattern) {
    return ascii_upper(name).find(pattern) != std::string::npos;
}

bool name_matches_any_target(std::string_view name) {
    for (const Target& t : kTargets)
        if (name_matches(name, t.pattern)) return true;
    return false;
}

// The start-up files in scan order: under VELNOR_RC_HOME alone when it is set, else the
// home directory's (when there is one) and then the two system-wide ones.
struct FileList {
    std::vector<fs::path> files;
    bool home_missing = false;
};

FileList startup_files() {
    FileList list;
    std::optional<fs::path> base;
    bool with_etc = false;
    if (auto rc_home = util::os::env_text("VELNOR_RC_HOME")) {
        base = fs::path(*rc_home);
    } else {
        base = util::os::home_dir();
        // Recorded here so that callers can choose: detect() fails on it, while fix() and
        // remove_stale_temps() carry on with the two system-wide files.
        list.home_missing = !base;
        with_etc = true;
    }
    if (base) {
        for (const char* name : {".bashrc", ".bash_profile", ".zshrc", ".zprofile", ".profile"})
            list.files.push_back(*base / name);
    }
    if (with_etc) {
        list.files.emplace_back("/etc/profile");
        list.files.emplace_back("/etc/bashrc");
    }
    return list;
}

// A start-up file as strict UTF-8 text: rewriting it through the lossy decoder would damage it.
std::expected<std::string, error::Error> read_text(const fs::path& path) {
    auto bytes = codex::atomic::read_bytes_if_exists(path);
    if (!bytes) return std::unexpected(bytes.error());
    // detect() skips an absent file, but a file to be edited has to exist, so one deleted since
    // detection is an error here.
    if (!*bytes) return std::unexpected(error::Error::io(path, error::os_error_text(ENOENT)));
    if (!util::text::is_valid_utf8(**bytes)) return std::unexpected(error::Error::io(path, std::string(kNotUtf8)));
    return std::move(**bytes);
}

std::string_view strip_all(std::string_view text, char quote) {
    while (!text.empty() && text.front() == quote) text.remove_prefix(1);
    while (!text.empty() && text.back() == quote) text.remove_suffix(1);
    return text;
}

// `text` without any assignment of `name`, every line break made a plain "\n".
std::string without_assignments(std::string_view text, std::string_view name) {
    // Remembered up front, because the split lines no longer show whether the text ended in a
    // newline.
    bool final_newline = !text.empty() && text.back() == '\n';
    std::string out;
    // A flag is needed because out.empty() would still be true after a blank first line, and its
    // line break would be lost.
    bool first = true;
    for (std::string_view line : util::text::split_lines(text)) {
        auto parsed = parse_assignment(line);
        if (parsed && parsed->name == name) continue;
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    if (final_newline) out += '\n';
    return out;
}

// Records come from the user interface: only a scanned start-up file and a variable that
// detection would report may be edited.
std::optional<std::string> refusal(const EnvConflict& c, const std::string& file, const FileList& scanned) {
    bool known = false;
    // detect() builds source paths with the same path_text, so the texts agree for a record that
    // comes back unchanged.
    for (const fs::path& p : scanned.files)
        if (error::path_text(p) == file) known = true;
    if (!known) return "not a scanned start-up file";
    if (!name_matches_any_target(c.var_name)) return "not a variable that overrides the takeover";
    return std::nullopt;
}

std::expected<void, error::Error> remove_from_file(const fs::path& path, std::string_view name) {
    auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    return util::safe_write::replace_keeping_owner(path, without_assignments(*text, name));
}

}  // namespace

std::expected<EnvConflict, std::string> EnvConflict::from_json(const ordered_json& j) {
    EnvConflict c;
    // The positional form has the fields in the order to_json writes them. The length is checked
    // before the types, so the loop can index four elements.
    if (j.is_array()) {
        std::string* fields[] = {&c.var_name, &c.var_value, &c.source_type, &c.source_path};
        if (j.size() < 4)
            return std::unexpected("invalid length " + std::to_string(j.size()) + ", expected " + std::string(kRecord) +
                                   " with 4 elements");
        if (j.size() > 4)
            return std::unexpected("invalid length " + std::to_string(j.size()) + ", expected fewer elements in array");
        for (std::size_t i = 0; i < 4; ++i) {
            if (!j[i].is_string())
                return std::unexpected("invalid type: " + std::string(util::json::type_name(j[i])) +
                                       ", expected a string");
            *fields[i] = j[i].get<std::string>();
        }
        return c;
    }
    auto r = util::json::Reader::open(j, kRecord);
    if (!r) return std::unexpected(r.error());
    r->required("varName", c.var_name)
        .required("varValue", c.var_value)
        .required("sourceType", c.source_type)
        .required("sourcePath", c.source_path);
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return c;
}

// The member names must stay those from_json reads, because records go out and come back in this
// form.
ordered_json to_json(const EnvConflict& c) {
    ordered_json j = ordered_json::object();
    j["varName"] = c.var_name;
    j["varValue"] = c.var_value;
    j["sourceType"] = c.source_type;
    j["sourcePath"] = c.source_path;
    return j;
}

ordered_json to_json(const BackupInfo& b) {
    ordered_json j = ordered_json::object();
    j["backupPath"] = b.backup_path;
    j["timestamp"] = b.timestamp;
    j["conflicts"] = ordered_json::array();
    for (const EnvConflict& c : b.conflicts) j["conflicts"].push_back(to_json(c));
    return j;
}

std::optional<Assignment> parse_assignment(std::string_view line) {
    std::string_view rest = util::text::trim(line);
    if (rest.empty() || rest.front() == '#') return std::nullopt;
    if (rest.starts_with("export ")) rest.remove_prefix(7);
    // The first = divides the line, so A=b=c gives A and b=c. A line without one, such as export
    // FOO, is no assignment.
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = util::text::trim(rest.substr(0, eq));
    // Double quotes are stripped before single ones, so "'x'" becomes x, while '"x"' keeps its
    // double quotes because they are not at the ends until the second pass.
    std::string_view value = strip_all(strip_all(util::text::trim(rest.substr(eq + 1)), '"'), '\'');
    return Assignment{std::string(name), std::string(value)};
}

std::expected<std::vector<EnvConflict>, error::Error> detect(std::string_view target) {
    std::vector<EnvConflict> found;
    auto pattern = pattern_for(target);
    // An unknown target is not an error: the caller gets an empty list, and no file is looked at.
    if (!pattern) return found;
    FileList list = startup_files();
    if (list.home_missing) return std::unexpected(error::Error::home_missing());

    for (const fs::path& path : list.files) {
        auto bytes = codex::atomic::read_bytes_if_exists(path);
        // A file that is absent, unreadable or not UTF-8 is passed over so that the others are
        // still scanned.
        if (!bytes || !*bytes || !util::text::is_valid_utf8(**bytes)) continue;
        std::string path_text = error::path_text(path);
        std::size_t number = 0;
        for (std::string_view line : util::text::split_lines(**bytes)) {
            ++number;
            auto a = parse_assignment(line);
            if (!a || !name_matches(a->name, *pattern)) continue;
            // fix() acts on the type "file" and takes the path:number form apart again.
            found.push_back({a->name, a->value, "file", path_text + ":" + std::to_string(number)});
        }
    }
    return found;
}

std::expected<BackupInfo, error::Error> fix(std::vector<EnvConflict> conflicts) {
    auto paths = state::AppPaths::resolve();
    if (!paths) return std::unexpected(paths.error());

    BackupInfo info;
    info.timestamp = util::time::stamp(util::time::now());
    info.conflicts = std::move(conflicts);
    // The backup comes first; if it fails, the function returns with no start-up file touched.
    auto written = util::safe_write::write_backup(
        paths->data_dir / "env-backups", "env-backup-" + info.timestamp,
        [&](const fs::path& record) -> std::expected<std::string, error::Error> {
            // The record holds its own path, so this is filled in before `info` is serialised.
            info.backup_path = error::path_text(record);
            auto text = util::json::pretty(to_json(info));
            if (!text) return std::unexpected(error::Error::json(record, text.error()));
            return std::move(*text);
        });
    if (!written) return std::unexpected(written.error());
    info.backup_path = error::path_text(*written);

    FileList scanned = startup_files();
    for (const EnvConflict& c : info.conflicts) {
        if (c.source_type != "file") continue;
        // The last colon is used because the path itself may hold one. The line number is dropped:
        // removal goes by name, so it still works after an earlier removal has shifted the lines.
        std::size_t colon = c.source_path.rfind(':');
        if (colon == std::string::npos) continue;
        std::string file = c.source_path.substr(0, colon);
        if (auto why = refusal(c, file, scanned)) {
            std::fprintf(stderr, "env_conflicts: ignored %s for %s: %s\n", error::path_quoted(file).c_str(),
                         error::path_quoted(c.var_name).c_str(), why->c_str());
            continue;
        }
        // Stops at the first failure; edits already made stay, with the backup on disk. A second
        // record for the same file and name finds nothing left to remove.
        if (auto done = remove_from_file(file, c.var_name); !done) return std::unexpected(done.error());
    }
    return info;
}

void remove_stale_temps() {
    // The rewrite works beside the file a link resolves to.
    for (const fs::path& file : startup_files().files) {
        std::error_code ec;
        fs::path resolved = fs::canonical(file, ec);
        // A file that does not exist has no canonical path and is skipped. If .zshrc links to
        // dotfiles/zshrc, the directory cleaned for it is dotfiles, not the home directory.
        if (!ec) codex::atomic::remove_stale_temps(resolved.parent_path());
    }
}

}  // namespace velnor::env_conflicts
