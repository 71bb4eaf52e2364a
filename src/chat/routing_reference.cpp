#include "chat/routing_reference.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavrin::chat {

std::optional<RoutingReference> chat_routing_reference(std::string_view model_json) {
  Result<nlohmann::json> value = parse_json(model_json);
  if (!value || !value->is_object()) return std::nullopt;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> kind = text_of("kind");
  if (kind == "strategy") {
    if (auto id = text_of("strategyId")) return RoutingReference{RoutingReference::Kind::strategy, std::move(*id)};
  } else if (kind == "model") {
    if (auto id = text_of("providerId")) return RoutingReference{RoutingReference::Kind::provider, std::move(*id)};
  }
  return std::nullopt;
}

}  // namespace tavrin::chat
