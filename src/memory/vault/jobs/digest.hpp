// The digest: one agent turn, on a fixed thread with the built-in memory skill, that turns new memory log
// events into wiki pages and advances the digest cursor (all through the agent's memory tools). It runs
// every six hours from the digest loop and on request; the run registry of the agent runtime lets one
// digest run at a time, whoever started it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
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
// for its end. Handed over by the desktop start-up (the runtime is built after memory).
using MemoryAgentTurn =
    std::function<Task<Status>(platform::framework::AppHandle app, std::string prompt, std::string job_key)>;

// Who runs a memory job: the agent runtime's turn, in the application.
struct MemoryJobRunner {
  MemoryAgentTurn turn;
  std::optional<platform::framework::AppHandle> app;
};

// One memory job: "app handle unavailable" without the application, "the Codex runtime is unavailable"
// without the runtime's side.
[[nodiscard]] Task<Status> run_memory_agent_job(MemoryJobRunner runner, std::string prompt, std::string prefix);

// One digest now, its outcome recorded on the status cell and returned.
[[nodiscard]] Task<Status> run_digest_now(MemoryJobRunner runner);

// The digest loop: a heartbeat, then a digest every `period` (the first one a period after start).
// Never returns; a failed digest is logged and the next tick tries again.
Task<void> run_digest_job(MemoryJobRunner runner, std::chrono::milliseconds period);

}  // namespace tavrin::memory::vault::jobs
