// Speech recognition's commands: the speech settings, workflow dictation clips, meeting transcription's
// switch, the speech model install, and audio attachments.
#include "app/commands/bodies.hpp"
#include "capture/audio_status.hpp"
#include "capture/timeline_capture.hpp"
#include "chat/attachment_audio.hpp"
#include "chat/attachment_policy.hpp"
#include "models/asr/config.hpp"
#include "models/asr/dictation.hpp"
#include "models/asr/speech_control.hpp"
#include "models/install/speech.hpp"

namespace tavrin::app::commands {
namespace {

namespace asr = models::asr;
namespace routing = models::routing;

routing::SharedRoutingState speech_routing_state(const CommandContext& ctx) {
  return ctx.app().state<routing::SharedRoutingState::element_type>();
}

// The application's open clips (the desktop keeps them).
asr::DictationClips& dictation_clips(const CommandContext& ctx) { return *ctx.app().state<asr::DictationClips>(); }

std::string audio_bytes(const json& value) { return byte_argument(value); }

}  // namespace

Task<CommandReply> set_asr_config(CommandContext ctx, json args) {
  Task<Status> setting = asr::set_asr_config(speech_routing_state(ctx), args.at("enabled").get<bool>(),
                                             args.at("model").get<std::string>(), args.at("language").get<std::string>());
  co_return co_await null_reply(std::move(setting));
}

Task<CommandReply> begin_workflow_dictation(CommandContext ctx, json args) {
  if (!ctx.app().try_state<asr::DictationClips>() || !ctx.app().try_state<routing::SharedRoutingState::element_type>()) {
    co_return state_not_managed(ctx.command());
  }
  Task<Status> beginning =
      asr::begin_workflow_dictation(speech_routing_state(ctx), dictation_clips(ctx), args.at("leaseId").get<std::string>());
  co_return co_await null_reply(std::move(beginning));
}

Task<CommandReply> transcribe_workflow_audio(CommandContext ctx, json args) {
  // Larger than any clip can be: refused before the bytes are copied, though a clip that is no longer
  // open is still said first, as it is for a clip of any size.
  constexpr std::size_t kMaxClipBytes = 996'096;
  if (!ctx.app().try_state<asr::DictationClips>()) co_return state_not_managed(ctx.command());
  std::string lease_id = args.at("leaseId").get<std::string>();
  if (byte_argument_size(args.at("audioData")) > kMaxClipBytes) {
    if (!asr::dictation_clip_open(dictation_clips(ctx), lease_id)) co_return command_failure("Dictation clip is no longer active");
    co_return command_failure("Dictation clips must be 30 seconds or shorter");
  }
  Task<Result<std::string>> transcribing =
      asr::transcribe_workflow_audio(dictation_clips(ctx), std::move(lease_id), audio_bytes(args.at("audioData")));
  co_return result_reply(co_await std::move(transcribing));
}

CommandReply end_workflow_dictation(const CommandContext& ctx, const json& args) {
  // A clip table never registered is the surface's refusal, not the end of the process.
  auto clips = ctx.app().try_state<asr::DictationClips>();
  if (!clips) return state_not_managed(ctx.command());
  asr::end_dictation_session(*clips, args.at("leaseId").get<std::string>());
  return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> set_meeting_transcription_enabled(CommandContext ctx, json args) {
  if (args.at("enabled").get<bool>()) {
    co_return command_failure("enable via ensure_meeting_transcription (validates the transcription backend)");
  }
  const std::shared_ptr<asr::SpeechState> speech = co_await asr::routing_speech(speech_routing_state(ctx));
  speech->switch_meeting_transcription_off();
  const platform::framework::AppHandle app = ctx.app();
  capture::AudioStatusRecord& audio = app.state<capture::CaptureState>()->audio_status;
  audio.transcription_unavailable_logged.exchange(false);
  (void)capture::apply_transcription_health(audio, false, std::nullopt,
                                            [app](const capture::AudioCaptureStatus& status) { capture::publish_audio_status(app, status); });
  Task<void> stopping = asr::stop_speech_server_after_meetings(speech_routing_state(ctx));
  co_await std::move(stopping);
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> ensure_meeting_transcription(CommandContext ctx, json /*args*/) {
  Task<Status> ensuring = models::install::ensure_meeting_transcription(ctx.app());
  co_return co_await null_reply(std::move(ensuring));
}

Task<CommandReply> install_asr_model(CommandContext ctx, json /*args*/) {
  Task<Status> installing = models::install::install_asr_model(ctx.app());
  co_return co_await null_reply(std::move(installing));
}

Task<CommandReply> transcribe_attachment_audio(CommandContext ctx, json args) {
  // The permit comes first: a third request waits before even its size is looked at.
  chat::PreparationPermit permit = co_await chat::acquire_preparation_permit();
  const chat::AttachmentPolicy& policy = chat::builtin_attachment_policy();
  // The size check comes before any copy of the bytes.
  if (byte_argument_size(args.at("bytes")) > policy.max_bytes) {
    const chat::AttachmentAudioError too_large{chat::AttachmentAudioErrorCode::transcription_failed,
                                               "Attachment exceeds the 10 MiB file limit"};
    co_return std::unexpected(CommandFailure{to_json(too_large)});
  }
  Task<chat::AttachmentTranscript> transcribing =
      chat::transcribe_audio_bytes(audio_bytes(args.at("bytes")), speech_routing_state(ctx), std::move(permit).share(),
                                  attachment_worker_program(ctx));
  chat::AttachmentTranscript transcript = co_await std::move(transcribing);
  if (!transcript) co_return std::unexpected(CommandFailure{to_json(transcript.error())});
  co_return *transcript ? nlohmann::ordered_json(std::move(**transcript)) : nlohmann::ordered_json(nullptr);
}

Task<CommandReply> attachment_audio_supported(CommandContext /*ctx*/, json /*args*/) {
  auto available = [] { return asr::speech_transcription_available(); };
  bool supported = false;
  // The question has an answer even when the check cannot run: no transcription then.
  try {
    supported = co_await run_blocking(std::move(available));
  } catch (const std::exception&) {
    supported = false;
  }
  co_return nlohmann::ordered_json(supported);
}

}  // namespace tavrin::app::commands
