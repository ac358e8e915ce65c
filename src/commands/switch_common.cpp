/*
 * Keeps state.json and a tool's own files in step when a write fails part-way. Either the tool's
 * file changes first, between `remember_file` and `write_state_or_put_back`, or the record goes
 * first through `write_state_ahead` and `undo_state` takes it back if the rewrite fails. The
 * state.json writes here all pass through `write_state`, so a writer installed by a test governs
 * each of them.
 */
#include "commands/switch_common.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "codex/atomic.hpp"
#include "util/log.hpp"

namespace velnor::commands {
namespace {

namespace atomic = codex::atomic;

StateWriter& test_writer() {
    static StateWriter writer;
    return writer;
}

}  // namespace

FileBefore remember_file(const std::filesystem::path& path) {
    FileBefore before;
    before.path = path;
    auto bytes = atomic::read_bytes_if_exists(path);
    // Unreadable differs from absent: `known` stays false, so a later put-back cannot delete a
    // file that merely could not be read.
    if (!bytes) return before;
    before.known = true;
    before.bytes = std::move(*bytes);
    struct stat st {};
    // The mask drops the file type, so 0100644 becomes 0644; when `stat` fails, the default 0600
    // stands.
    if (before.bytes && ::stat(path.c_str(), &st) == 0) before.mode = st.st_mode & 07777;
    return before;
}

void put_back_files(std::span<const FileBefore> files, std::string_view prefix) {
    for (const FileBefore& file : files) {
        if (!file.known) continue;
        // No bytes means the file did not exist before, so putting it back means removing it.
        auto done = file.bytes ? atomic::write_bytes_with_mode(file.path, *file.bytes, file.mode)
                               : atomic::remove_if_exists(file.path);
        if (!done) {
            std::string line(prefix);
            util::log::line(line + "could not put " + error::path_text(file.path) +
                            " back after state.json failed: " + done.error().display());
        }
    }
}

std::expected<void, error::Error> write_state(const state::AppPaths& paths, const state::AppState& state) {
    if (const StateWriter& writer = test_writer()) return writer(paths.state_file(), state);
    return atomic::write_json_pretty(paths.state_file(), state);
}

std::expected<void, error::Error> write_state_or_put_back(const state::AppPaths& paths, const state::AppState& state,
                                                          std::span<const FileBefore> files, std::string_view prefix) {
    auto written = write_state(paths, state);
    if (!written) put_back_files(files, prefix);
    return written;
}

std::expected<void, error::Error> write_state_ahead(const state::AppPaths& paths,
                                                    const state::AppState& state) {
    if (auto written = write_state(paths, state); !written) return written;
    // An error from this flush is reported although state.json already has its new content.
    return atomic::sync_dir(paths.state_file().parent_path());
}

void undo_state(const state::AppPaths& paths, const state::AppState& before, std::string_view prefix) {
    if (auto written = write_state(paths, before); !written) {
        std::string line(prefix);
        util::log::line(
            line + "could not put state.json back after the rewrite failed: " + written.error().display());
    }
}

Result<AppStatus> status_after(const state::AppState& state) {
    auto keys = key_suffixes();
    if (!keys) return std::unexpected(std::move(keys.error()));
    return build_status(state, std::move(*keys));
}

bool forget_drift(state::AppState& state, std::string_view tool) {
    auto& list = state.drift_recovered_tools;
    auto gone = std::remove(list.begin(), list.end(), tool);
    // Compared before the erase, which invalidates `gone`. For codex, claude and the tool "codex",
    // `gone` stands at index 1 and the list has changed.
    bool changed = gone != list.end();
    list.erase(gone, list.end());
    return changed;
}

void set_state_writer_for_tests(StateWriter writer) { test_writer() = std::move(writer); }

}  // namespace velnor::commands
