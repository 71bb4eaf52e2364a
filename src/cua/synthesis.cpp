#include "cua/synthesis.hpp"

#include "cua/agent/pipeline.hpp"

namespace tavrin::cua {

Task<Result<SynthesizedWorkflow>> synthesize_recording(const HarnessServices& harness,
                                                       std::vector<RecordedAction> actions,
                                                       std::string context, HarnessAgentState, ProgressSink progress) {
  WorkflowAgentState synthesis;
  synthesis.observer = std::move(progress);
  const SynthesisServices services = default_synthesis_services(harness);
  auto running = synthesize_workflow(actions, std::move(context), synthesis, services);
  SynthesisOutcome outcome = co_await std::move(running);
  co_return SynthesizedWorkflow{outcome.name, outcome.steps_text, to_json(outcome.workflow)};
}

}  // namespace tavrin::cua
