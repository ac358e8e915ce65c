#pragma once
// A pasted gateway key: the gateway says whose it is, and it is filed under that tool.
#include <string>

#include "commands/result.hpp"
#include "secrets.hpp"
#include "util/json.hpp"

namespace velnor::commands {

// The answer: the vendor the key was filed under.
struct SavedKey {
    secrets::Vendor vendor = secrets::Vendor::Codex;
};

util::json::ordered_json to_json(const SavedKey& saved);

// Trims the key, asks `base_url` for its model list, stores the key under the vendor that list
// names, drops that vendor's usage cache and, for Claude, hands the key to an active Claude Code.
// Fails with "invalid_api_key" (blank, or rejected), "unrecognized_key", a request's failure code
// or an error's display text. Blocks its thread while the gateway answers; takes no lock itself.
Result<SavedKey> validate_and_save_api_key(const std::string& base_url, const std::string& key);

}  // namespace velnor::commands
