#include "models/routing/request_tracking.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::models::routing {

std::optional<std::string_view> responses_event_stage(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  auto type = event.find("type");
  if (type != event.end() && type->is_string()) {
    const auto& name = type->get_ref<const std::string&>();
    if (name == "error" || name == "response.failed") return "response_failed";
    if (name == "response.completed") return "completed";
    if (name == "response.incomplete") return "response_incomplete";
  }
  auto error = event.find("error");
  if (error != event.end() && !error->is_null()) return "response_failed";
  return std::nullopt;
}

}  // namespace tavrin::models::routing
