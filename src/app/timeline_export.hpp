// The Time machine export's shared state as the rest of the program meets it: the operation lock that
// an export holds for its whole run (and a deletion request while it writes its marker), and the
// closing flag that refuses new exports once the program is on its way to a restart. The export itself
// is not part of this build yet, so nothing but a deletion request or an account change takes the lock.
#pragma once

#include "core/async_mutex.hpp"

namespace tavrin::app {

inline constexpr std::string_view kTimelineClosingText = "Tavrin is closing.";

// One per process, created on first use.
AsyncMutex& timeline_operation_lock();

// From now on a new export is refused with kTimelineClosingText; a running one is told to stop.
void close_timeline_exports();
bool timeline_exports_closed();
// Tells a running export to stop.
void cancel_running_export();

void reset_timeline_exports_for_testing();

}  // namespace tavrin::app
