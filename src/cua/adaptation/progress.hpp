// What every adaptation service shares: the run's context (its optional progress observer and the road
// its model calls take), and a replay observer that reports a partial run's steps over the whole workflow.
//
//   AdaptationContext context{.observer = make_agent_observer([](std::string line) { show(line); }),
//                             .road = harness_tool_call_road(harness)};
//   notify_agent_observer(context, "Refilled 3 fields.");
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cua/harness/runner.hpp"
#include "cua/runs/replay_event_tap.hpp"

namespace tavrin::cua {

using AgentObserver = std::shared_ptr<const std::function<void(std::string)>>;
AgentObserver make_agent_observer(std::function<void(std::string)> callback);

// Carried through one adaptation run; the services read it and keep nothing of it between calls.
struct AdaptationContext {
  AgentObserver observer{};  // none when nobody watches the run
  ToolCallRoad road{};       // every model call of the run
};

void notify_agent_observer(const AdaptationContext& context, std::string text);
void notify_agent_observer(const AgentObserver& observer, std::string text);

// Whether a reply carries a non-empty `tool_calls` array, which every forced call of a run accepts.
bool has_tool_calls(const nlohmann::json& message);
// `tool_calls[0].function.arguments` parsed; none when it is missing, not a text or not JSON.
std::optional<nlohmann::json> first_call_arguments(const nlohmann::json& message);

// The reply carrying a call of `tool`, asked for three times at most. When none is usable, the observer
// reads "<unusable> (<why>); <kept>" and there is none: the run goes on with what it had.
Task<std::optional<nlohmann::json>> request_tool_call_or_keep(const AdaptationContext& context,
                                                              HarnessTranscript& transcript, nlohmann::json tool,
                                                              std::string tool_name, ToolCallValidator accept,
                                                              std::string unusable, std::string kept);

// Step events reach `observer` with `index` + offset and the fixed total; other events pass unchanged.
// None without an observer.
ReplayObserver offset_progress_observer(ReplayObserver observer, std::uint64_t offset, std::uint64_t total);

}  // namespace tavrin::cua
