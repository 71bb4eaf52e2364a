// On-device transcription of decoded audio: the samples are cut into ten-second chunks, each sent as a
// small WAV through the speech client, and the chunk texts joined. Every chunk takes the speech state's
// transcription gate anew, so other transcriptions can run between the chunks of a long recording.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/asr/speech_state.hpp"

namespace tavrin::models::asr {

// Which model transcribes and in which language ("auto": the model decides).
struct AsrSelection {
  std::string language = "auto";
  std::string model_id;
  bool dedicated = true;  // the dedicated speech model on the speech server, else the chat server
};

// Little-endian integers of a WAV file at byte `at` (the caller checks that they are inside `bytes`).
inline std::uint32_t wav_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}
inline std::uint16_t wav_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// A complete mono 16-bit PCM WAV file; each sample clamped to [-1, 1] and scaled by 32767. Empty when
// the samples do not fit a WAV file.
std::string encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate);

// Waits (in arrival order) for the one permit; dropping the wait leaves the queue without the permit.
Task<AsyncMutex::Lock> acquire_transcription_gate(SpeechState& speech);

// One chunk: empty text without a request for no samples; else its WAV through the lenient client. The
// caller holds the gate.
[[nodiscard]] Task<Result<std::string>> transcribe_with_local_asr(SpeechState& speech, AsrSelection selection,
                                                                  std::span<const float> samples,
                                                                  std::uint32_t sample_rate);

// What sends one chunk; tests put a scripted one in.
using ChunkTranscriber =
    std::function<Task<Result<std::string>>(const AsrSelection&, std::span<const float>, std::uint32_t)>;

// The chunk loop: trimmed, non-blank chunk texts joined with one space; the first failing chunk's
// error ends the call and the texts before it are dropped.
[[nodiscard]] Task<Result<std::string>> transcribe_samples_locally(SpeechState& speech, AsrSelection selection,
                                                                   std::span<const float> samples,
                                                                   std::uint32_t sample_rate, ChunkTranscriber transcriber = {});
// The same, failing without a selection: "audio attachments require an on-device ASR model".
[[nodiscard]] Task<Result<std::string>> transcribe_attachment_samples(SpeechState& speech,
                                                                      std::optional<AsrSelection> selection,
                                                                      std::span<const float> samples, std::uint32_t sample_rate,
                                                                      ChunkTranscriber transcriber = {});

}  // namespace tavrin::models::asr
