#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "util/json.hpp"

namespace velnor::preferences {

// What the user chose to show about themselves; everything optional.
struct Preferences {
    std::optional<std::string> display_name;
    std::optional<std::string> account_email;

    // A missing file gives the default record and creates nothing.
    static std::expected<Preferences, error::Error> load(const std::filesystem::path& path);
    std::expected<void, error::Error> save(const std::filesystem::path& path) const;

    static std::expected<Preferences, std::string> from_json(const util::json::ordered_json& j);
    bool operator==(const Preferences&) const = default;
};

util::json::ordered_json to_json(const Preferences& prefs);

}  // namespace velnor::preferences
