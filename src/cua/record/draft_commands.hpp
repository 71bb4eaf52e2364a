// The commands the interface works on the open recording draft with: editing its goal and details,
// synthesising it into a reviewable workflow, saving the reviewed workflow into the library and
// discarding it. Each takes the draft operation lock, then the state lock; a failure is one sentence.
// Events follow each change, after the state lock is released.
//
//   auto draft = co_await update_recording_draft(app, id, revision, goal, details);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/record/session.hpp"

namespace tavrin::cua::record {

Task<Result<RecordingDraft>> update_recording_draft(fw::AppHandle app, std::string id, std::uint64_t revision,
                                                    std::string goal, std::string details);
// Success also when no draft is open.
Task<Status> discard_recording_draft(fw::AppHandle app, std::string id);
// Runs the synthesis job while the draft commands stay free; answers the draft in "review" (or as it
// was, when it already was in review).
Task<Result<RecordingDraft>> synthesize_recording_draft(fw::AppHandle app, std::string id, std::uint64_t revision);
// Commits the reviewed workflow under "<slug>-<id>" and answers that name; a second save answers it again.
Task<Result<std::string>> save_recording_draft(fw::AppHandle app, std::string id, std::uint64_t revision,
                                               std::optional<std::string> title);

// The job's body when no synthesis is registered: every recorded action becomes a raw step of its own.
Task<Result<RecordingPreview>> raw_steps_synthesis(SynthesisJobInput input);
// Runs `job` on a worker of the blocking pool, driving it on a single-threaded runtime of its own there;
// an exception that ends it becomes its failure text.
Task<Result<RecordingPreview>> run_draft_synthesis(SynthesisJob job, SynthesisJobInput input);

}  // namespace tavrin::cua::record
