#pragma once
// Points at which a test build can be made to die as if killed, to prove that no moment of a
// file's rewrite loses what it held. Builds configured without VELNOR_CRASH_POINTS ignore them.
#include <string_view>

namespace velnor::util::crash {

// `file` has reached `step` (for example "config.toml", "renamed"). In a test build,
// VELNOR_CRASH_AT="{file} {step}#{n}" kills the process with SIGKILL the n-th time this point
// is reached, after the line "crash point: {file} {step}#{n}: killed" on standard error, and
// VELNOR_CRASH_AT="list" names every point reached there as "crash point: {file} {step}#{n}".
#ifdef VELNOR_CRASH_POINTS
void point(std::string_view file, std::string_view step);
#else
inline void point(std::string_view, std::string_view) {}
#endif

}  // namespace velnor::util::crash
