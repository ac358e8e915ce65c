#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace velnor::util::safe_write {

// The bytes of a backup, given the path it will have (a record may name itself).
using BackupContent = std::function<std::expected<std::string, error::Error>(const std::filesystem::path&)>;

// Writes a new 0600 file "{stem}.json" in `dir`, or "{stem}-1.json", "{stem}-2.json", … when the
// name is taken, so an earlier backup is never replaced. The file appears whole or not at all,
// and is on stable storage when this returns.
// `dir` is created when missing and tightened to 0700 when open to others. Errors name the
// directory or the backup's path.
std::expected<std::filesystem::path, error::Error> write_backup(const std::filesystem::path& dir, std::string_view stem,
                                                                const BackupContent& content);

// Replaces a user's file with `bytes`, keeping its permission bits and owner; a symbolic link
// stays and its target is replaced. A crash or a full disk leaves the old file whole. A file
// the caller may not write is left alone, as an in-place write would fail. Errors name `path`.
std::expected<void, error::Error> replace_keeping_owner(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velnor::util::safe_write
