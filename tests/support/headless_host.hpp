#pragma once
// Test support: `velnor headless` as a child with its own data directory and home, driven line by line.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

namespace velnor::testing {

class HeadlessHost {
public:
    using ordered_json = util::json::ordered_json;

    // How long a silent host may take before it counts as hung: a sanitizer build's host on a
    // loaded machine takes tens of seconds to start; a test still fails well before ctest kills it.
    static constexpr std::chrono::seconds kHang{120};

    // The data directory is dir/data and the home dir/home, unless `extra_env` says otherwise.
    explicit HeadlessHost(const TempDir& dir, std::map<std::string, std::string> extra_env = {}) {
        namespace process = util::process;
        process::Command cmd;
        cmd.program = VELNOR_BINARY;
        cmd.args = {"headless"};
        auto env = process::current_env();
        env["VELNOR_DATA_DIR"] = (dir / "data").string();
        env["VELNOR_TEST_HOME"] = (dir / "home").string();
        for (auto& [k, v] : extra_env) env[k] = v;
        cmd.env = env;
        cmd.in = cmd.out = cmd.err = process::Stdio::Pipe;
        auto child = process::spawn(cmd);
        if (!child) throw std::runtime_error(child.error().display());
        child_.emplace(std::move(*child));
        stderr_reader_ = std::thread([this] { read_errors(); });
    }
    ~HeadlessHost() {
        if (stderr_reader_.joinable()) {
            if (child_->stdin_pipe.valid()) child_->stdin_pipe.close();
            (void)child_->kill();
            stderr_reader_.join();
        }
    }
    HeadlessHost(const HeadlessHost&) = delete;
    HeadlessHost& operator=(const HeadlessHost&) = delete;

    void send(std::string_view bytes) {
        ASSERT_EQ(::write(child_->stdin_pipe.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void close_input() { child_->stdin_pipe.close(); }
    void signal(int sig) { ::kill(child_->pid(), sig); }

    // The next output line, parsed; none at the end of output or after `kHang` of silence.
    std::optional<ordered_json> next() {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                auto j = util::json::parse(line, util::json::Duplicates::Reject);
                EXPECT_TRUE(j.has_value()) << line;
                return j ? std::optional<ordered_json>(*j) : std::nullopt;
            }
            pollfd fd{child_->stdout_pipe.get(), POLLIN, 0};
            if (::poll(&fd, 1, int(std::chrono::milliseconds(kHang).count())) <= 0) return std::nullopt;
            char buf[4096];
            ssize_t n = ::read(child_->stdout_pipe.get(), buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, std::size_t(n));
        }
    }

    // Sends one request and gives its answer line, skipping events and other answers; none
    // when the output ends first.
    std::optional<ordered_json> call(int id, std::string_view cmd, ordered_json args = ordered_json::object()) {
        ordered_json request = {{"id", id}, {"cmd", std::string(cmd)}, {"args", std::move(args)}};
        send(request.dump() + "\n");
        while (auto line = next()) {
            if (const ordered_json* got = util::json::find(*line, "id"); got && *got == id) return line;
        }
        return std::nullopt;
    }

    // The result of a call that must succeed (numbered after the last one); throws with the
    // answer and standard error so far otherwise.
    ordered_json ok(std::string_view cmd, ordered_json args = ordered_json::object()) {
        auto answer = call(++last_id_, cmd, std::move(args));
        if (!answer || (*answer)["ok"] != true)
            throw std::runtime_error(std::string(cmd) + " failed: " + (answer ? answer->dump() : "no answer") +
                                     "\nstderr:\n" + errors());
        return (*answer)["result"];
    }

    // The error text of a call that must fail.
    std::string error(std::string_view cmd, ordered_json args = ordered_json::object()) {
        auto answer = call(++last_id_, cmd, std::move(args));
        if (!answer || (*answer)["ok"] != false)
            throw std::runtime_error(std::string(cmd) + " did not fail: " + (answer ? answer->dump() : "no answer"));
        return (*answer)["error"];
    }

    // Waits until standard error holds `text`.
    bool wait_for_error(std::string_view text, std::chrono::milliseconds bound = kHang) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return errors_.find(text) != std::string::npos; });
    }

    // Ends input and waits for the host to exit.
    util::process::ExitStatus finish() {
        close_input();
        return wait();
    }

    // Every remaining line, then the exit status and what went to standard error.
    std::vector<ordered_json> rest() {
        std::vector<ordered_json> lines;
        while (auto j = next()) lines.push_back(*j);
        return lines;
    }
    util::process::ExitStatus wait() {
        auto status = child_->wait();
        stderr_reader_.join();
        return status.value_or(util::process::ExitStatus{});
    }
    // What standard error held so far; all of it once `wait` has returned.
    std::string errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    void read_errors() {
        char buf[4096];
        for (ssize_t n; (n = ::read(child_->stderr_pipe.get(), buf, sizeof buf)) > 0;) {
            std::lock_guard lock(mutex_);
            errors_.append(buf, std::size_t(n));
            changed_.notify_all();
        }
    }

    std::optional<util::process::Child> child_;
    std::thread stderr_reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string errors_;
    std::string buffer_;
    int last_id_ = 0;
};

}  // namespace velnor::testing
