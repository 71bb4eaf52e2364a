#include "memory/vault/jobs/digest.hpp"

#include "memory/infra/job_loop.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::memory::vault::jobs {

std::string memory_job_key(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '-') prefix.remove_suffix(1);
  return "job-" + std::string(prefix);
}

Task<Status> run_memory_agent_job(MemoryJobRunner runner, std::string prompt, std::string prefix) {
  if (!runner.app) co_return fail("app handle unavailable");
  if (!runner.turn) co_return fail("the Codex runtime is unavailable");
  Task<Status> running = runner.turn(*runner.app, std::move(prompt), memory_job_key(prefix));
  co_return co_await std::move(running);
}

Task<Status> run_digest_now(MemoryJobRunner runner) {
  status::record_status_heartbeat(kDigestCell);
  Task<Status> running =
      run_memory_agent_job(std::move(runner), std::string(kDigestPrompt), std::string(kDigestPrefix));
  Status digested = co_await std::move(running);
  if (digested) {
    status::record_status_ok(kDigestCell);
  } else {
    status::record_status_error(kDigestCell, digested.error());
  }
  co_return digested;
}

Task<void> run_digest_job(MemoryJobRunner runner, std::chrono::milliseconds period) {
  status::record_status_heartbeat(kDigestCell);
  PeriodicTimer timer(period);
  co_await timer.tick();
  while (true) {
    co_await timer.tick();
    Task<Status> running = run_digest_now(runner);
    if (Status digested = co_await std::move(running); !digested) {
      job_log_line("memory::digest tick failed: " + digested.error().what());
    }
  }
}

}  // namespace tavrin::memory::vault::jobs
