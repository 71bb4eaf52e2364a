// A chat's stored routing choice reduced to what it points at.
#include <gtest/gtest.h>

#include "chat/routing_reference.hpp"

namespace tavrin::chat {
namespace {

TEST(ChatRoutingReference, ProviderOrStrategyElseNone) {
  using Kind = RoutingReference::Kind;
  const std::vector<std::pair<const char*, std::optional<RoutingReference>>> cases = {
      {R"({"kind":"model","providerId":"openrouter","modelId":"gpt"})", RoutingReference{Kind::provider, "openrouter"}},
      {R"({"kind":"strategy","strategyId":"balanced"})", RoutingReference{Kind::strategy, "balanced"}},
      {R"({"kind":"model","modelId":"gpt"})", std::nullopt},
      {R"({"kind":"Model","providerId":"p"})", std::nullopt},
      {R"({"kind":"strategy","strategyId":3})", std::nullopt},
      {R"({"providerId":"p"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(chat_routing_reference(text), expected) << text;
}

}  // namespace
}  // namespace tavrin::chat
