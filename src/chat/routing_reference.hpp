// What a chat's stored routing choice (`threads.model_json`) points at: a provider or a routing strategy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::chat {

struct RoutingReference {
  enum class Kind { provider, strategy };
  Kind kind = Kind::provider;
  std::string id;
  friend bool operator==(const RoutingReference&, const RoutingReference&) = default;
};

// {"kind": "model", "providerId": ...} gives the provider, {"kind": "strategy", "strategyId": ...} the
// strategy; anything else (not JSON, another kind, an id that is not text) gives none.
std::optional<RoutingReference> chat_routing_reference(std::string_view model_json);

}  // namespace tavrin::chat
