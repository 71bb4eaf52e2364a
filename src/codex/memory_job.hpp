// The agent runtime's side of a memory background job (the digest): one turn on the job's fixed chat
// thread with the built-in memory skill attached, nobody watching its output, judged by how it ended.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::codex {

// Runs `prompt` on the thread `job_key` and waits for the turn to end. Fails with the step's text
// ("the Codex runtime is unavailable", the run registry's refusal while a run of the key is under way,
// the turn's own error text) or "The Codex job did not complete" when the turn ended unfinished.
[[nodiscard]] Task<Status> run_memory_agent_turn(platform::framework::AppHandle app, std::string prompt,
                                                 std::string job_key);

}  // namespace tavrin::codex
