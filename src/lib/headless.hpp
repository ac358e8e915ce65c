#pragma once
// The headless command host: every command driven without a display, one JSON line at a time.
//   in:  {"id":1,"cmd":"get_status","args":{}}
//   out: {"id":1,"ok":true,"result":…} or {"id":1,"ok":false,"error":"…"}, and events as
//        {"event":"claude-install-log","payload":"…"}; logs stay on standard error.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/shell.hpp"

namespace velnor::lib::headless {

// Writes whole lines to a file descriptor from a thread of its own, so that any thread can
// hand it a line without waiting and no two lines ever interleave.
class Writer {
public:
    explicit Writer(int fd);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Queues `value` as one line of compact JSON; dropped once the writer is closed.
    void post(const ordered_json& value);
    // Writes everything queued, then stops.
    void close();

private:
    void loop();

    int fd_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    bool closing_ = false;
    std::thread thread_;
};

// The shell this host gives the command surface: events go out through `writer`; there is
// no window, so surfacing the popover and the window appearance do nothing; `exit` and `request_restart` both call
// `on_exit` (a headless host is restarted by whoever started it).
Shell make_shell(std::shared_ptr<Writer> writer, std::function<void()> on_exit);

// Serves standard input until its end or SIGTERM, SIGINT or SIGHUP; gives the exit status.
int run();

}  // namespace velnor::lib::headless
