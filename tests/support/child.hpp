#pragma once
// Test support: runs a real program to its end with both outputs captured, killing it after a
// generous limit so that a stuck run fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "util/process.hpp"

namespace velnor::testing {

struct ChildOutput {
    std::optional<util::process::ExitStatus> status;
    std::string out, err;
};

inline ChildOutput run_to_end(const util::process::Command& command,
                              std::chrono::seconds limit = std::chrono::seconds(90)) {
    namespace process = util::process;
    ChildOutput result;
    auto child = process::spawn(command);
    if (!child) {
        ADD_FAILURE() << child.error().display();
        return result;
    }
    std::thread out_reader([&] { result.out = process::read_to_end(child->stdout_pipe).value_or(""); });
    std::thread err_reader([&] { result.err = process::read_to_end(child->stderr_pipe).value_or(""); });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!result.status) {
        auto polled = child->try_wait();
        if (!polled) break;
        result.status = *polled;
        if (result.status) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << command.program << " did not finish in time";
            child->kill();
            result.status = child->wait().value_or(process::ExitStatus{});
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out_reader.join();
    err_reader.join();
    return result;
}

}  // namespace velnor::testing
