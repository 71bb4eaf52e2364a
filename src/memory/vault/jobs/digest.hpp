// The digest: one agent turn, on a fixed thread with the built-in memory skill, that turns new memory log
// events into wiki pages and advances the digest cursor (all through the agent's memory tools). It runs
// every six hours from the digest loop and on request; the run registry of the agent runtime lets one
// digest run at a time, whoever started it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory::vault::jobs {

inline constexpr std::string_view kDigestCell = "memory-digest-job";
inline constexpr std::string_view kDigestPrefix = "tavrin-memory-digest-";
inline constexpr std::string_view kDigestPrompt =
    "$tavrin-memory Process new log events, write or update wiki pages for any recurring concepts you find, "
    "and advance the digest cursor. Report nothing on success.";
inline constexpr std::string_view kMemorySkillName = "tavrin-memory";
// Under the agent home's `skills` folder.
inline constexpr std::string_view kMemorySkillFile = "tavrin/tavrin-memory/SKILL.md";

// "job-" and the prefix without its trailing hyphens: the run's chat thread key.
std::string memory_job_key(std::string_view prefix);

// The agent runtime's side of a memory job: runs `prompt` as one turn on the thread `job_key` and waits
// for its end. Registered by the desktop start-up (the runtime is built after memory).
using MemoryAgentTurn =
    std::function<Task<Status>(platform::framework::AppHandle app, std::string prompt, std::string job_key)>;
void set_memory_agent_turn(MemoryAgentTurn turn);

// One memory job through the process-wide application: "app handle unavailable" before the desktop
// start-up stored it, "the Codex runtime is unavailable" without the runtime's side.
[[nodiscard]] Task<Status> run_memory_agent_job(std::string prompt, std::string prefix);

// One digest now, its outcome recorded on the status cell and returned.
[[nodiscard]] Task<Status> run_digest_now();

// The digest loop: a heartbeat, then a digest every digest period (the first one period after start).
// Never returns; a failed digest is logged and the next tick tries again.
Task<void> run_digest_job();

}  // namespace tavrin::memory::vault::jobs
