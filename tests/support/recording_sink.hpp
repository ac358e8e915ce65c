#pragma once
// Test support: an event sink that keeps every event, in the order received, and lets a
// test wait until a given event has arrived.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events.hpp"

namespace velnor::testing {

class RecordingSink : public events::Sink {
  public:
    struct Event {
        std::string name;
        util::json::ordered_json payload;
    };

    void emit(std::string_view event, const util::json::ordered_json& payload) noexcept override {
        std::lock_guard guard(mutex_);
        events_.push_back({std::string(event), payload});
        arrived_.notify_all();
    }

    // Waits for `count` events named `name`; false after a generous limit, so a broken run fails
    // the test instead of hanging it.
    bool wait_for(std::string_view name, size_t count = 1) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(60), [&] {
            size_t seen = 0;
            for (const Event& e : events_) seen += e.name == name;
            return seen >= count;
        });
    }

    std::vector<Event> events() const {
        std::lock_guard guard(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Event> events_;
};

}  // namespace velnor::testing
