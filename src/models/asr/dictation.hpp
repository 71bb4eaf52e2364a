// Workflow dictation clips: the record of open clips by lease id, the count of live sessions that
// keeps the speech server wanted (Voice Input on or off), the readiness step when a clip opens, the
// clip's audio checks and its strict transcription, and the idle stop of the speech server once the
// last session has gone.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/asr/config.hpp"
#include "models/routing/mod.hpp"

namespace tavrin::models::asr {

// One open clip. Creating one raises `speech`'s dictation sessions; the last reference going lowers them
// and, at zero, starts the idle stop of the speech server.
struct DictationSession {
  // `executor` runs the idle stop of the speech server when the last clip closes.
  DictationSession(AsrConfig config, routing::SharedRoutingState routing, std::shared_ptr<SpeechState> speech,
                   Executor executor);
  ~DictationSession();
  DictationSession(const DictationSession&) = delete;
  DictationSession& operator=(const DictationSession&) = delete;

  AsrConfig config;  // as read when the clip opened; later settings changes leave the clip alone
  CancelToken cancel;
  routing::SharedRoutingState routing;
  std::shared_ptr<SpeechState> speech;  // never empty
  Executor executor;
};

// The open clips of one application, by lease id. The desktop keeps one with the application; a test
// makes its own.
struct DictationClips {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DictationSession>, std::less<>> sessions;  // guarded by mutex
};

// Opens a clip and makes speech recognition ready for it; a failed or cancelled readiness closes it
// again. Failures: "Invalid dictation clip ID", "Install an on-device speech model in Settings, or type
// your explanation.", "This dictation clip is already active", "Dictation cancelled", the server
// start's text, "Speech recognition did not become ready. Check On-Device AI settings or type instead.".
[[nodiscard]] Task<Status> begin_workflow_dictation(routing::SharedRoutingState routing, DictationClips& clips,
                                                    std::string lease_id);
// A clip id is a UUID in any of its usual text forms: canonical, 32 bare hex digits, canonical in braces,
// or behind "urn:uuid:"; either letter case.
bool is_dictation_clip_id(std::string_view text);
// Whether a clip of exactly this id is open.
bool dictation_clip_open(DictationClips& clips, std::string_view lease_id);
// Closes a clip: its running steps end as cancelled. An unknown id does nothing.
void end_dictation_session(DictationClips& clips, std::string_view lease_id);
// The clip's WAV checked and, unless it holds no speech (answered with an empty text), sent unchanged
// for a strict transcription with the clip's source and language under the transcription gate.
[[nodiscard]] Task<Result<std::string>> transcribe_workflow_audio(DictationClips& clips, std::string lease_id,
                                                                  std::string wav);

// 16 kHz mono 16-bit PCM of at most 496,000 samples (and 996,096 bytes), as floats in [-1, 1).
[[nodiscard]] Result<std::vector<float>> decode_dictation_wav(std::string_view wav);
// At least three 30 ms frames whose mean square reaches 2.5e-7.
bool dictation_has_speech(std::span<const float> samples);

// With the routing state locked: takes the speech server out and stops it when nothing wants it any
// more (no dictation session, Voice Input off, no meeting transcription).
Task<void> stop_idle_speech_server(routing::SharedRoutingState routing);

}  // namespace tavrin::models::asr
