/*
 * Lists which of a tool's folders are absent, merges such lists without duplicates, and later
 * removes the recorded folders that are empty. Names are relative to a root, "." being the root
 * itself; parents come first in a merged list and last during removal.
 */
#include "switch/folders.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace velnor::switching::folders {
namespace {

namespace fs = std::filesystem;

fs::path under(const fs::path& root, std::string_view name) { return name == kSelf ? root : root / name; }

// The self comes before anything under it.
int depth(std::string_view name) { return name == kSelf ? 0 : 1; }

}  // namespace

std::vector<std::string> missing(const fs::path& root, std::initializer_list<std::string_view> names) {
    std::vector<std::string> out;
    for (std::string_view name : names) {
        std::error_code ec;
        // When the check itself fails the name is left out, so a folder in an unknown state is not
        // listed as absent.
        if (!fs::exists(under(root, name), ec) && !ec) out.emplace_back(name);
    }
    return out;
}

void add(std::vector<std::string>& into, const std::vector<std::string>& more) {
    for (const std::string& name : more)
        if (std::find(into.begin(), into.end(), name) == into.end()) into.push_back(name);
    // For example, {"skills"} gaining {"."} becomes {".", "skills"}.
    std::stable_sort(into.begin(), into.end(), [](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
}

void remove_if_empty(const fs::path& root, const std::vector<std::string>& names) {
    std::vector<std::string> ordered = names;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
    // Children go first because rmdir on the root fails while skills is still inside it.
    for (const std::string& name : ordered) {
        if (name != kSelf && name != kSkills) continue;
        // Fails, harmlessly, while anything is in it.
        ::rmdir(under(root, name).c_str());
    }
}

}  // namespace velnor::switching::folders
