#pragma once
// How a second launch reaches the running instance: a Unix socket beside the instance lock on
// which the only thing ever said is "surface\n".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::lib::instance_socket {

inline constexpr std::string_view kFileName = "instance.sock";
inline constexpr std::string_view kSurface = "surface\n";

// Listens on the socket in `data_dir`, owner-only, replacing a file left by an instance that is
// gone. Only the holder of the instance lock may call it. The descriptor is non-blocking and
// closed on exec.
std::expected<int, std::string> listen(const std::filesystem::path& data_dir);

// Stops listening and removes the socket, so that a later launch does not talk to a closed door.
void close(int listen_fd, const std::filesystem::path& data_dir);

// Asks the instance listening in `data_dir` to surface its popover; false when none listens.
bool notify_surface(const std::filesystem::path& data_dir);

// What stands at the socket path in `data_dir` in place of a socket, said so that a person can
// remove it; none when the path is free or holds a socket. `listen` replaces a file itself, never
// a directory.
std::optional<std::string> obstacle(const std::filesystem::path& data_dir);

// Accepts one waiting connection: its descriptor (non-blocking, closed on exec); none when the
// peer runs as another user, whose connection is closed at once; the error number when nothing
// could be taken (EAGAIN: nobody waits; EMFILE: no descriptor to spare).
std::expected<std::optional<int>, int> accept_own(int listen_fd);

enum class Verdict { More, Surface, Ignore };

// What the bytes received so far on one connection ask for: wait for more, surface, or nothing.
Verdict judge(std::string_view received);

}  // namespace velnor::lib::instance_socket
