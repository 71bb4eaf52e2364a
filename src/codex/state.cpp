#include "codex/state.hpp"

namespace tavrin::codex {

void report_runtime_status(CodexRuntimeState& state, std::string_view status) {
  std::function<void(std::string_view)> reporter;
  {
    std::lock_guard lock(state.reporter_mutex);
    reporter = state.status_reporter;
  }
  if (reporter) reporter(status);
}

void RunRegistry::register_run(const std::string& run_id, Run run) {
  std::lock_guard lock(mutex_);
  runs_[run_id] = std::move(run);
}

void RunRegistry::remove_run(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  runs_.erase(run_id);
}

void RunRegistry::cancel_runs_for_runtime(const std::optional<std::string>& generation) {
  std::lock_guard lock(mutex_);
  for (auto& [id, run] : runs_) {
    if (generation && run.generation != generation) continue;
    run.stopped = true;
    run.cancel.cancel();
  }
}

std::optional<RunRegistry::Run> RunRegistry::find(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(run_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavrin::codex
