// The daily recap's view of the timeline database: its capture search, meeting list and meeting
// transcripts, read through the recall queries over the handle `timeline` gives at each call.
#pragma once

#include <functional>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/database_thread.hpp"
#include "memory/vault/jobs/recap_run.hpp"

namespace tavrin::memory::recall {

using TimelineHandleSource = std::function<Task<Result<database::DatabaseHandle>>()>;

// The empty-query search, newest first; the two bounds inclusive.
decltype(vault::jobs::RecapServices::search_timeline) recap_timeline_search(TimelineHandleSource timeline);
decltype(vault::jobs::RecapServices::list_meetings) recap_meeting_list(TimelineHandleSource timeline);
decltype(vault::jobs::RecapServices::load_transcripts) recap_meeting_transcripts(TimelineHandleSource timeline);

}  // namespace tavrin::memory::recall
