#pragma once
#include <memory>
#include <string_view>

#include "util/json.hpp"

namespace velnor::events {

// Where the system's events go: the desktop shell sends them to every window, the command
// host to its client. Called from any thread; an implementation never blocks its caller,
// and a delivery that fails is dropped.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void emit(std::string_view event, const util::json::ordered_json& payload) noexcept = 0;
};

// Each thread that sends events keeps its own copy of the handle.
using SinkHandle = std::shared_ptr<Sink>;

}  // namespace velnor::events
