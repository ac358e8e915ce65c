/*
 * Ties command names to the functions that carry them out. invoke_handler hands a call to dispatch
 * together with the table, which is built once and shared by later calls. An entry holds a name, a
 * function and one descriptor for each parameter, so the table is also where a command's argument
 * names and kinds are fixed.
 */
#include "lib/dispatch.hpp"

#include <vector>

#include "build_config.hpp"
#include "claude/install.hpp"
#include "commands/api_key.hpp"
#include "commands/profile.hpp"
#include "commands/remote_config.hpp"
#include "commands/repair.hpp"
#include "commands/sign_out.hpp"
#include "commands/status.hpp"
#include "commands/switch_off.hpp"
#include "commands/switch_on.hpp"
#include "commands/usage.hpp"
#include "desktop_login.hpp"
#include "diagnostics/report.hpp"
#include "health.hpp"

namespace velnor::lib {

using namespace table;

// Built on the first call; C++ makes that initialisation happen once even if several threads
// arrive together. Descriptors stand in the order of the function's parameters: for get_usage,
// "baseUrl" fills the first and "forceRefresh" the second.
std::span<const Command> command_table() {
    static const std::vector<Command> commands = {
        sync("app_version", app_version),
        sync("get_status", commands::get_status),
        sync("get_display_name", commands::get_display_name),
        sync("set_display_name", commands::set_display_name, OptionalText{"name"}),
        // A picture of up to 2 MiB is read, written and converted off the main thread.
        async("get_avatar", commands::get_avatar),
        async("set_avatar", commands::set_avatar, ByteList{"bytes"}),
        sync("clear_avatar", commands::clear_avatar),
        sync("get_effective_config", commands::get_effective_config),
        async("refresh_remote_config", commands::refresh_remote_config),
        async("login_start", [](const std::string& locale) { return desktop_login::login_start(locale); },
              Text{"locale"}),
        async("login_poll", [] { return desktop_login::login_poll(); }),
        sync("login_cancel", desktop_login::login_cancel),
        sync("health_check", [] { return health::check(); }),
        sync("health_repair", commands::health_repair, TextList{"kinds"}),
        sync("diagnostic_dump", [] { return diagnostics::collect(); }),
        async("validate_and_save_api_key", commands::validate_and_save_api_key, Text{"baseUrl"}, Text{"key"}),
        sync("switch_codex_on", commands::switch_codex_on, Address{"baseUrl"}),
        sync("switch_codex_off", commands::switch_codex_off),
        sync("switch_claude_on", commands::switch_claude_on, Address{"baseUrl"}),
        sync("switch_claude_off", commands::switch_claude_off),
        sync("dismiss_drift_notice", commands::dismiss_drift_notice),
        sync("sign_out", commands::sign_out),
        sync("claude_install_plan", [] { return claude::install::claude_install_plan(); }),
        sync("install_claude_code", [](events::SinkHandle sink) { return claude::install::install_claude_code(sink); },
             App{}),
        sync("set_window_appearance",
             [](const std::string& theme, const std::string& window, const Windows::type& set_appearance) {
                 // The theme is a named argument of the message, while the window comes from the
                 // CallingWindow descriptor, which takes no argument name.
                 return set_appearance(theme, window);
             },
             Text{"theme"}, CallingWindow{}, Windows{}),
        sync("detect_env_conflicts", commands::detect_env_conflicts, Text{"app"}),
        sync("fix_env_conflicts", commands::fix_env_conflicts, RecordList<env_conflicts::EnvConflict>{"conflicts"}),
        sync("detect_stale_codex_auth", commands::detect_stale_codex_auth),
        sync("fix_stale_codex_auth", commands::fix_stale_codex_auth),
        async("test_connection", commands::test_connection, Text{"baseUrl"}),
        async("get_usage", commands::get_usage, Text{"baseUrl"}, Flag{"forceRefresh"}),
    };
    // The span only points into the vector. It stays valid after the return because the vector is
    // static, and const keeps its elements from moving.
    return commands;
}

// Takes the call by value and moves it on, so a caller that moves its own in must not use it
// again.
bool invoke_handler(const Shell& shell, Call call) { return dispatch(command_table(), shell, std::move(call)); }

// The name goes in unchanged and unquoted: "foo" gives "Command foo not found".
std::string command_not_found(std::string_view name) {
    std::string text = "Command ";
    text.append(name).append(" not found");
    return text;
}

std::string app_version() { return build_config::kVersion; }

}  // namespace velnor::lib
