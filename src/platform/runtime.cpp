#include "platform/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace velnor::platform::runtime {
namespace {

// Command bodies wait on HTTP requests inside their task, so the pool is wider than the
// machine: a few slow requests must not hold up the proxy's connections.
std::size_t task_threads() { return std::max<std::size_t>(8, std::thread::hardware_concurrency()); }

constexpr std::size_t kBlockingThreads = 4;

std::atomic<bool> tasks_started{false};
std::atomic<bool> blocking_started{false};
std::atomic<bool> stop_requested{false};

}  // namespace

asio::thread_pool& tasks() {
    static asio::thread_pool pool(task_threads());
    tasks_started = true;
    return pool;
}

asio::thread_pool& blocking() {
    static asio::thread_pool pool(kBlockingThreads);
    blocking_started = true;
    return pool;
}

void shutdown() {
    stop_requested = true;
    if (tasks_started) tasks().stop();
    if (blocking_started) blocking().stop();
    if (tasks_started) tasks().join();
    if (blocking_started) blocking().join();
}

bool stopping() { return stop_requested; }

}  // namespace velnor::platform::runtime
