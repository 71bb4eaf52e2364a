#include "chat/attachment_audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "chat/attachment_media.hpp"
#include "chat/attachment_policy.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "models/asr/wav.hpp"
#include "models/chat_models.hpp"
#include "models/routing/local_servers.hpp"

namespace tavrin::chat {
namespace {

namespace asr = models::asr;

constexpr std::uint32_t kTargetRate = 16'000;
constexpr std::uint32_t kMaxSampleRate = 192'000;
constexpr std::uint16_t kMaxChannels = 8;
constexpr std::string_view kTooLongText = "Audio attachments must be 2 minutes or shorter.";

// One sample of `bits` at `at` as a float in [-1, 1].
float read_sample(std::string_view bytes, std::size_t at, std::uint16_t bits, bool floating) {
  if (floating) {
    if (bits == 32) {
      std::uint32_t raw = asr::wav_u32(bytes, at);
      float value = 0;
      std::memcpy(&value, &raw, sizeof value);
      return value;
    }
    std::uint64_t raw = static_cast<std::uint64_t>(asr::wav_u32(bytes, at + 4)) << 32 | asr::wav_u32(bytes, at);
    double value = 0;
    std::memcpy(&value, &raw, sizeof value);
    return static_cast<float>(value);
  }
  switch (bits) {
    case 8:  // unsigned, centred on 128
      return (static_cast<float>(static_cast<unsigned char>(bytes[at])) - 128.0f) / 128.0f;
    case 16:
      return static_cast<float>(static_cast<std::int16_t>(asr::wav_u16(bytes, at))) / 32768.0f;
    case 24: {
      std::int32_t value = static_cast<std::int32_t>(static_cast<std::uint32_t>(asr::wav_u16(bytes, at)) |
                                                     static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16);
      if (value & 0x800000) value -= 0x1000000;
      return static_cast<float>(value) / 8388608.0f;
    }
    default:
      return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(asr::wav_u32(bytes, at))) / 2147483648.0);
  }
}

// The worker conversion that runs the probing decoder on the content whatever its container: a file
// attached in the composer is transcribed from its audio track alone, so an M4A that also carries a
// chapter track is read like any other.
constexpr std::string_view kProbedAudioConversion = "mp3";

// The speech settings and the model they select, before any audio is looked at: Voice Input off and a
// missing model are `unavailable`. Touches the disk.
std::expected<PreparedAudio, AttachmentAudioError> selected_speech() {
  using Code = AttachmentAudioErrorCode;
  PreparedAudio prepared;
  prepared.config = asr::load_asr_config();
  if (!prepared.config.enabled) {
    return std::unexpected(AttachmentAudioError{Code::unavailable, "Audio transcription is unavailable. Enable Voice Input."});
  }
  if (!asr::asr_model_present(prepared.config.model)) {
    return std::unexpected(
        AttachmentAudioError{Code::unavailable, "Audio transcription is unavailable. Install an on-device ASR model."});
  }
  const bool dedicated = prepared.config.model == asr::AsrModel::qwen3_asr;
  prepared.selection = {prepared.config.language, dedicated ? std::string("qwen3-asr") : models::active_chat_model().id, dedicated};
  return prepared;
}

// From decoded audio on: the speech server started when the dedicated model transcribes, the readiness
// wait, the chunks, and the text shaped for the attachment.
Task<AttachmentTranscript> transcribe_prepared(PreparedAudio prepared, AttachmentSpeech speech) {
  using Code = AttachmentAudioErrorCode;
  const asr::AsrConfig config = prepared.config;
  Task<Status> starting = models::routing::start_asr_server(speech.state, config, false);
  if (Status started = co_await std::move(starting); !started) {
    co_return std::unexpected(AttachmentAudioError{Code::transcription_failed, started.error().what()});
  }
  const model_supervisor::SupervisorTimings timings = co_await asr::local_server_timings(speech.state);
  Task<bool> waiting = asr::wait_for_asr_ready(config.model == asr::AsrModel::qwen3_asr, timings, std::move(speech.probe));
  if (!co_await std::move(waiting)) {
    co_return std::unexpected(
        AttachmentAudioError{Code::transcription_failed, "ASR server did not become ready. Check On-Device AI settings."});
  }
  std::optional<asr::AsrSelection> selection = prepared.selection;
  const std::span<const float> samples(prepared.samples);
  const std::shared_ptr<asr::SpeechState> state = co_await asr::routing_speech(speech.state);
  Task<Result<std::string>> transcribing =
      asr::transcribe_attachment_samples(*state, std::move(selection), samples, kTargetRate, std::move(speech.transcriber));
  Result<std::string> text = co_await std::move(transcribing);
  if (!text) co_return std::unexpected(AttachmentAudioError{Code::transcription_failed, text.error().what()});
  const std::string_view trimmed = trim_unicode_space(*text);
  if (trimmed.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(truncate_text_to_bytes(trimmed, builtin_attachment_policy().max_text_bytes));
}

}  // namespace

