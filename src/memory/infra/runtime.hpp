// The memory runtime as the desktop shell sees it: the state object registered when memory starts for
// the signed-in account, and its shutdown at exit. The memory runtime itself is not built yet, so no
// state is ever registered and the shutdown finds nothing to stop.
#pragma once

#include "platform/framework/app.hpp"

namespace tavrin::memory {

struct MemoryRuntimeState {};

// When the memory runtime's state is registered, runs its asynchronous shutdown to completion on the
// application's runtime; otherwise does nothing.
void shutdown_memory_runtime(const platform::framework::AppHandle& app);

}  // namespace tavrin::memory
