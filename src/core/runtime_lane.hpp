// Which executors run on a connection lane of a runtime (see Runtime): a lane has one thread, so work
// bound to it (an HTTP client's transfers, say) runs beside the connection that awaits it, with no
// hand-off between threads. A lane lives as long as its runtime.
#pragma once

#include "core/runtime.hpp"

namespace tavrin {

// True when `executor`, or the strand it is, runs on a lane's context.
bool runs_on_runtime_lane(const Executor& executor);

// True when `executor`, or the strand it is, runs on a context of a Runtime (its pool or a lane), which runs
// until the runtime stops; false for one that ends once it has nothing left to do (run_current_thread's).
bool runs_on_runtime(const Executor& executor);

}  // namespace tavrin
