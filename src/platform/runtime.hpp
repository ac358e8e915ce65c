#pragma once
// The process's asynchronous runtime: one pool for the asynchronous commands and the
// background tasks, and a separate pool for work that blocks a thread for long.
#include "platform/asio.hpp"

namespace velnor::platform::runtime {

// Asynchronous commands, background tasks, the proxy's accept loop and its connections.
asio::thread_pool& tasks();

// Work that blocks its thread for seconds (the Codex model probe), kept off `tasks`.
asio::thread_pool& blocking();

// Stops both pools and waits for the handlers that are running; nothing queued runs after it.
void shutdown();

// True once `shutdown` has begun: a handler waiting on long work gives up instead of holding it.
bool stopping();

}  // namespace velnor::platform::runtime
