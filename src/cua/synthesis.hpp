// Turning a recorded demonstration into a replayable workflow. This build has the synthesis's one
// direct road: the automation agent, seeded fresh for the run, is shown the context text and the
// recorded actions and must answer with one `submit_workflow` call, which becomes the workflow (its
// name, its readable step list and its `workflow.json` object).
//
//   auto made = co_await synthesize_workflow(harness, actions, context, new_automation_agent_transcript(), sink);
#pragma once

#include <atomic>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "cua/harness/context.hpp"
#include "cua/workflow_store.hpp"

namespace tavrin::cua {

// Which synthesis road the next synthesis takes (0: the default one); the record mode resets it.
std::atomic<int>& synthesis_path_selector();

// The definition of the one tool the synthesis model must call.
nlohmann::json submit_workflow_tool();
// The call's arguments as a workflow, or the sentence that tells the model what to correct.
std::expected<SynthesizedWorkflow, std::string> workflow_from_submission(const nlohmann::json& arguments,
                                                                       const std::string& context);

// "agent error: …" when the model gives no acceptable workflow within three answers.
Task<std::expected<SynthesizedWorkflow, std::string>> synthesize_workflow(const HarnessServices& harness,
                                                                          std::vector<nlohmann::json> actions,
                                                                          std::string context,
                                                                          HarnessAgentState agent_seed,
                                                                          ProgressSink progress);

}  // namespace tavrin::cua
