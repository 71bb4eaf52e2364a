// The browser channel's status and repair for the interface; the bodies are the hub's (cua/web).
#include "app/commands/bodies.hpp"
#include "cua/web/channel_commands.hpp"

namespace tavrin::app::commands {

namespace {

cua::web::WebChannelServices web_channel_services(const CommandContext& ctx) {
  cua::web::WebChannelServices services;
  services.hub = ctx.app().try_state<cua::web::BrowserHub>();
  return services;
}

}  // namespace

Task<CommandReply> web_channel_status(CommandContext ctx, json /*args*/) {
  co_return cua::web::web_channel_status_json(cua::web::build_web_channel_status(web_channel_services(ctx)));
}

Task<CommandReply> web_channel_register(CommandContext ctx, json /*args*/) {
  const cua::web::WebChannelServices services = web_channel_services(ctx);
  auto status = co_await cua::web::web_channel_register(services);
  if (!status) co_return command_failure(status.error().message());
  co_return cua::web::web_channel_status_json(*status);
}

}  // namespace tavrin::app::commands
