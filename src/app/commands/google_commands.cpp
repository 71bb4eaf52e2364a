// The Google account commands: connecting one service by browser sign-in, disconnecting it, and checking
// the services' health.
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "integrations/google/auth.hpp"
#include "integrations/google/services.hpp"
#include "integrations/google/status.hpp"
#include "platform/account_context.hpp"

namespace tavrin::app::commands {
namespace {

integrations::google::GoogleStatusEmitter status_emitter(const CommandContext& ctx) {
  return [app = ctx.app()](const nlohmann::ordered_json& payload) {
    ignore_error(app.emit("google-service-status", payload), "no listener is no fault");
  };
}

// The "error" event carries the text the command fails with, what mends it included, so the interface
// shows the same words wherever it reads the failure.
integrations::google::GoogleStatusEmitter connect_status_emitter(const CommandContext& ctx) {
  return [emit = status_emitter(ctx)](const nlohmann::ordered_json& payload) {
    const auto message = payload.find("message");
    if (payload.value("status", "") != "error" || message == payload.end() || !message->is_string()) {
      emit(payload);
      return;
    }
    nlohmann::ordered_json told = payload;
    told["message"] = integrations::google::google_connect_failure_text(message->get<std::string>());
    emit(told);
  };
}

}  // namespace

Task<CommandReply> connect_google(CommandContext ctx, json args) {
  std::string service = args.at("service").get<std::string>();
  // A name that is no service is answered as such, signed in or not.
  if (auto known = integrations::google::parse_google_service(service); !known) {
    co_return command_failure(std::string(known.error().what()));
  }
  // Google's tokens are kept for the Tavrin account: without one no browser is sent to sign in.
  if (!platform::current_account_id()) {
    co_return command_failure("Sign in to Tavrin first: a Google service is connected to your Tavrin account.");
  }
  auto services = ctx.app().state<integrations::google::GoogleAccountServices>();
  auto reply = co_await integrations::google::connect_google(*services, std::move(service), connect_status_emitter(ctx));
  if (!reply) co_return command_failure(integrations::google::google_connect_failure_text(reply.error().what()));
  co_return std::move(*reply);
}

Task<CommandReply> disconnect_google(CommandContext ctx, json args) {
  auto services = ctx.app().state<integrations::google::GoogleAccountServices>();
  co_return null_reply(co_await integrations::google::disconnect_google(
      *services, args.at("service").get<std::string>(), status_emitter(ctx)));
}

Task<CommandReply> check_google_service_status(CommandContext ctx, json args) {
  auto services = ctx.app().state<integrations::google::GoogleAccountServices>();
  co_return result_reply(
      co_await integrations::google::check_google_service_status(*services, args.at("service").get<std::string>()));
}

Task<CommandReply> check_all_google_status(CommandContext ctx, json args) {
  auto services = ctx.app().state<integrations::google::GoogleAccountServices>();
  std::optional<bool> refresh;
  if (auto it = args.find("refresh"); it != args.end() && it->is_boolean()) refresh = it->get<bool>();
  co_return result_reply(co_await integrations::google::check_all_google_status(*services, refresh));
}

}  // namespace tavrin::app::commands
