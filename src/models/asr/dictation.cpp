#include "models/asr/dictation.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "core/ids.hpp"
#include "models/asr/client.hpp"
#include "models/asr/chunked.hpp"
#include "models/asr/wav.hpp"
#include "models/routing/local_servers.hpp"

namespace tavrin::models::asr {
namespace {

constexpr std::size_t kMaxClipBytes = 996'096;  // 496,000 samples of two bytes and 4 KiB of header
constexpr std::size_t kMaxClipSamples = 496'000;
constexpr std::size_t kSpeechFrame = 480;  // 30 ms at 16 kHz
constexpr double kVoicedMeanSquare = 2.5e-7;
constexpr std::string_view kTooLong = "Dictation clips must be 30 seconds or shorter";
constexpr std::string_view kInvalid = "Invalid dictation audio";
constexpr std::string_view kWrongFormat = "Dictation requires 16 kHz mono PCM audio";
constexpr std::string_view kCancelled = "Dictation cancelled";

Task<Status> prepare_dictation_speech(std::shared_ptr<DictationSession> session) {
  Task<Status> starting = routing::start_asr_server(session->routing, session->config, false);
  if (Status started = co_await std::move(starting); !started) co_return started;
  const model_supervisor::SupervisorTimings timings = co_await local_server_timings(session->routing);
  Task<bool> waiting = wait_for_asr_ready(session->config.model == AsrModel::qwen3_asr, timings);
  if (!co_await std::move(waiting)) {
    co_return fail("Speech recognition did not become ready. Check On-Device AI settings or type instead.");
  }
  co_return Status{};
}

// Removes the clip of `lease_id` (when `only` is given, only while it is that session) and cancels it.
void close_clip(DictationClips& clips, std::string_view lease_id, const DictationSession* only) {
  std::shared_ptr<DictationSession> removed;
  {
    std::lock_guard lock(clips.mutex);
    auto it = clips.sessions.find(lease_id);
    if (it == clips.sessions.end() || (only && it->second.get() != only)) return;
    removed = std::move(it->second);
    clips.sessions.erase(it);
  }
  removed->cancel.cancel();
}

Task<Result<std::string>> transcribe_gated(std::shared_ptr<SpeechState> speech, std::string wav, bool dedicated,
                                           std::string language) {
  AsyncMutex::Lock permit = co_await acquire_transcription_gate(*speech);
  Task<Result<std::string>> sending = transcribe_wav_strict(*speech, std::move(wav), dedicated, std::move(language));
  co_return co_await std::move(sending);
}

// A finished recording under the transcription gate; a cancel leaves the gate's queue, or gives the permit
// back and abandons the request.
Task<Result<std::string>> transcribe_wav_locally(std::shared_ptr<SpeechState> speech, std::string wav, bool dedicated,
                                                 std::string language, CancelToken cancel) {
  Task<Result<std::string>> working =
      with_cancel(transcribe_gated(std::move(speech), std::move(wav), dedicated, std::move(language)), std::move(cancel));
  co_return co_await std::move(working);
}

}  // namespace

DictationSession::DictationSession(AsrConfig config_in, routing::SharedRoutingState routing_in,
                                   std::shared_ptr<SpeechState> speech_in, Executor executor_in)
    : config(std::move(config_in)),
      routing(std::move(routing_in)),
      speech(std::move(speech_in)),
      executor(std::move(executor_in)) {
  speech->dictation_sessions().fetch_add(1);
}

DictationSession::~DictationSession() {
  if (speech->dictation_sessions().fetch_sub(1) == 1 && routing) {
    spawn(executor, stop_idle_speech_server(routing), "stop idle speech server");
  }
}

Task<void> stop_idle_speech_server(routing::SharedRoutingState state) {
  auto routing = co_await state->lock();
  SpeechState& speech = *routing->speech;
  if (speech.dictation_sessions().load() != 0 || load_asr_config().enabled || speech.meeting_transcription_wanted().load()) {
    co_return;
  }
  std::optional<routing::ServerProcess> server = std::exchange(routing->asr_server, std::nullopt);
  if (server) (void)co_await model_supervisor::wait_model_supervisor(*server);
}

bool is_dictation_clip_id(std::string_view text) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == urn.size() + 36 && text.starts_with(urn)) text.remove_prefix(urn.size());
  return is_uuid(text);
}

