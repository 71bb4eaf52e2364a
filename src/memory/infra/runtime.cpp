#include "memory/infra/runtime.hpp"

namespace tavrin::memory {

void shutdown_memory_runtime(const platform::framework::AppHandle& app) {
  if (!app.try_state<MemoryRuntimeState>()) return;
}

}  // namespace tavrin::memory
