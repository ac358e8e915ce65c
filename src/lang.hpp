#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::lang {

// Looks up an environment variable; the seam tests use.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The first preferred language tag: LANGUAGE's first entry, LC_ALL, LC_MESSAGES, then LANG;
// empty ones skipped, "C" and "POSIX" are English, nothing at all is "en".
std::string preferred_language(const EnvLookup& env);

// Whether the system language is Chinese (its tag begins with "zh").
bool detect();
bool detect_with(const EnvLookup& env);

}  // namespace velnor::lang
