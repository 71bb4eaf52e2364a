#include "codex/runtime_state.hpp"

namespace tavrin::codex {

Task<void> shutdown_agent_runtime(std::shared_ptr<CodexRuntimeState> /*state*/) { co_return; }

}  // namespace tavrin::codex
