#pragma once
// The command dispatcher: the one door from the user interface to the system's own logic.
#include <span>
#include <string>
#include <string_view>

#include "lib/command_table.hpp"
#include "lib/shell.hpp"

namespace velnor::lib {

// The application's commands.
std::span<const table::Command> command_table();

// Answers `call` (a synchronous command, before returning) or starts the task that will
// (an asynchronous one), and returns true. A name not in the table runs nothing, leaves the
// call unanswered and returns false: the bridge then answers `command_not_found`.
bool invoke_handler(const Shell& shell, Call call);

// "Command {name} not found".
std::string command_not_found(std::string_view name);

// The version the application reports.
std::string app_version();

}  // namespace velnor::lib
