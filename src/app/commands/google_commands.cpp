// The Google account commands: connecting one service by browser sign-in.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "integrations/google/auth.hpp"
#include "integrations/google/services.hpp"

namespace tavrin::app::commands {

Task<CommandReply> connect_google(CommandContext ctx, json args) {
  auto services = ctx.app().state<integrations::google::GoogleAccountServices>();
  auto reply = co_await integrations::google::connect_google(
      *services, args.at("service").get<std::string>(),
      [app = ctx.app()](const nlohmann::ordered_json& payload) { (void)app.emit("google-service-status", payload); });
  if (!reply) co_return command_failure(reply.error().what());
  co_return std::move(*reply);
}

}  // namespace tavrin::app::commands