Task<Status> begin_workflow_dictation(routing::SharedRoutingState routing, DictationClips& clips, std::string lease_id) {
  if (!is_dictation_clip_id(lease_id)) co_return fail("Invalid dictation clip ID");
  AsrConfig config = load_asr_config();
  if (!asr_model_present(config.model)) {
    co_return fail("Install an on-device speech model in Settings, or type your explanation.");
  }
  Executor executor;
  std::shared_ptr<SpeechState> speech;
  {
    auto locked = co_await routing->lock();
    executor = locked->executor;
    speech = locked->speech;
  }
  if (!executor) executor = pool_executor(co_await boost::asio::this_coro::executor);
  std::shared_ptr<DictationSession> session;
  {
    std::lock_guard lock(clips.mutex);
    if (clips.sessions.contains(lease_id)) co_return fail("This dictation clip is already active");
    session = std::make_shared<DictationSession>(std::move(config), std::move(routing), std::move(speech),
                                                 std::move(executor));
    clips.sessions.emplace(lease_id, session);
  }
  const CancelToken cancel = session->cancel;
  Task<Status> preparing = with_cancel(prepare_dictation_speech(session), cancel);
  Status ready = co_await std::move(preparing);
  if (!ready) {
    const bool cancelled = cancel.cancelled();  // before the removal below cancels the token itself
    // Only this begin's own clip: once it was ended, the same id may already be another begin's.
    close_clip(clips, lease_id, session.get());
    session.reset();
    if (cancelled) co_return fail(std::string(kCancelled));
    co_return ready;
  }
  co_return Status{};
}

bool dictation_clip_open(DictationClips& clips, std::string_view lease_id) {
  std::lock_guard lock(clips.mutex);
  return clips.sessions.contains(lease_id);
}

void end_dictation_session(DictationClips& clips, std::string_view lease_id) { close_clip(clips, lease_id, nullptr); }

Result<std::vector<float>> decode_dictation_wav(std::string_view wav) {
  if (wav.size() > kMaxClipBytes) return fail(std::string(kTooLong));
  if (!is_riff_wave(wav)) return fail(std::string(kInvalid));
  // The file is read as a whole first: one that is no WAV is invalid whatever its format chunk says.
  std::optional<WavFormat> format;
  std::optional<WavChunk> data;
  for (WavChunks chunks(wav); const std::optional<WavChunk> chunk = chunks.next();) {
    if (chunk->id == "fmt ") {
      format = read_wav_format(wav, *chunk);
      if (!format) return fail(std::string(kInvalid));
    } else if (chunk->id == "data") {
      if (!format) return fail(std::string(kInvalid));
      data = chunk;
      break;
    }
  }
  if (!data) return fail(std::string(kInvalid));
  if (format->format != 1 || format->channels != 1 || format->rate != 16000 || format->bits != 16) {
    return fail(std::string(kWrongFormat));
  }
  const std::uint32_t size = data->size;
  const std::size_t body = data->body;
  if (size / 2 > kMaxClipSamples) return fail(std::string(kTooLong));
  if (size % 2 != 0 || size > wav.size() - body) return fail(std::string(kInvalid));  // a sample cut short
  std::vector<float> samples;
  samples.reserve(size / 2);
  for (std::size_t k = 0; k < size; k += 2) {
    samples.push_back(static_cast<float>(static_cast<std::int16_t>(wav_u16(wav, body + k))) / 32768.0f);
  }
  return samples;
}

bool dictation_has_speech(std::span<const float> samples) {
  int voiced = 0;
  for (std::size_t at = 0; at < samples.size(); at += kSpeechFrame) {
    const std::span<const float> frame = samples.subspan(at, std::min(kSpeechFrame, samples.size() - at));
    double sum = 0;
    for (float sample : frame) sum += static_cast<double>(sample) * sample;
    if (sum / static_cast<double>(frame.size()) >= kVoicedMeanSquare && ++voiced >= 3) return true;
  }
  return false;
}

Task<Result<std::string>> transcribe_workflow_audio(DictationClips& clips, std::string lease_id, std::string wav) {
  std::shared_ptr<DictationSession> session;
  {
    std::lock_guard lock(clips.mutex);
    auto it = clips.sessions.find(lease_id);
    if (it == clips.sessions.end()) co_return fail("Dictation clip is no longer active");
    session = it->second;
  }
  auto samples = decode_dictation_wav(wav);
  if (!samples) co_return std::unexpected(std::move(samples).error());
  if (!dictation_has_speech(*samples)) co_return std::string();
  const bool dedicated = session->config.model == AsrModel::qwen3_asr;
  std::string language = session->config.language;
  const CancelToken cancel = session->cancel;
  Task<Result<std::string>> transcribing =
      transcribe_wav_locally(session->speech, std::move(wav), dedicated, std::move(language), cancel);
  Result<std::string> transcript = co_await std::move(transcribing);
  if (!transcript && cancel.cancelled()) co_return fail(std::string(kCancelled));
  co_return transcript;
}

}  // namespace tavrin::models::asr
