#pragma once
// The folders a takeover makes under a tool's own folder, and taking them away again.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::switching::folders {

// The folder itself and the one under it that the image skill goes in.
inline constexpr std::string_view kSelf = ".";
inline constexpr std::string_view kSkills = "skills";

// Those of `names` (under `root`, parents first) that do not exist yet.
std::vector<std::string> missing(const std::filesystem::path& root, std::initializer_list<std::string_view> names);

// `into` gains the names of `more` it lacks, keeping parents first.
void add(std::vector<std::string>& into, const std::vector<std::string>& more);

// Removes the recorded folders, children first, each only while it is empty. A name that is
// neither `kSelf` nor `kSkills` (a hand-edited state.json) is left alone.
void remove_if_empty(const std::filesystem::path& root, const std::vector<std::string>& names);

}  // namespace velnor::switching::folders
