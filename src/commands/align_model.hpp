#pragma once
// Keeps the Codex CLI's default model among those the gateway offers while Codex is switched on.
#include <functional>
#include <optional>
#include <string>

namespace velnor::commands {

// One alignment run: the model list and the ranking first, without any lock; then, under the
// switch lock, a re-check that Codex is still on and at most one rewrite of config.toml.
// Reports nothing; some failures are logged. Blocks its thread (the ranking may run `codex`).
void align_codex_model(std::optional<std::string> base_url);

// Starts `align_codex_model` on the asynchronous runtime and returns at once; nobody waits for it.
void spawn_align_codex_model(std::optional<std::string> base_url);

// Tests see (or run) the runs that would be started; an empty function restores the runtime.
using AlignSpawner = std::function<void(std::optional<std::string>)>;
void set_align_spawner_for_tests(AlignSpawner spawner);

}  // namespace velnor::commands
