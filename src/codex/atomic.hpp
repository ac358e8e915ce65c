#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "error.hpp"
#include "util/json.hpp"

namespace velnor::codex::atomic {

// Writes `bytes` to a temporary file beside `target` and renames it over `target`:
// readers see the old file or the new one, never part of either.
std::expected<void, error::Error> write_bytes_with_mode(const std::filesystem::path& target, std::string_view bytes,
                                                        mode_t mode);

// Pretty JSON with a final newline, 0600.
std::expected<void, error::Error> write_json_pretty(const std::filesystem::path& target,
                                                    const util::json::ordered_json& value);

template <class T>
    requires requires(const T& t) { to_json(t); }
std::expected<void, error::Error> write_json_pretty(const std::filesystem::path& target, const T& record) {
    return write_json_pretty(target, to_json(record));
}

// What a read takes at most: far above any real configuration or record file. state.json gets
// more room, for the one-value-per-line snapshots that older releases wrote.
inline constexpr std::size_t kReadLimit = std::size_t(16) << 20;
inline constexpr std::size_t kStateReadLimit = std::size_t(1) << 30;

// Absent when the file does not exist. Only a regular file (links followed) is read, without
// ever waiting on it (a named pipe would block the reader for good); a file above `limit`
// bytes is refused with its size.
std::expected<std::optional<std::string>, error::Error> read_bytes_if_exists(const std::filesystem::path& path,
                                                                             std::size_t limit = kReadLimit);

// Exactly one JSON document of the record's shape, a member given twice rejected.
template <class T>
std::expected<std::optional<T>, error::Error> read_json_if_exists(const std::filesystem::path& path) {
    auto bytes = read_bytes_if_exists(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<T>{};
    auto doc = util::json::parse(**bytes, util::json::Duplicates::Reject);
    if (!doc) return std::unexpected(error::Error::json(path, doc.error()));
    auto record = T::from_json(*doc);
    if (!record) return std::unexpected(error::Error::json(path, record.error()));
    return std::optional<T>(std::move(*record));
}

// Something stands at `path` (links followed) that is not a regular file: a directory, a pipe.
bool exists_but_not_a_file(const std::filesystem::path& path);

// Success when the file is already gone.
std::expected<void, error::Error> remove_if_exists(const std::filesystem::path& path);

// Flushes the directory's entries to stable storage, so that the renames and removals done in
// it survive a power loss; a write's own flush covers only the file's bytes. A directory that
// does not exist holds nothing to flush. Errors name `dir`.
std::expected<void, error::Error> sync_dir(const std::filesystem::path& dir);

// Removes the temporary files that writes into `dir` left behind when the process died before
// their rename. Failures are ignored: they change nothing of anyone's.
void remove_stale_temps(const std::filesystem::path& dir);

}  // namespace velnor::codex::atomic
