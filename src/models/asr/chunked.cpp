#include "models/asr/chunked.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/text.hpp"
#include "models/asr/client.hpp"

namespace tavrin::models::asr {

std::string encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate) {
  constexpr std::uint64_t kHeaderBytes = 44;
  const std::uint64_t data_size = static_cast<std::uint64_t>(samples.size()) * 2;
  if (data_size + kHeaderBytes - 8 > std::numeric_limits<std::uint32_t>::max() ||
      static_cast<std::uint64_t>(sample_rate) * 2 > std::numeric_limits<std::uint32_t>::max()) {
    return {};
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(kHeaderBytes + data_size));
  auto put = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  out += "RIFF";
  put(kHeaderBytes - 8 + data_size, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // integer PCM
  put(1, 2);  // one channel
  put(sample_rate, 4);
  put(static_cast<std::uint64_t>(sample_rate) * 2, 4);
  put(2, 2);
  put(16, 2);
  out += "data";
  put(data_size, 4);
  for (float sample : samples) {
    const float clamped = std::clamp(sample, -1.0f, 1.0f);  // NaN stays NaN: written as silence below
    const auto value = clamped == clamped ? static_cast<std::int16_t>(clamped * 32767.0f) : std::int16_t{0};
    put(static_cast<std::uint16_t>(value), 2);
  }
  return out;
}

Task<AsyncMutex::Lock> acquire_transcription_gate(SpeechState& speech) {
  co_return co_await speech.transcription_gate().lock();
}

Task<Result<std::string>> transcribe_with_local_asr(SpeechState& speech, AsrSelection selection,
                                                    std::span<const float> samples, std::uint32_t sample_rate) {
  if (samples.empty()) co_return std::string();
  std::string wav = encode_wav_pcm16(samples, sample_rate);
  if (wav.empty()) co_return std::string();
  Task<Result<std::string>> sending =
      transcribe_wav(speech, std::move(wav), selection.dedicated, std::move(selection.language));
  co_return co_await std::move(sending);
}

Task<Result<std::string>> transcribe_samples_locally(SpeechState& speech, AsrSelection selection,
                                                     std::span<const float> samples, std::uint32_t sample_rate,
                                                     ChunkTranscriber transcriber) {
  const std::size_t chunk = sample_rate == 0 ? 1 : static_cast<std::size_t>(sample_rate) * 10;
  std::vector<std::string> texts;
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    const std::span<const float> part = samples.subspan(at, std::min(chunk, samples.size() - at));
    AsyncMutex::Lock permit = co_await acquire_transcription_gate(speech);
    Task<Result<std::string>> sending = transcriber ? transcriber(selection, part, sample_rate)
                                                    : transcribe_with_local_asr(speech, selection, part, sample_rate);
    Result<std::string> text = co_await std::move(sending);
    permit.reset();
    if (!text) co_return text;
    const std::string_view trimmed = trim_unicode_space(*text);
    if (!trimmed.empty()) texts.emplace_back(trimmed);
  }
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  co_return joined;
}

Task<Result<std::string>> transcribe_attachment_samples(SpeechState& speech, std::optional<AsrSelection> selection,
                                                        std::span<const float> samples, std::uint32_t sample_rate,
                                                        ChunkTranscriber transcriber) {
  if (!selection) co_return fail("audio attachments require an on-device ASR model");
  Task<Result<std::string>> transcribing =
      transcribe_samples_locally(speech, std::move(*selection), samples, sample_rate, std::move(transcriber));
  co_return co_await std::move(transcribing);
}

}  // namespace tavrin::models::asr
