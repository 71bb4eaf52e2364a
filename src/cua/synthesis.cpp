#include "cua/synthesis.hpp"

#include "cua/agent/pipeline.hpp"
#include "cua/tool_error.hpp"

namespace tavrin::cua {

std::atomic<int>& synthesis_path_selector() {
  static std::atomic<int> selector{0};
  return selector;
}

Task<Result<SynthesizedWorkflow>> synthesize_recording(const HarnessServices& harness,
                                                       std::vector<nlohmann::json> actions,
                                                       std::string context, HarnessAgentState, ProgressSink progress) {
  std::vector<RecordedAction> recorded;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    auto read = recorded_action_from_json(nlohmann::ordered_json::parse(actions[i].dump()));
    if (!read) co_return fail(agent_failure("recorded action " + std::to_string(i + 1) + ": " + read.error().what()));
    recorded.push_back(std::move(*read));
  }
  SynthesisContext synthesis;
  synthesis.observer = std::move(progress);
  const SynthesisServices services = default_synthesis_services(harness);
  auto running = synthesize_workflow(recorded, std::move(context), synthesis, services);
  SynthesisOutcome outcome = co_await std::move(running);
  co_return SynthesizedWorkflow{outcome.name, outcome.steps_text, to_json(outcome.workflow)};
}

}  // namespace tavrin::cua
