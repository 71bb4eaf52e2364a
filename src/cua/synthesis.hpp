// The record session's road into workflow synthesis: the recorder's actions and the user's context go
// through the synthesis pipeline, whose outcome becomes the workflow to store (its name, its readable
// step list and its `workflow.json` object).
//
//   auto made = co_await synthesize_recording(harness, actions, context, seed, sink);
#pragma once

#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "cua/harness/context.hpp"
#include "cua/recording_draft/recorded_action.hpp"
#include "cua/workflow_store.hpp"

namespace tavrin::cua {

// Never fails: model failures degrade inside the pipeline.
Task<Result<SynthesizedWorkflow>> synthesize_recording(const HarnessServices& harness,
                                                       std::vector<RecordedAction> actions,
                                                       std::string context, HarnessAgentState agent_seed,
                                                       ProgressSink progress);

}  // namespace tavrin::cua
