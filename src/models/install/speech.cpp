#include "models/install/speech.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "models/asr/config.hpp"
#include "models/asr/speech_control.hpp"
#include "models/install/download.hpp"
#include "models/install/install_state.hpp"
#include "models/install/runtime.hpp"
#include "models/install/sources.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/local_runtime.hpp"
#include "models/routing/local_servers.hpp"
#include "platform/framework/app.hpp"
#include "platform/process_tree.hpp"

namespace tavrin::models::install {
namespace {

constexpr std::string_view kAsrComponent = "asr_model";

void send_asr_progress(const AppHandle& app, std::string stage, float percent, InstallPhase phase) {
  ModelInstallProgress record = ModelInstallProgress::make(std::string(kAsrComponent), std::move(stage), percent);
  record.phase = phase;
  emit_model_install_progress(std::move(record), app);
}

FileDownloadRequest asr_file_request(const PinnedFile& source, std::filesystem::path destination, std::string label,
                                     float base, float span) {
  FileDownloadRequest request;
  request.url = source.url;
  request.destination = std::move(destination);
  request.stage_label = std::move(label);
  request.integrity = Sha256Integrity{source.sha256};
  request.progress = DownloadProgressContext{std::string(kAsrComponent)};
  request.percent_base = base;
  request.percent_span = span;
  return request;
}

}  // namespace

Task<Status> install_asr_model(AppHandle app) {
  if (Status allowed = platform::check_sidecar_spawn_allowed(); !allowed) co_return allowed;
  const std::shared_ptr<InstallState> installs = install_state_of(app);
  AsyncMutex::Lock held = co_await installs->lock().lock();
  const auto model = asr::asr_model_path();
  if (!model) co_return fail("can't resolve local_ai_home for ASR model");
  const auto encoder = asr::asr_mmproj_path();
  if (!encoder) co_return fail("can't resolve local_ai_home for ASR mmproj");
  send_asr_progress(app, "Downloading Qwen3-ASR model", 0, InstallPhase::preparing);
  // The model folders are the owner's alone, as every installed model is.
  for (const auto& folder : {model->parent_path().parent_path(), model->parent_path()}) {
    if (Status made = ensure_private_dir(folder); !made) co_return fail("create asr model dir: " + made.error().what());
  }
  const InstallSources sources = install_settings(app).sources;
  Task<Status> model_download =
      download_to_file(app, asr_file_request(sources.asr_model, *model, "Downloading Qwen3-ASR model", 5, 55));
  if (Status downloaded = co_await std::move(model_download); !downloaded) co_return downloaded;
  send_asr_progress(app, "Downloading Qwen3-ASR audio encoder", 60, InstallPhase::preparing);
  Task<Status> encoder_download =
      download_to_file(app, asr_file_request(sources.asr_mmproj, *encoder, "Downloading ASR audio encoder", 60, 35));
  if (Status downloaded = co_await std::move(encoder_download); !downloaded) co_return downloaded;

  Status restarted = fail("routing state is not available");
  if (auto state = app.try_state<routing::SharedRoutingState::element_type>()) {
    Task<Status> restarting = routing::restart_asr_server(state);
    restarted = co_await std::move(restarting);
  }
  if (!restarted) {
    print_stderr_line("[asr] failed to start ASR server after install: " + restarted.error().what());
  }
  send_asr_progress(app, "ASR model ready", 100, InstallPhase::done);
  co_return Status{};
}

Task<Status> ensure_meeting_transcription(AppHandle app) {
  auto state = app.try_state<routing::SharedRoutingState::element_type>();
  // A switch-off while this start runs (the runtime update may take minutes) is the user's latest word.
  std::optional<std::uint64_t> switch_offs;
  if (state) {
    const std::shared_ptr<asr::SpeechState> speech = co_await asr::routing_speech(state);
    switch_offs = speech->meeting_switch_offs();
  }
  const asr::AsrConfig config = asr::load_asr_config();
  if (!asr::resolve_asr_target(config)) {
    co_return fail("asr-model-missing: Install an on-device ASR model before enabling meeting transcription");
  }
  if (Status allowed = platform::check_sidecar_spawn_allowed(); !allowed) co_return allowed;
  Task<Status> updating = ensure_runtime_current(app, false);
  if (Status current = co_await std::move(updating); !current) {
    print_stderr_line("[sre] local AI runtime upgrade failed: " + current.error().what());
  }
  if (!state) co_return fail("routing state is not available");
  const bool chat_on = routing::local_chat_enabled();
  Status started;
  if (config.model == asr::AsrModel::qwen3_asr) {
    // Meeting transcription wants the server whether Voice Input is on or not.
    Task<Status> starting = routing::start_asr_server(state, config, true);
    started = co_await std::move(starting);
  } else {
    if (!chat_on) {
      co_return fail(
          "asr-disabled: Enable on-device chat in AI Model settings, or select Qwen3-ASR, before enabling meeting "
          "transcription.");
    }
    Task<Status> starting = routing::start_chat_server(state);
    started = co_await std::move(starting);
  }
  if (!started) co_return started;
  std::shared_ptr<asr::SpeechState> speech;
  bool switched_on = false;
  {
    auto routing = co_await state->lock();
    speech = routing->speech;
    switched_on = speech->switch_meeting_transcription_on(*switch_offs);
  }
  if (!switched_on && !speech->meeting_transcription_wanted().load()) {
    // The switch-off came while the server started: what it would have stopped goes now.
    Task<void> stopping = asr::stop_speech_server_after_meetings(state);
    co_await std::move(stopping);
  }
  co_return Status{};
}

}  // namespace tavrin::models::install
