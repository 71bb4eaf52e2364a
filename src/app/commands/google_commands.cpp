// The Google account commands: connecting one service by browser sign-in, disconnecting it.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "integrations/google/auth.hpp"
#include "integrations/google/services.hpp"

namespace tavrin::app::commands {
namespace {

integrations::google::GoogleStatusEmitter status_emitter(const CommandContext& ctx) {
  return [app = ctx.app()](const nlohmann::ordered_json& payload) { (void)app.emit("google-service-status", payload); };
}

}  // namespace

Task<CommandReply> connect_google(CommandContext ctx, json args) {
  auto services = ctx.app().state<integrations::google::GoogleAccountServices>();
  auto reply =
      co_await integrations::google::connect_google(*services, args.at("service").get<std::string>(), status_emitter(ctx));
  if (!reply) co_return command_failure(reply.error().what());
  co_return std::move(*reply);
}

Task<CommandReply> disconnect_google(CommandContext ctx, json args) {
  auto services = ctx.app().state<integrations::google::GoogleAccountServices>();
  auto done =
      co_await integrations::google::disconnect_google(*services, args.at("service").get<std::string>(), status_emitter(ctx));
  if (!done) co_return command_failure(done.error().what());
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace tavrin::app::commands
