// The managed integration commands: the provider listing, starting a connection, the sign-in attempts
// the settings page polls and cancels, and the saved connections' listing, inspection, disconnect and forget.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "integrations/managed/service.hpp"

namespace tavrin::app::commands {
namespace {

using integrations::managed::ManagedIntegrationService;

}  // namespace

CommandReply list_integration_providers(const CommandContext& ctx, const json& /*args*/) {
  return ctx.app().state<ManagedIntegrationService>()->list_providers();
}

Task<CommandReply> start_integration_connection(CommandContext ctx, json args) {
  auto service = ctx.app().state<ManagedIntegrationService>();
  auto started = co_await service->start_connection(args.at("input"));
  co_return result_reply(std::move(started));
}

Task<CommandReply> list_integration_connections(CommandContext ctx, json /*args*/) {
  auto service = ctx.app().state<ManagedIntegrationService>();
  auto listed = co_await service->list_connections();
  co_return result_reply(std::move(listed));
}

// The attempt commands obtain the service like every other: a start-up that fails is answered with its
// text rather than with "no such attempt".
Task<CommandReply> get_integration_attempt(CommandContext ctx, json args) {
  auto service = ctx.app().state<ManagedIntegrationService>();
  Status started = co_await service->ensure_started();
  if (!started) co_return null_reply(started);
  co_return result_reply(service->attempt(args.at("attemptId").get<std::string>()));
}

Task<CommandReply> get_active_integration_attempt(CommandContext ctx, json args) {
  auto service = ctx.app().state<ManagedIntegrationService>();
  Status started = co_await service->ensure_started();
  if (!started) co_return null_reply(started);
  co_return result_reply(service->active_attempt(args.at("providerId").get<std::string>()));
}

Task<CommandReply> cancel_integration_attempt(CommandContext ctx, json args) {
  auto service = ctx.app().state<ManagedIntegrationService>();
  Status started = co_await service->ensure_started();
  if (!started) co_return null_reply(started);
  co_return null_reply(service->cancel_attempt(args.at("attemptId").get<std::string>()));
}

Task<CommandReply> inspect_integration_tools(CommandContext ctx, json args) {
  auto service = ctx.app().state<ManagedIntegrationService>();
  auto inspected = co_await service->inspect_tools(args.at("connectionId").get<std::string>());
  co_return result_reply(std::move(inspected));
}

Task<CommandReply> disconnect_integration(CommandContext ctx, json args) {
  auto service = ctx.app().state<ManagedIntegrationService>();
  auto disconnected = co_await service->disconnect(args.at("connectionId").get<std::string>());
  co_return null_reply(disconnected);
}

Task<CommandReply> forget_integration(CommandContext ctx, json args) {
  auto service = ctx.app().state<ManagedIntegrationService>();
  auto forgotten = co_await service->forget(args.at("connectionId").get<std::string>());
  co_return null_reply(forgotten);
}

}  // namespace tavrin::app::commands
