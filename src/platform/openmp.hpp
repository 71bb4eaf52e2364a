#pragma once

namespace tavrin::platform {

// The recognizer, when built with OpenMP, spreads each recognition over a team of threads whose waits spin:
// on window-sized images that costs several times the CPU of one thread and gives no shorter recognition.
// Parallel regions started from the calling thread afterwards run on it alone, even those that ask for a
// number of threads; the setting is that thread's own. A process without OpenMP has nothing to set.
void run_parallel_regions_on_this_thread();

}  // namespace tavrin::platform