nlohmann::ordered_json to_json(const AttachmentAudioError& error) {
  constexpr std::string_view kNames[] = {"too_long", "unavailable", "transcription_failed"};
  nlohmann::ordered_json out;
  out["code"] = kNames[static_cast<std::size_t>(error.code)];
  out["message"] = error.message;
  return out;
}

Result<DecodedAudio> decode_audio_samples(std::string_view bytes, double max_audio_seconds) {
  if (!asr::is_riff_wave(bytes)) return fail("Audio format is not supported: only WAV audio can be transcribed");
  std::optional<std::uint16_t> channels;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  bool floating = false;
  for (asr::WavChunks chunks(bytes); const std::optional<asr::WavChunk> chunk = chunks.next();) {
    const std::uint32_t size = chunk->size;
    const std::size_t body = chunk->body;
    if (chunk->id == "fmt ") {
      const std::optional<asr::WavFormat> format = asr::read_wav_format(bytes, *chunk);
      if (!format) return fail("Audio file does not contain a readable track");
      channels = format->channels;
      rate = format->rate;
      bits = format->bits;
      if (format->format == 3) {
        floating = true;
        if (bits != 32 && bits != 64) return fail("Audio sample format is not supported");
      } else if (format->format != 1 || (bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
        return fail("Audio sample format is not supported");
      }
    } else if (chunk->id == "data") {
      if (!channels || *channels == 0) return fail("Audio file does not contain a readable track");
      if (rate == 0) return fail("Audio file is missing a sample rate");
      if (rate > kMaxSampleRate) return fail("Audio sample rate exceeds processing limits");
      if (*channels > kMaxChannels) return fail("Audio channel count exceeds processing limits");
      // A streamed file may give a data size past its end: the frames that are there count.
      const std::size_t available = std::min<std::size_t>(size, bytes.size() - body);
      const std::size_t frame_bytes = static_cast<std::size_t>(*channels) * (bits / 8);
      const std::size_t frames = available / frame_bytes;
      if (static_cast<double>(frames) > static_cast<double>(rate) * max_audio_seconds) return fail(std::string(kTooLongText));
      if (frames == 0) return fail("Audio file did not decode to samples");
      DecodedAudio out;
      out.sample_rate = rate;
      out.samples.reserve(frames);
      for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (std::uint16_t c = 0; c < *channels; ++c) {
          sum += read_sample(bytes, body + f * frame_bytes + static_cast<std::size_t>(c) * (bits / 8), bits, floating);
        }
        out.samples.push_back(sum / static_cast<float>(*channels));
      }
      return out;
    }
  }
  return fail("Audio file does not contain a readable track");
}

std::vector<float> resample_linear(const std::vector<float>& samples, std::uint32_t from, std::uint32_t to) {
  if (from == to || samples.empty() || from == 0) return samples;
  const std::size_t count = static_cast<std::size_t>(static_cast<double>(samples.size()) * to / from);
  std::vector<float> out;
  out.reserve(count);
  const double step = static_cast<double>(from) / to;
  for (std::size_t i = 0; i < count; ++i) {
    const double position = static_cast<double>(i) * step;
    const auto left = static_cast<std::size_t>(position);
    const std::size_t right = std::min(left + 1, samples.size() - 1);
    const double weight = position - static_cast<double>(left);
    out.push_back(static_cast<float>(samples[left] * (1 - weight) + samples[right] * weight));
  }
  return out;
}

