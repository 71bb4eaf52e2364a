#include "memory/vault/jobs/digest.hpp"

#include <mutex>

#include "memory/infra/job_loop.hpp"
#include "memory/vault/paths.hpp"
#include "status/cells.hpp"

namespace tavrin::memory::vault::jobs {
namespace {

std::mutex g_turn_mutex;
MemoryAgentTurn g_turn;  // guarded by g_turn_mutex

}  // namespace

std::string memory_job_key(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '-') prefix.remove_suffix(1);
  return "job-" + std::string(prefix);
}

void set_memory_agent_turn(MemoryAgentTurn turn) {
  std::lock_guard lock(g_turn_mutex);
  g_turn = std::move(turn);
}

Task<Status> run_memory_agent_job(std::string prompt, std::string prefix) {
  std::optional<platform::framework::AppHandle> app = memory_app_handle();
  if (!app) co_return fail("app handle unavailable");
  MemoryAgentTurn turn;
  {
    std::lock_guard lock(g_turn_mutex);
    turn = g_turn;
  }
  if (!turn) co_return fail("the Codex runtime is unavailable");
  Task<Status> running = turn(*app, std::move(prompt), memory_job_key(prefix));
  co_return co_await std::move(running);
}

Task<Status> run_digest_now() {
  status::record_status_heartbeat(kDigestCell);
  Task<Status> running = run_memory_agent_job(std::string(kDigestPrompt), std::string(kDigestPrefix));
  Status digested = co_await std::move(running);
  if (digested) {
    status::record_status_ok(kDigestCell);
  } else {
    status::record_status_error(kDigestCell, digested.error());
  }
  co_return digested;
}

Task<void> run_digest_job() {
  status::record_status_heartbeat(kDigestCell);
  PeriodicTimer timer(memory_job_timings().digest_period);
  co_await timer.tick();
  while (true) {
    co_await timer.tick();
    Task<Status> running = run_digest_now();
    if (Status digested = co_await std::move(running); !digested) {
      job_log_line("memory::digest tick failed: " + digested.error().what());
    }
  }
}

}  // namespace tavrin::memory::vault::jobs
