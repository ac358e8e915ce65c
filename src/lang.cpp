/*
 * Picks one language tag from the environment and tests whether it starts with "zh", through a
 * lookup that callers can replace.
 */
#include "lang.hpp"

#include "util/os.hpp"
#include "util/text.hpp"

namespace velnor::lang {

std::string preferred_language(const EnvLookup& env) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = env(name);
        if (!value) continue;
        // "zh_CN:en" gives "zh_CN"; ":en" gives an empty tag, so the next variable is tried.
        std::string tag = value->substr(0, value->find(':'));
        if (tag.empty()) continue;
        if (tag == "C" || tag == "POSIX" || tag.starts_with("C.") || tag.starts_with("POSIX.")) return "en";
        return tag;
    }
    return "en";
}

bool detect_with(const EnvLookup& env) {
    return util::text::ascii_lower(preferred_language(env)).starts_with("zh");
}

bool detect() {
    return detect_with([](const char* name) { return util::os::env_text(name); });
}

}  // namespace velnor::lang
