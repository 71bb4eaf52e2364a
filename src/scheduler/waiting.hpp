// The second half of a scheduler pass: the runs that wait (for a free or idle desktop, or for approval)
// and whose time has come. A deferred run is asked the desktop gate again and then starts, waits five
// minutes more or is skipped; an approval nobody gave in time expires; after a sleep every one of them
// is dropped as missed.
#pragma once

#include <cstdint>

#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "scheduler/services.hpp"

namespace tavrin::scheduler {

inline constexpr std::string_view kMissedWhileAsleep = "Deferred time was missed while the app was asleep";
inline constexpr std::string_view kApprovalExpired = "Approval expired";
inline constexpr std::string_view kPausedOrUnavailable = "Automation paused or unavailable";

// Settles the waiting runs due at `now`, in run id order, one at a time. Database failures leave a run
// as it is for the next pass; nothing is returned or logged.
[[nodiscard]] Task<void> settle_waiting_runs(SchedulerServices services, database::app::AppDatabase db,
                                             std::int64_t now, bool wake);

}  // namespace tavrin::scheduler
