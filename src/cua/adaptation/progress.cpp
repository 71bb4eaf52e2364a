#include "cua/adaptation/progress.hpp"

#include <vector>

namespace tavrin::cua {

AgentObserver make_agent_observer(std::function<void(std::string)> callback) {
  if (!callback) return nullptr;
  return std::make_shared<const std::function<void(std::string)>>(std::move(callback));
}

void notify_agent_observer(const AgentObserver& observer, std::string text) {
  if (observer && *observer) (*observer)(std::move(text));
}

void notify_agent_observer(const AdaptationContext& context, std::string text) {
  notify_agent_observer(context.observer, std::move(text));
}

bool has_tool_calls(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  auto calls = message.find("tool_calls");
  return calls != message.end() && calls->is_array() && !calls->empty();
}

std::optional<nlohmann::json> first_call_arguments(const nlohmann::json& message) {
  if (!has_tool_calls(message)) return std::nullopt;
  const nlohmann::json& call = message["tool_calls"][0];
  if (!call.is_object()) return std::nullopt;
  auto function = call.find("function");
  if (function == call.end() || !function->is_object()) return std::nullopt;
  auto text = function->find("arguments");
  if (text == function->end() || !text->is_string()) return std::nullopt;
  return parse_tool_arguments(text->get_ref<const std::string&>());
}

Task<std::optional<nlohmann::json>> request_tool_call_or_keep(const AdaptationContext& context,
                                                              HarnessTranscript& transcript, nlohmann::json tool,
                                                              std::string tool_name, ToolCallValidator accept,
                                                              std::string unusable, std::string kept) {
  const std::vector<nlohmann::json> tools{std::move(tool)};
  auto asking = request_named_tool_call(context.road, transcript, tools, std::move(tool_name), 3, std::move(accept));
  Result<nlohmann::json> reply = co_await std::move(asking);
  if (reply) co_return std::move(*reply);
  notify_agent_observer(context, unusable + " (" + reply.error().what() + "); " + kept);
  co_return std::nullopt;
}

ReplayObserver offset_progress_observer(ReplayObserver observer, std::uint64_t offset, std::uint64_t total) {
  if (!observer) return nullptr;
  return std::make_shared<const std::function<void(const ReplayEvent&)>>(
      [observer = std::move(observer), offset, total](const ReplayEvent& event) {
        if (const auto* step = std::get_if<StepProgressEvent>(&event)) {
          (*observer)(StepProgressEvent{.index = step->index + offset, .total = total, .phase = step->phase, .mode = step->mode});
          return;
        }
        (*observer)(event);
      });
}

}  // namespace tavrin::cua
