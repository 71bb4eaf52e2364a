// The dedicated speech model's install and the readiness check made before meeting transcription is
// switched on.
#pragma once

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/install/progress.hpp"

namespace tavrin::models::install {

// Downloads the Qwen3-ASR model and its audio encoder (pinned, reused when already valid) under the
// installer lock, reporting "model-install-progress" records of the component "asr_model", then
// restarts the speech server (a failed start is only logged).
[[nodiscard]] Task<Status> install_asr_model(AppHandle app);

// Makes sure the configured speech source is installed and its server runs, then marks meeting
// transcription as wanted. Failures: "asr-model-missing: ...", the spawn gate's text, "asr-disabled:
// ..." (chat model as source with on-device chat off), a server start's text.
[[nodiscard]] Task<Status> ensure_meeting_transcription(AppHandle app);

}  // namespace tavrin::models::install
