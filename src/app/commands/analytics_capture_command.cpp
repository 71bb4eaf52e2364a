// The interface's own analytics events: checked against the allowlist and recorded by the analytics
// client state registered at start-up; a refusal's text reaches the interface, a dropped event does not.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/capture.hpp"
#include "analytics/capture_request.hpp"
#include "app/commands/bodies.hpp"

namespace tavrin::app::commands {

Task<CommandReply> analytics_capture(CommandContext ctx, json args) {
  auto state = ctx.app().try_state<analytics::AnalyticsState>();
  if (!state) co_return state_not_managed(ctx.command());
  auto request = analytics::decode_capture_request(args.at("request"));
  if (!request) co_return command_failure(ctx.command(), request.error());
  std::optional<std::uint64_t> epoch;
  if (auto it = args.find("consentEpoch"); it != args.end() && !it->is_null()) epoch = it->get<std::uint64_t>();
  co_return null_reply(analytics::analytics_capture(*state, *request, epoch));
}

}  // namespace tavrin::app::commands
