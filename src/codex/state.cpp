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

}  // namespace tavrin::codex
