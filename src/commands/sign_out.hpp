#pragma once
#include "commands/result.hpp"
#include "commands/status.hpp"

namespace velnor::commands {

// Forgets the user: every tool switched off, the drift notice cleared, every stored key
// deleted, a pending sign-in dropped, the account e-mail removed. Stops at the first failure,
// keeping what was done before it. Takes the switch lock.
Result<AppStatus> sign_out();

}  // namespace velnor::commands
