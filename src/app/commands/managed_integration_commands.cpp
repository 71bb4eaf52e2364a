// The managed integration commands: the provider listing, starting a connection, and the sign-in
// attempts the settings page polls and cancels.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "integrations/managed/service.hpp"

namespace tavrin::app::commands {
namespace {

using integrations::managed::ManagedIntegrationService;

CommandReply reply_of(Result<nlohmann::ordered_json> result) {
  if (!result) return command_failure(result.error().what());
  return std::move(*result);
}

}  // namespace

CommandReply list_integration_providers(const CommandContext& ctx, const json& /*args*/) {
  return ctx.app().state<ManagedIntegrationService>()->list_providers();
}

Task<CommandReply> start_integration_connection(CommandContext ctx, json args) {
  auto service = ctx.app().state<ManagedIntegrationService>();
  auto started = co_await service->start_connection(args.at("input"));
  co_return reply_of(std::move(started));
}

Task<CommandReply> list_integration_connections(CommandContext ctx, json /*args*/) {
  auto service = ctx.app().state<ManagedIntegrationService>();
  auto listed = co_await service->list_connections();
  co_return reply_of(std::move(listed));
}

Task<CommandReply> get_integration_attempt(CommandContext ctx, json args) {
  co_return reply_of(ctx.app().state<ManagedIntegrationService>()->attempt(args.at("attemptId").get<std::string>()));
}

Task<CommandReply> get_active_integration_attempt(CommandContext ctx, json args) {
  co_return reply_of(
      ctx.app().state<ManagedIntegrationService>()->active_attempt(args.at("providerId").get<std::string>()));
}

Task<CommandReply> cancel_integration_attempt(CommandContext ctx, json args) {
  auto cancelled = ctx.app().state<ManagedIntegrationService>()->cancel_attempt(args.at("attemptId").get<std::string>());
  if (!cancelled) co_return command_failure(cancelled.error().what());
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace tavrin::app::commands
