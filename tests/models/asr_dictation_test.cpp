// Workflow dictation clips, the speech settings' effect on the speech server and meeting
// transcription's switch, against the fake llama.cpp server.
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "models/asr/chunked.hpp"
#include "models/asr/dictation.hpp"
#include "models/asr/speech_control.hpp"
#include "models/asr/wav.hpp"
#include "models/install/catalog.hpp"
#include "models/local_runtime_support.hpp"
#include "models/routing/local_servers.hpp"

namespace tavrin::models::asr {
namespace {

namespace fs = std::filesystem;
using routing::policy_test::eventually;
using routing::policy_test::LocalRuntimeProfile;

std::string pcm_wav(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::size_t samples) {
  std::string out = "RIFF----WAVEfmt ";
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(16, 4), put(format, 2), put(channels, 2), put(rate, 4), put(rate * channels * bits / 8, 4), put(channels * bits / 8, 2), put(bits, 2);
  out += "data";
  put(static_cast<std::uint32_t>(samples * channels * bits / 8), 4);
  return out + std::string(samples * channels * bits / 8, '\0');
}

TEST(WavChunks, WalkOnEvenBytesAndReadTheExtensibleFormat) {
  std::string wav = "RIFF----WAVE";
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  wav += "fmt ";
  put(40, 4), put(0xFFFE, 2), put(2, 2), put(48000, 4), put(192000, 4), put(4, 2), put(16, 2);
  put(22, 2), put(16, 2), put(3, 4), put(1, 2);  // the extension: the sub-format's tag is PCM
  wav += std::string(14, '\0');
  wav += "odd ";
  put(3, 4);
  wav += "abc";
  wav += '\0';  // the pad byte after an odd-sized body
  wav += "data";
  put(1000, 4);  // more than is there
  wav += "xy";
  ASSERT_TRUE(is_riff_wave(wav));
  std::vector<std::pair<std::string, std::uint32_t>> seen;
  std::optional<WavFormat> format;
  for (WavChunks chunks(wav); const std::optional<WavChunk> chunk = chunks.next();) {
    seen.emplace_back(std::string(chunk->id), chunk->size);
    if (chunk->id == "fmt ") format = read_wav_format(wav, *chunk);
    if (chunk->id == "data") {
      EXPECT_EQ(wav.substr(chunk->body), "xy");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint32_t>>{{"fmt ", 40}, {"odd ", 3}, {"data", 1000}}));
  ASSERT_TRUE(format);
  EXPECT_EQ(format->format, 1);
  EXPECT_EQ(format->channels, 2);
  EXPECT_EQ(format->rate, 48000u);
  EXPECT_EQ(format->bits, 16);

  // A format chunk shorter than sixteen bytes, or cut short by the file's end, has no fields.
  for (std::uint32_t size : {15u, 16u}) {
    std::string short_fmt = "RIFF----WAVEfmt ";
    std::string declared;
    for (int i = 0; i < 4; ++i) declared.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    short_fmt += declared + std::string(15, '\0');
    WavChunks chunks(short_fmt);
    const std::optional<WavChunk> chunk = chunks.next();
    ASSERT_TRUE(chunk);
    EXPECT_FALSE(read_wav_format(short_fmt, *chunk)) << size;
    EXPECT_FALSE(chunks.next());
  }
  EXPECT_FALSE(is_riff_wave("RIFF----WAV"));
  EXPECT_FALSE(is_riff_wave("RIFX----WAVEfmt "));
}

TEST(DictationAudio, LimitsFormatAndSamples) {
  EXPECT_TRUE(decode_dictation_wav(pcm_wav(1, 1, 16000, 16, 496'000)));
  EXPECT_EQ(decode_dictation_wav(pcm_wav(1, 1, 16000, 16, 496'001)).error().what(), "Dictation clips must be 30 seconds or shorter");
  std::string at_limit = pcm_wav(1, 1, 16000, 16, 10);
  at_limit.resize(996'096, '\0');  // trailing bytes after the data chunk
  EXPECT_TRUE(decode_dictation_wav(at_limit));
  at_limit.push_back('\0');
  EXPECT_EQ(decode_dictation_wav(at_limit).error().what(), "Dictation clips must be 30 seconds or shorter");
  for (const auto& other : {pcm_wav(1, 2, 16000, 16, 10), pcm_wav(1, 1, 44100, 16, 10), pcm_wav(1, 1, 16000, 8, 10),
                            pcm_wav(3, 1, 16000, 32, 10)}) {
    EXPECT_EQ(decode_dictation_wav(other).error().what(), "Dictation requires 16 kHz mono PCM audio");
  }
  std::string truncated = pcm_wav(1, 1, 16000, 16, 4);
  truncated.resize(truncated.size() - 1);
  EXPECT_EQ(decode_dictation_wav(truncated).error().what(), "Invalid dictation audio");
  EXPECT_EQ(decode_dictation_wav("nonsense").error().what(), "Invalid dictation audio");
  // A file that is no readable WAV is invalid before its format is judged.
  std::string no_data = pcm_wav(1, 2, 44100, 16, 0);
  no_data.resize(no_data.size() - 8);
  EXPECT_EQ(decode_dictation_wav(no_data).error().what(), "Invalid dictation audio");

  std::string extremes = pcm_wav(1, 1, 16000, 16, 2);
  extremes.replace(extremes.size() - 4, 4, std::string("\x00\x80\xff\x7f", 4));
  EXPECT_EQ(decode_dictation_wav(extremes).value(), (std::vector<float>{-1.0f, 32767.0f / 32768.0f}));
  const std::vector<float> clamped{0.5f, -2.0f};
  EXPECT_EQ(decode_dictation_wav(encode_wav_pcm16(clamped, 16000)).value(),
            (std::vector<float>{16383.0f / 32768.0f, -32767.0f / 32768.0f}));
}

// `voiced` frames of 30 ms with sound, spread among silent ones.
std::vector<float> clip_with_voiced_frames(int voiced) {
  std::vector<float> samples(480 * 10);
  for (int frame = 0; frame < voiced; ++frame) {
    for (std::size_t i = 0; i < 480; ++i) samples[static_cast<std::size_t>(frame) * 960 + i] = (i % 2) ? 0.01f : -0.01f;
  }
  return samples;
}

TEST(DictationClipId, EveryUsualUuidFormPasses) {
  const std::pair<std::string_view, bool> cases[] = {
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", true},
      {"3f2504e04f8941d39a0c0305e82c3301", true},
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", true},
      {"urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
      {"3f2504e04f8941d39a0c0305e82c330", false},
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301", false},
      {"urn:uuid:3f2504e04f8941d39a0c0305e82c3301", false},
      {"clip-1", false},
      {"", false},
  };
  for (auto [text, valid] : cases) EXPECT_EQ(is_dictation_clip_id(text), valid) << text;
}

TEST(DictationAudio, SpeechNeedsThreeVoicedFrames) {
  EXPECT_FALSE(dictation_has_speech(std::vector<float>(16000)));
  EXPECT_FALSE(dictation_has_speech(clip_with_voiced_frames(2)));
  EXPECT_TRUE(dictation_has_speech(clip_with_voiced_frames(3)));
  // A mean square just under the threshold is silence.
  EXPECT_FALSE(dictation_has_speech(std::vector<float>(4800, 0.0004f)));
  EXPECT_TRUE(dictation_has_speech(std::vector<float>(4800, 0.0006f)));
}

class SpeechServer : public LocalRuntimeProfile {
 protected:
  void SetUp() override {
    LocalRuntimeProfile::SetUp();
    use_fast_speech_timings();
  }
  void install_speech_model() {
    install_runtime();
    touch(*asr_model_path());
    touch(*asr_mmproj_path());
  }
  DictationClips clips_;
  bool speech_server_running() { return state_->lock_blocking()->asr_server.has_value(); }
  void start_speech_server() {
    ASSERT_TRUE(run_current_thread(routing::start_asr_server(state_, {}, true)));
    ASSERT_TRUE(speech_server_running());
  }
  std::size_t transcription_requests() const {
    std::ifstream log(records_ / ("requests-" + std::to_string(ports_[2]) + ".jsonl"));
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);) ++count;
    return count;
  }
};

const std::string kClip = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
const std::string kOtherClip = "7f9619ff-8b86-4011-b42d-00c04fc964ff";

TEST_F(SpeechServer, DictationClipsKeepTheSpeechServerUntilTheLastOneCloses) {
  EXPECT_EQ(run_current_thread(begin_workflow_dictation(state_, clips_, "clip-1")).error().what(), "Invalid dictation clip ID");
  EXPECT_EQ(run_current_thread(begin_workflow_dictation(state_, clips_, kClip)).error().what(),
            "Install an on-device speech model in Settings, or type your explanation.");
  EXPECT_EQ(speech_->dictation_sessions().load(), 0u);
  install_speech_model();
  ASSERT_TRUE(run_current_thread(begin_workflow_dictation(state_, clips_, kClip)));
  EXPECT_EQ(run_current_thread(begin_workflow_dictation(state_, clips_, kClip)).error().what(), "This dictation clip is already active");
  ASSERT_TRUE(run_current_thread(begin_workflow_dictation(state_, clips_, kOtherClip)));
  EXPECT_EQ(speech_->dictation_sessions().load(), 2u);
  EXPECT_TRUE(speech_server_running()) << "started for the dictation with Voice Input off";

  // A settings change after the clip opened does not reach it; silence never reaches the server.
  ASSERT_TRUE(save_asr_config({.enabled = false, .model = AsrModel::chat_model, .language = "fr"}));
  EXPECT_EQ(run_current_thread(transcribe_workflow_audio(clips_, kClip, encode_wav_pcm16(clip_with_voiced_frames(2), 16000))).value(), "");
  EXPECT_EQ(transcription_requests(), 0u);
  const std::string spoken = encode_wav_pcm16(clip_with_voiced_frames(3), 16000);
  auto transcript = run_current_thread(transcribe_workflow_audio(clips_, kClip, spoken));
  ASSERT_TRUE(transcript) << transcript.error().what();
  EXPECT_EQ(*transcript, "Hello from the fake.");
  EXPECT_EQ(transcription_requests(), 1u) << "sent to the speech server, the clip's own source";
  EXPECT_EQ(run_current_thread(transcribe_workflow_audio(clips_, kClip, pcm_wav(1, 2, 16000, 16, 10))).error().what(),
            "Dictation requires 16 kHz mono PCM audio");

  end_dictation_session(clips_, kClip);
  end_dictation_session(clips_, kClip);
  end_dictation_session(clips_, "unknown");
  EXPECT_EQ(speech_->dictation_sessions().load(), 1u);
  EXPECT_EQ(run_current_thread(transcribe_workflow_audio(clips_, kClip, spoken)).error().what(), "Dictation clip is no longer active");
  EXPECT_TRUE(speech_server_running());
  end_dictation_session(clips_, kOtherClip);
  EXPECT_EQ(speech_->dictation_sessions().load(), 0u);
  EXPECT_TRUE(eventually([&] { return !speech_server_running(); })) << "the idle stop takes the speech server out";
}

TEST_F(SpeechServer, IdleStopLeavesTheServerToVoiceInputAndMeetings) {
  install_speech_model();
  for (const char* keeper : {"voice input", "meeting transcription", "a new clip"}) {
    SCOPED_TRACE(keeper);
    start_speech_server();
    std::shared_ptr<DictationSession> session;
    ASSERT_TRUE(save_asr_config({.enabled = std::string_view(keeper) == "voice input"}));
    speech_->meeting_transcription_wanted() = std::string_view(keeper) == "meeting transcription";
    if (std::string_view(keeper) == "a new clip") session = std::make_shared<DictationSession>(AsrConfig{}, state_, speech_, runtime_.executor());
    run_current_thread(stop_idle_speech_server(state_));
    EXPECT_TRUE(speech_server_running());
    session.reset();
  }
  speech_->meeting_transcription_wanted() = false;
  ASSERT_TRUE(save_asr_config({}));
  run_current_thread(stop_idle_speech_server(state_));
  EXPECT_FALSE(speech_server_running());
}

TEST_F(SpeechServer, EndingAClipDuringItsReadinessWaitCancelsTheBegin) {
  // The server never finishes loading; the readiness time is long, so only the cancel ends the begin.
  set_server_environment("FAKE_LLAMA_READY_FILE", (records_ / "never").string());
  model_supervisor::SupervisorTimings slow = timings();
  slow.asr_readiness = std::chrono::hours(1);
  use_timings(slow);
  install_speech_model();
  std::thread closer([this] {
    EXPECT_TRUE(eventually([this] { return speech_->dictation_sessions().load() == 1; }));
    end_dictation_session(clips_, kClip);
  });
  auto begun = run_current_thread(begin_workflow_dictation(state_, clips_, kClip));
  closer.join();
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().what(), "Dictation cancelled");
  EXPECT_EQ(run_current_thread(transcribe_workflow_audio(clips_, kClip, "RIFF")).error().what(), "Dictation clip is no longer active");
  EXPECT_TRUE(eventually([&] { return speech_->dictation_sessions().load() == 0 && !speech_server_running(); }));
}

// A clip ended during its begin's readiness wait and opened again under the same id by a second begin:
// the first begin, ending late, must leave the second one's clip open.
struct ReopenedClip {
  routing::SharedRoutingState state;
  DictationClips* clips = nullptr;
  std::shared_ptr<SpeechState> speech;
  std::optional<Status> first, second;
  std::optional<bool> open_after_first;
};

Task<void> first_begin(ReopenedClip* r) { r->first = co_await begin_workflow_dictation(r->state, *r->clips, kClip); }

Task<void> end_after_first(ReopenedClip* r) {
  auto first_ended = [r] { return r->first.has_value(); };
  if (!co_await test::co_eventually(first_ended, "the first begin to end")) co_return;
  r->open_after_first = dictation_clip_open(*r->clips, kClip);
  end_dictation_session(*r->clips, kClip);
}

Task<void> reopen_during_first_begin(ReopenedClip* r) {
  auto executor = co_await boost::asio::this_coro::executor;
  spawn(executor, first_begin(r), "first begin");
  auto first_clip = [r] { return r->speech->dictation_sessions().load() == 1; };
  if (!co_await test::co_eventually(first_clip, "the first clip")) co_return;
  // The first begin resumes only once this task waits: the second begin has registered its clip by then.
  end_dictation_session(*r->clips, kClip);
  spawn(executor, end_after_first(r), "closer");
  r->second = co_await begin_workflow_dictation(r->state, *r->clips, kClip);
}

TEST_F(SpeechServer, ABeginEndingLateLeavesTheNextClipOfItsId) {
  set_server_environment("FAKE_LLAMA_READY_FILE", (records_ / "never").string());
  model_supervisor::SupervisorTimings slow = timings();
  slow.asr_readiness = std::chrono::hours(1);
  use_timings(slow);
  install_speech_model();
  ReopenedClip r;
  r.state = state_;
  r.clips = &clips_;
  r.speech = speech_;
  run_current_thread(reopen_during_first_begin(&r));
  ASSERT_TRUE(r.first && r.second && r.open_after_first);
  EXPECT_EQ(r.first->error().what(), "Dictation cancelled");
  EXPECT_TRUE(*r.open_after_first) << "the first begin closed the second one's clip";
  EXPECT_EQ(r.second->error().what(), "Dictation cancelled");
  EXPECT_TRUE(eventually([&] { return speech_->dictation_sessions().load() == 0 && !speech_server_running(); }));
}

TEST_F(SpeechServer, ChatModelClipsStartNothingAndLookOnce) {
  install_runtime();
  const LocalModelSpec chat = active_chat_model();
  touch(*install::local_model_file_path(chat));
  touch(*chat_mmproj_path(chat));
  ASSERT_TRUE(save_asr_config({.model = AsrModel::chat_model}));
  model_supervisor::SupervisorTimings slow = timings();
  slow.asr_readiness = std::chrono::hours(1);
  use_timings(slow);
  EXPECT_EQ(run_current_thread(begin_workflow_dictation(state_, clips_, kClip)).error().what(),
            "Speech recognition did not become ready. Check On-Device AI settings or type instead.");
  EXPECT_FALSE(speech_server_running());
  EXPECT_EQ(run_current_thread(transcribe_workflow_audio(clips_, kClip, "RIFF")).error().what(), "Dictation clip is no longer active");
}

TEST_F(SpeechServer, SettingsStartOrStopTheSpeechServer) {
  install_speech_model();
  // Voice Input on with the dedicated model starts it; off stops it.
  ASSERT_TRUE(run_current_thread(set_asr_config(state_, true, "qwen3-asr", "de")));
  EXPECT_EQ(load_asr_config(), (AsrConfig{true, AsrModel::qwen3_asr, "de"}));
  EXPECT_TRUE(speech_server_running());
  ASSERT_TRUE(run_current_thread(set_asr_config(state_, false, "qwen3-asr", "de")));
  EXPECT_FALSE(speech_server_running());
  // Any other spelling is the chat model, which never needs the speech server.
  ASSERT_TRUE(run_current_thread(set_asr_config(state_, true, "Qwen3-ASR", "auto")));
  EXPECT_EQ(load_asr_config().model, AsrModel::chat_model);
  EXPECT_FALSE(speech_server_running());
  // Meeting transcription or an open clip keep (or start) it with Voice Input off.
  speech_->meeting_transcription_wanted() = true;
  ASSERT_TRUE(run_current_thread(set_asr_config(state_, false, "qwen3-asr", "auto")));
  EXPECT_TRUE(speech_server_running());
  speech_->meeting_transcription_wanted() = false;
  {
    DictationSession session(AsrConfig{}, nullptr, speech_, Executor{});
    ASSERT_TRUE(run_current_thread(set_asr_config(state_, false, "chat-model", "auto")));
    EXPECT_TRUE(speech_server_running()) << "kept for the open clip";
  }
  ASSERT_TRUE(run_current_thread(set_asr_config(state_, false, "chat-model", "auto")));
  EXPECT_FALSE(speech_server_running());
  // A start that fails still saves and answers success.
  fs::remove(runtime_path());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(run_current_thread(set_asr_config(state_, true, "qwen3-asr", "en")));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ASR settings saved, but the speech server could not start: "),
            std::string::npos);
  EXPECT_EQ(load_asr_config(), (AsrConfig{true, AsrModel::qwen3_asr, "en"}));
  EXPECT_FALSE(speech_server_running());
}

TEST_F(SpeechServer, SwitchingMeetingsOffStopsTheServerOnlyWhenNothingElseWantsIt) {
  install_speech_model();
  struct Case {
    const char* name;
    AsrConfig config;
    bool clip_open;
    bool stays;
  };
  const Case cases[] = {
      {"voice input on", {.enabled = true}, false, true},
      {"chat model source", {.model = AsrModel::chat_model}, false, true},
      {"clip open", {}, true, true},
      {"nothing else", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!speech_server_running()) start_speech_server();
    ASSERT_TRUE(save_asr_config(c.config));
    std::optional<DictationSession> session;
    if (c.clip_open) session.emplace(AsrConfig{}, nullptr, speech_, Executor{});
    run_current_thread(stop_speech_server_after_meetings(state_));
    EXPECT_EQ(speech_server_running(), c.stays);
  }
  // Without asr.json the defaults apply: off, dedicated model.
  start_speech_server();
  fs::remove(*asr_config_path());
  run_current_thread(stop_speech_server_after_meetings(state_));
  EXPECT_FALSE(speech_server_running());
}

TEST_F(SpeechServer, TargetFollowsTheInstalledSource) {
  EXPECT_FALSE(resolve_asr_target({}));
  touch(*asr_model_path());
  touch(*asr_mmproj_path());
  auto target = resolve_asr_target({.enabled = false, .model = AsrModel::qwen3_asr, .language = "sv"});
  ASSERT_TRUE(target);
  EXPECT_EQ(target->model_id, "qwen3-asr");
  EXPECT_EQ(target->language, "sv");
  EXPECT_FALSE(resolve_asr_target({.model = AsrModel::chat_model}));
  const LocalModelSpec chat = active_chat_model();
  touch(*install::local_model_file_path(chat));
  touch(*chat_mmproj_path(chat));
  EXPECT_EQ(resolve_asr_target({.model = AsrModel::chat_model})->model_id, chat.id);
}

}  // namespace
}  // namespace tavrin::models::asr
