#include "models/asr/speech_control.hpp"

#include "core/log.hpp"
#include "models/chat_models.hpp"
#include "models/routing/local_runtime.hpp"

namespace tavrin::models::asr {
namespace {

// With the routing state locked and no dictation session alive: the speech server out of its slot.
Task<void> take_out_speech_server(routing::SharedRoutingState state, bool stop_under_lock) {
  auto routing = co_await state->lock();
  if (routing->speech->dictation_sessions().load() != 0) co_return;
  std::optional<routing::ServerProcess> server = std::exchange(routing->asr_server, std::nullopt);
  if (!stop_under_lock) routing.unlock();
  if (server) (void)co_await model_supervisor::wait_model_supervisor(*server);
}

}  // namespace

Task<Status> sync_asr_server(routing::SharedRoutingState state, bool enabled, bool dedicated) {
  const std::shared_ptr<SpeechState> speech = co_await routing_speech(state);
  const bool wanted = ((enabled || speech->meeting_transcription_wanted().load()) && dedicated) ||
                      speech->dictation_sessions().load() > 0;
  if (wanted) {
    Task<Status> restarting = routing::restart_asr_server(state);
    co_return co_await std::move(restarting);
  }
  // Held while the server stops: no start or stop interleaves with it.
  Task<void> stopping = take_out_speech_server(state, true);
  co_await std::move(stopping);
  co_return Status{};
}

Task<Status> set_asr_config(routing::SharedRoutingState state, bool enabled, std::string model, std::string language) {
  AsrConfig config;
  config.enabled = enabled;
  config.model = model == "qwen3-asr" ? AsrModel::qwen3_asr : AsrModel::chat_model;
  config.language = std::move(language);
  if (Status saved = save_asr_config(config); !saved) co_return saved;
  Task<Status> syncing = sync_asr_server(state, config.enabled, config.model == AsrModel::qwen3_asr);
  if (Status synced = co_await std::move(syncing); !synced) {
    log_warn("tavrin::feedback::asr-startup", "ASR settings saved, but the speech server could not start: {}", synced.error().what());
  }
  co_return Status{};
}

Task<void> stop_speech_server_after_meetings(routing::SharedRoutingState state) {
  const AsrConfig config = load_asr_config();
  const std::shared_ptr<SpeechState> speech = co_await routing_speech(state);
  if (config.enabled || config.model != AsrModel::qwen3_asr || speech->dictation_sessions().load() != 0) co_return;
  Task<void> stopping = take_out_speech_server(state, false);
  co_await std::move(stopping);
}

std::optional<AsrTarget> resolve_asr_target(AsrConfig config) {
  if (!asr_model_present(config.model)) return std::nullopt;
  std::string model_id = config.model == AsrModel::qwen3_asr ? std::string("qwen3-asr") : active_chat_model().id;
  return AsrTarget{std::move(config.language), std::move(model_id), config.model};
}

}  // namespace tavrin::models::asr
