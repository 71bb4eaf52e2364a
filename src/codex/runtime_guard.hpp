// The runtime guard process mode (--tavrin-runtime-guard): runs the agent runtime under a guard process.
#pragma once

#include <span>
#include <string>

namespace tavrin::codex {

// Answers 2 when fewer than three arguments follow the flag; otherwise runs the guarded agent runtime and
// answers its exit code.
int run_runtime_guard_executor(std::span<const std::string> args);

}  // namespace tavrin::codex