std::expected<PreparedAudio, AttachmentAudioError> prepare_attachment_audio(
    std::string bytes, SharedPreparationPermit permit, const std::filesystem::path& worker_program) {
  const SharedPreparationPermit held = std::move(permit);
  using Code = AttachmentAudioErrorCode;
  auto selected = selected_speech();
  if (!selected) return std::unexpected(std::move(selected.error()));
  PreparedAudio prepared = std::move(*selected);
  // The file is decoded in the media worker, never in this process; its 16 kHz WAV is read back here.
  auto converted = convert_media_via_worker(worker_program, kProbedAudioConversion, bytes);
  if (!converted) {
    const std::string text = converted.error().what();
    // Past the size check, the only limit an audio conversion hits is its length.
    if (text == media_worker_failure(67)) return std::unexpected(AttachmentAudioError{Code::too_long, std::string(kTooLongText)});
    return std::unexpected(AttachmentAudioError{Code::transcription_failed, text});
  }
  auto wav = converted->audio_wav ? base64_decode(*converted->audio_wav) : Result<Bytes>(fail("Media could not be decoded"));
  if (!wav) return std::unexpected(AttachmentAudioError{Code::transcription_failed, "Media could not be decoded"});
  auto decoded = decode_audio_samples(std::string_view(reinterpret_cast<const char*>(wav->data()), wav->size()),
                                      static_cast<double>(builtin_attachment_policy().max_audio_seconds));
  if (!decoded) {
    const std::string text = decoded.error().what();
    return std::unexpected(AttachmentAudioError{text == kTooLongText ? Code::too_long : Code::transcription_failed, text});
  }
  prepared.samples = std::move(decoded->samples);
  return prepared;
}

Task<AttachmentTranscript> transcribe_audio_bytes(std::string bytes, models::routing::SharedRoutingState state,
                                                 SharedPreparationPermit permit, std::filesystem::path worker_program) {
  using Code = AttachmentAudioErrorCode;
  const AttachmentPolicy& policy = builtin_attachment_policy();
  if (bytes.size() > policy.max_bytes) {
    co_return std::unexpected(AttachmentAudioError{Code::transcription_failed, "Attachment exceeds the 10 MiB file limit"});
  }
  // The decoding step holds its own reference to the permit until it has really ended.
  auto decode = [bytes = std::move(bytes), permit, worker_program = std::move(worker_program)]() mutable {
    return prepare_attachment_audio(std::move(bytes), std::move(permit), worker_program);
  };
  std::expected<PreparedAudio, AttachmentAudioError> prepared = std::unexpected(AttachmentAudioError{});
  try {
    prepared = co_await run_blocking(std::move(decode));
  } catch (const std::exception& error) {
    co_return std::unexpected(AttachmentAudioError{Code::transcription_failed, std::string("audio decoding task failed: ") + error.what()});
  }
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  Task<AttachmentTranscript> transcribing = transcribe_prepared(std::move(*prepared), {.state = std::move(state)});
  co_return co_await std::move(transcribing);
}

Task<AttachmentTranscript> transcribe_prepared_wav(Bytes wav, AttachmentSpeech speech) {
  using Code = AttachmentAudioErrorCode;
  auto read = [wav = std::move(wav)]() mutable -> std::expected<PreparedAudio, AttachmentAudioError> {
    auto selected = selected_speech();
    if (!selected) return selected;
    auto decoded = decode_audio_samples(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()),
                                        static_cast<double>(builtin_attachment_policy().max_audio_seconds));
    if (!decoded) {
      const std::string text = decoded.error().what();
      return std::unexpected(AttachmentAudioError{text == kTooLongText ? Code::too_long : Code::transcription_failed, text});
    }
    selected->samples = resample_linear(decoded->samples, decoded->sample_rate, kTargetRate);
    return selected;
  };
  std::expected<PreparedAudio, AttachmentAudioError> prepared = std::unexpected(AttachmentAudioError{});
  try {
    prepared = co_await run_blocking(std::move(read));
  } catch (const std::exception& error) {
    co_return std::unexpected(AttachmentAudioError{Code::transcription_failed, std::string("audio decoding task failed: ") + error.what()});
  }
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  Task<AttachmentTranscript> transcribing = transcribe_prepared(std::move(*prepared), std::move(speech));
  co_return co_await std::move(transcribing);
}

}  // namespace tavrin::chat
