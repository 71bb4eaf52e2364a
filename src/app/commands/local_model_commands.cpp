// The local model runtime's commands: starting, stopping and reporting the routing server and the
// on-device model servers, the On-device AI switch and the chat model choice.
#include "app/commands/bodies.hpp"
#include "models/asr/client.hpp"
#include "models/asr/config.hpp"
#include "models/chat_models.hpp"
#include "models/routing/chat_model_choice.hpp"
#include "models/routing/local_runtime.hpp"
#include "models/routing/local_servers.hpp"

namespace tavrin::app::commands {
namespace {

namespace routing = models::routing;

routing::SharedRoutingState routing_state(const CommandContext& ctx) {
  return ctx.app().state<routing::SharedRoutingState::element_type>();
}

}  // namespace

Task<CommandReply> start_routing(CommandContext ctx, json /*args*/) {
  co_return null_reply(co_await routing::start_routing(ctx.app()));
}

Task<CommandReply> stop_routing(CommandContext ctx, json /*args*/) {
  routing::SharedRoutingState state = routing_state(ctx);
  // Every server is stopped and its slot emptied whatever one of them reported; the interface
  // has nothing to retry, so a failed stop is not its error.
  (void)co_await routing::shutdown_routing(std::move(state));
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> set_local_chat_enabled(CommandContext ctx, json args) {
  co_return null_reply(co_await routing::set_local_chat_enabled(routing_state(ctx), args.at("enabled").get<bool>()));
}

Task<CommandReply> get_routing_status(CommandContext ctx, json /*args*/) {
  routing::SharedRoutingState state = routing_state(ctx);
  co_return co_await routing::routing_status(std::move(state));
}

Task<CommandReply> set_active_chat_model(CommandContext ctx, json args) {
  co_return null_reply(co_await routing::set_active_chat_model(routing_state(ctx), text_arg(args, "modelId")));
}

Task<CommandReply> remove_chat_model(CommandContext ctx, json args) {
  co_return null_reply(co_await routing::remove_chat_model(routing_state(ctx), args.at("keepModels").get<bool>()));
}

Task<CommandReply> delete_chat_model(CommandContext ctx, json args) {
  co_return null_reply(co_await routing::delete_chat_model(routing_state(ctx), text_arg(args, "modelId")));
}

Task<CommandReply> check_models_installed(CommandContext /*ctx*/, json /*args*/) {
  auto status = [] { return routing::local_runtime_status(models::active_chat_model()); };
  co_return co_await run_blocking(std::move(status));
}

Task<CommandReply> get_asr_status(CommandContext ctx, json /*args*/) {
  routing::SharedRoutingState state = routing_state(ctx);
  co_return co_await models::asr::asr_status(std::move(state));
}

Task<CommandReply> check_asr_health(CommandContext /*ctx*/, json /*args*/) {
  auto installed = [] {
    const models::asr::AsrConfig config = models::asr::load_asr_config();
    if (!config.enabled || !models::asr::asr_model_present(config.model)) return std::optional<bool>();
    return std::optional<bool>(config.model == models::asr::AsrModel::qwen3_asr);
  };
  // The serving server of the configured source, when Voice Input is on and its files are there.
  std::optional<bool> dedicated = co_await run_blocking(std::move(installed));
  if (!dedicated) co_return nlohmann::ordered_json(false);
  const bool healthy = co_await models::asr::asr_server_healthy(std::chrono::seconds(3), *dedicated);
  co_return nlohmann::ordered_json(healthy);
}

Task<CommandReply> transcribe_audio(CommandContext ctx, json args) {
  std::string wav = byte_argument(args.at("audioData"));
  const models::asr::AsrConfig config = models::asr::load_asr_config();
  std::string language = args.contains("language") ? args.at("language").get<std::string>() : config.language;
  const std::shared_ptr<models::asr::SpeechState> speech = co_await models::asr::routing_speech(
      ctx.app().state<models::routing::SharedRoutingState::element_type>());
  auto held = co_await speech->transcription_gate().lock();
  co_return result_reply(co_await models::asr::transcribe_wav(
      *speech, std::move(wav), config.model == models::asr::AsrModel::qwen3_asr, std::move(language)));
}

}  // namespace tavrin::app::commands
