// Audio attachments turned into text on the device: the size check, decoding to 16 kHz mono samples on
// a blocking thread, the speech server started when the dedicated model transcribes, the readiness
// wait, the chunked transcription and the text cut to the attachment text budget.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/asr/chunked.hpp"
#include "models/asr/config.hpp"
#include "models/routing/mod.hpp"

namespace tavrin::chat {

enum class AttachmentAudioErrorCode : std::uint8_t { too_long, unavailable, transcription_failed };

struct AttachmentAudioError {
  AttachmentAudioErrorCode code = AttachmentAudioErrorCode::transcription_failed;
  std::string message;
  friend bool operator==(const AttachmentAudioError&, const AttachmentAudioError&) = default;
};
// {"code": "too_long" | "unavailable" | "transcription_failed", "message": ...}
nlohmann::ordered_json to_json(const AttachmentAudioError& error);

struct DecodedAudio {
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = 0;
};

// A WAV file (integer PCM of 8 to 32 bits or 32/64-bit float, up to 8 channels, mixed down to mono).
// Failures: "Audio sample rate exceeds processing limits", "Audio file does not contain a readable
// track", "Audio file is missing a sample rate", "Audio channel count exceeds processing limits",
// "Audio attachments must be 2 minutes or shorter.", "Audio file did not decode to samples", or the
// reader's own text for a format it does not read.
[[nodiscard]] Result<DecodedAudio> decode_audio_samples(std::string_view bytes, double max_audio_seconds);
// Linear interpolation to `rate`.
std::vector<float> resample_linear(const std::vector<float>& samples, std::uint32_t from, std::uint32_t to);

struct PreparedAudio {
  models::asr::AsrConfig config;
  models::asr::AsrSelection selection;
  std::vector<float> samples;  // mono at 16 kHz
};

// Shared handle on the caller's preparation permit (`PreparationPermit::share`): the permit returns when
// the last holder lets go.
using SharedPreparationPermit = std::shared_ptr<void>;

// The blocking decoding step. Voice Input off and a missing source are `unavailable`, audio over the
// duration limit `too_long`, any other decoding failure `transcription_failed`. The file is decoded by
// `worker_program`'s media worker (empty: this executable's).
std::expected<PreparedAudio, AttachmentAudioError> prepare_attachment_audio(
    std::string bytes, SharedPreparationPermit permit, const std::filesystem::path& worker_program);

// The transcript (none when nothing but white space was heard) or the error to show.
using AttachmentTranscript = std::expected<std::optional<std::string>, AttachmentAudioError>;
[[nodiscard]] Task<AttachmentTranscript> transcribe_audio_bytes(std::string bytes, models::routing::SharedRoutingState state,
                                                               SharedPreparationPermit permit,
                                                               std::filesystem::path worker_program);

// What transcribes an attachment that is already a prepared 16 kHz mono WAV: the owner's routing state
// (its speech record, server waits and speech server) and, for tests, a scripted readiness probe and
// chunk sender (empty: the real ones).
struct AttachmentSpeech {
  models::routing::SharedRoutingState state;
  models::asr::ReadinessProbe probe{};
  models::asr::ChunkTranscriber transcriber{};
};
// The same checks, server start, readiness wait and chunked transcription as `transcribe_audio_bytes`;
// the WAV is our own media worker's output, so it is read here without another conversion.
[[nodiscard]] Task<AttachmentTranscript> transcribe_prepared_wav(Bytes wav, AttachmentSpeech speech);

}  // namespace tavrin::chat
