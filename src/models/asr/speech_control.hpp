// What the speech settings and switches do to the dedicated speech server: saving the configuration
// and starting or stopping the server to match, switching meeting transcription off, and the model a
// configuration transcribes with.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/asr/config.hpp"
#include "models/routing/mod.hpp"

namespace tavrin::models::asr {

// The dedicated speech server is wanted with (Voice Input on or meeting transcription on) and the
// dedicated source, or while a dictation session lives: then it is (re)started; otherwise it is taken
// out and stopped, unless a dictation opened meanwhile (looked at again under the routing lock).
[[nodiscard]] Task<Status> sync_asr_server(routing::SharedRoutingState state, bool enabled, bool dedicated);

// Saves the configuration ("qwen3-asr" exactly picks the dedicated model, anything else the chat
// model) and syncs the speech server; only the save's failure fails. A failed start is a warning.
[[nodiscard]] Task<Status> set_asr_config(routing::SharedRoutingState state, bool enabled, std::string model,
                                         std::string language);

// After meeting transcription was switched off: stops the dedicated speech server unless Voice Input is
// on, the chat model is the source (the chat server is never touched) or a dictation session lives.
Task<void> stop_speech_server_after_meetings(routing::SharedRoutingState state);

// The model a configuration transcribes with, when its files are installed.
struct AsrTarget {
  std::string language;
  std::string model_id;  // "qwen3-asr", or the active chat model's id
  AsrModel source = AsrModel::qwen3_asr;
};
std::optional<AsrTarget> resolve_asr_target(AsrConfig config);

}  // namespace tavrin::models::asr
