// The speech server readiness wait, the chunked transcription under the speech record's gate, and audio
// attachments (transcribed by chat on the speech server) end to end through the fake llama.cpp server.
#include <boost/asio/this_coro.hpp>

#include <thread>

#include "chat/attachment_audio.hpp"
#include "chat/attachment_media.hpp"
#include "chat/attachment_policy.hpp"
#include "chat/channel_attachments.hpp"
#include "chat/test_media_fixtures.hpp"
#include "core/encoding.hpp"
#include "models/asr/chunked.hpp"
#include "models/asr/client.hpp"
#include "models/asr/config.hpp"
#include "models/install/catalog.hpp"
#include "models/local_runtime_support.hpp"
#include "models/routing/local_servers.hpp"

namespace tavrin::models::asr {
namespace {

namespace fs = std::filesystem;
using chat::AttachmentAudioError;
using chat::AttachmentAudioErrorCode;
using chat::AttachmentTranscript;
using chat::decode_audio_samples;
using chat::resample_linear;
using chat::transcribe_audio_bytes;
using chat::truncate_text_to_bytes;
using routing::policy_test::LocalRuntimeProfile;

class FastReadiness : public ::testing::Test {
 protected:
  explicit FastReadiness(std::chrono::milliseconds deadline = std::chrono::milliseconds(30)) {
    timings_.asr_readiness = deadline;
    timings_.asr_readiness_pause = std::chrono::milliseconds(1);
  }
  model_supervisor::SupervisorTimings timings_;
};

struct ScriptedProbe {
  std::vector<bool> answers;  // the last one repeats
  std::vector<std::pair<std::chrono::milliseconds, bool>> calls;
  ReadinessProbe fn() {
    return [this](std::chrono::milliseconds limit, bool dedicated) -> Task<bool> {
      calls.emplace_back(limit, dedicated);
      co_return answers[std::min(calls.size(), answers.size()) - 1];
    };
  }
};

TEST_F(FastReadiness, DedicatedServerIsProbedUntilItAnswersOrTheDeadlinePasses) {
  struct Case {
    const char* name;
    std::vector<bool> answers;
    bool ready;
    std::optional<std::size_t> probes;  // exact count, when the script decides it
  };
  const Case cases[] = {
      {"healthy at once", {true}, true, 1},
      {"loading three times, then up", {false, false, false, true}, true, 4},
      {"never up", {false}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server that comes up ends the wait through the script, so its deadline is never what ends it, however
    // slow a loaded machine runs the probes; only the server that never comes up meets the short one.
    model_supervisor::SupervisorTimings timings;
    timings.asr_readiness = c.ready ? std::chrono::milliseconds(std::chrono::hours(1)) : std::chrono::milliseconds(30);
    timings.asr_readiness_pause = std::chrono::milliseconds(1);
    ScriptedProbe probe{c.answers, {}};
    EXPECT_EQ(run_current_thread(wait_for_asr_ready(true, timings, probe.fn())), c.ready);
    // Without a script to end it, how many probes fit before the deadline depends on the machine's load.
    if (c.probes) EXPECT_EQ(probe.calls.size(), *c.probes);
    else EXPECT_GE(probe.calls.size(), 1u);
    for (const auto& [limit, dedicated] : probe.calls) {
      EXPECT_EQ(limit, std::chrono::milliseconds(800));
      EXPECT_TRUE(dedicated);
    }
  }
}

class SlowReadiness : public FastReadiness {
 protected:
  SlowReadiness() : FastReadiness(std::chrono::hours(1)) {}
};

TEST_F(SlowReadiness, ChatServerIsProbedExactlyOnceWithoutWaiting) {
  // An hour's deadline: a wait that looped would never end this test.
  for (bool healthy : {false, true}) {
    ScriptedProbe probe{{healthy}, {}};
    EXPECT_EQ(run_current_thread(wait_for_asr_ready(false, timings_, probe.fn())), healthy);
    ASSERT_EQ(probe.calls.size(), 1u);
    EXPECT_EQ(probe.calls[0], std::make_pair(std::chrono::milliseconds(800), false));
  }
}

std::vector<float> tone(std::size_t count, float level = 0.25f) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = (i % 2) ? level : -level;
  return samples;
}

struct ScriptedChunks {
  std::vector<Result<std::string>> answers;
  std::vector<std::size_t> sizes;
  ChunkTranscriber fn() {
    return [this](const AsrSelection&, std::span<const float> samples, std::uint32_t) -> Task<Result<std::string>> {
      sizes.push_back(samples.size());
      co_return answers.at(sizes.size() - 1);
    };
  }
};

TEST(ChunkedTranscription, TenSecondChunksJoinedOrTheFirstFailure) {
  const std::vector<float> audio = tone(400'000);
  AsrSelection selection{"auto", "qwen3-asr", true};
  SpeechState speech;

  ScriptedChunks joined{{std::string(" hello "), std::string("  "), std::string("world")}, {}};
  EXPECT_EQ(run_current_thread(transcribe_samples_locally(speech, selection, audio, 16'000, joined.fn())).value(), "hello world");
  EXPECT_EQ(joined.sizes, (std::vector<std::size_t>{160'000, 160'000, 80'000}));

  ScriptedChunks failing{{std::string("lost"), fail("ASR endpoint returned 500 Internal Server Error: x"), std::string("never")}, {}};
  auto failed = run_current_thread(transcribe_samples_locally(speech, selection, audio, 16'000, failing.fn()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "ASR endpoint returned 500 Internal Server Error: x");
  EXPECT_EQ(failing.sizes.size(), 2u) << "the third chunk is never sent";

  ScriptedChunks none{{}, {}};
  EXPECT_EQ(run_current_thread(transcribe_samples_locally(speech, selection, {}, 16'000, none.fn())).value(), "");
  EXPECT_TRUE(none.sizes.empty());
  ScriptedChunks rate_zero{{std::string("a"), std::string("b")}, {}};
  EXPECT_EQ(run_current_thread(transcribe_samples_locally(speech, selection, tone(2), 0, rate_zero.fn())).value(), "a b");

  auto missing = run_current_thread(transcribe_attachment_samples(speech, std::nullopt, audio, 16'000, none.fn()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "audio attachments require an on-device ASR model");
  EXPECT_TRUE(none.sizes.empty());
  // No samples and no encodable samples send nothing.
  EXPECT_EQ(run_current_thread(transcribe_with_local_asr(speech, selection, {}, 16'000)).value(), "");
}

TEST(ChunkedTranscription, OtherTranscriptionsRunBetweenTheChunksOfALongOne) {
  std::vector<std::string> order;
  SpeechState speech;
  AsyncEvent first_chunk_may_end;
  AsyncEvent first_chunk_started;
  auto long_call = [&](const AsrSelection&, std::span<const float>, std::uint32_t) -> Task<Result<std::string>> {
    order.push_back("long");
    if (order.size() == 1) {
      first_chunk_started.set();
      (void)co_await first_chunk_may_end.wait();
    }
    co_return std::string("x");
  };
  auto short_call = [&](const AsrSelection&, std::span<const float>, std::uint32_t) -> Task<Result<std::string>> {
    order.push_back("short");
    co_return std::string("y");
  };
  const std::vector<float> twenty_seconds = tone(320'000);
  const std::vector<float> one_second = tone(16'000);
  auto scenario = [&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto run_long = [&]() -> Task<void> {
      Task<Result<std::string>> transcribing = transcribe_samples_locally(speech, AsrSelection{}, twenty_seconds, 16'000, long_call);
      (void)co_await std::move(transcribing);
    };
    spawn(executor, run_long(), "long transcription");
    (void)co_await first_chunk_started.wait();
    // A waiter dropped from the queue takes no permit.
    auto dropped = co_await with_timeout(acquire_transcription_gate(speech), std::chrono::milliseconds(1));
    EXPECT_FALSE(dropped);
    auto release = [&]() -> Task<void> {
      first_chunk_may_end.set();
      co_return;
    };
    spawn(executor, release(), "release");
    Task<Result<std::string>> transcribing = transcribe_samples_locally(speech, AsrSelection{}, one_second, 16'000, short_call);
    (void)co_await std::move(transcribing);
  };
  run_current_thread(scenario());
  EXPECT_EQ(order, (std::vector<std::string>{"long", "short", "long"}));
  EXPECT_TRUE(speech.transcription_gate().try_lock()) << "the gate is free again";
}

TEST(AttachmentAudio, WavDecodingAndTheTextBudget) {
  auto wav = [](std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, const std::string& data) {
    std::string out = "RIFF----WAVEfmt ";
    auto put = [&](std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(16, 4), put(format, 2), put(channels, 2), put(rate, 4), put(rate * channels * bits / 8, 4), put(channels * bits / 8, 2), put(bits, 2);
    out += "LIST";
    put(2, 4);
    out += "ab";
    out += "data";
    put(static_cast<std::uint32_t>(data.size()), 4);
    return out + data;
  };
  // Stereo 16-bit: (16384, -16384) mixes to 0, (32767, 32767) to just under 1.
  auto stereo = decode_audio_samples(wav(1, 2, 8000, 16, std::string("\x00\x40\x00\xc0\xff\x7f\xff\x7f", 8)), 120);
  ASSERT_TRUE(stereo) << stereo.error().what();
  EXPECT_EQ(stereo->sample_rate, 8000u);
  EXPECT_EQ(stereo->samples, (std::vector<float>{0.0f, 32767.0f / 32768.0f}));
  const float half = 0.5f;
  std::string float_data(4, '\0');
  std::memcpy(float_data.data(), &half, 4);
  EXPECT_EQ(decode_audio_samples(wav(3, 1, 16000, 32, float_data), 120)->samples, std::vector<float>{0.5f});
  EXPECT_EQ(decode_audio_samples(wav(1, 1, 8000, 8, std::string("\x80\x00", 2)), 120)->samples, (std::vector<float>{0.0f, -1.0f}));

  struct Refused {
    std::string bytes;
    std::string text;
  };
  const Refused refused[] = {
      {"ID3 mp3 frames", "Audio format is not supported: only WAV audio can be transcribed"},
      {wav(1, 1, 0, 16, "ab"), "Audio file is missing a sample rate"},
      {wav(1, 1, 192'001, 16, "ab"), "Audio sample rate exceeds processing limits"},
      {wav(1, 9, 16000, 16, std::string(18, 'a')), "Audio channel count exceeds processing limits"},
      {wav(1, 0, 16000, 16, "ab"), "Audio file does not contain a readable track"},
      {wav(1, 1, 16000, 16, ""), "Audio file did not decode to samples"},
      {wav(1, 1, 100, 16, std::string(100 * 2 * 121, 'a')), "Audio attachments must be 2 minutes or shorter."},
      {wav(2, 1, 16000, 4, "ab"), "Audio sample format is not supported"},
  };
  for (const auto& r : refused) {
    auto decoded = decode_audio_samples(r.bytes, 120);
    ASSERT_FALSE(decoded) << r.text;
    EXPECT_EQ(decoded.error().what(), r.text);
  }
  EXPECT_TRUE(decode_audio_samples(wav(1, 1, 100, 16, std::string(100 * 2 * 120, 'a')), 120)) << "exactly two minutes";
  EXPECT_EQ(resample_linear({0.0f, 1.0f, 0.0f, -1.0f}, 8000, 16000).size(), 8u);
  EXPECT_EQ(resample_linear({0.0f, 1.0f}, 8000, 16000)[1], 0.5f);

  const std::string fits(524'288, 'a');
  EXPECT_TRUE(truncate_text_to_bytes(fits, 524'288) == fits);
  std::string long_text = std::string(524'274, 'a') + "\xc3\xa9" + std::string(100, 'b');  // "é" straddles the cut
  const std::string cut = truncate_text_to_bytes(long_text, 524'288);
  EXPECT_TRUE(cut == std::string(524'274, 'a') + "\n\n[truncated]") << cut.size();
  EXPECT_LE(cut.size(), 524'288u);
  EXPECT_EQ(truncate_text_to_bytes("abcdef", 5), "\n\n[truncated]");
}

class AttachmentTranscription : public LocalRuntimeProfile {
 protected:
  void SetUp() override {
    LocalRuntimeProfile::SetUp();
    use_fast_speech_timings();
  }
  AttachmentTranscript transcribe(std::string bytes) {
    auto permit = std::make_shared<int>(0);
    return run_current_thread(transcribe_audio_bytes(std::move(bytes), state_, permit, worker_program_));
  }
  // Audio is decoded by the program's media worker.
  const std::filesystem::path worker_program_ = ::tavrin::test::built_program("Tavrin");
  static std::string twelve_seconds_at_8k() {
    const std::vector<float> audio = tone(8'000 * 12);
    return encode_wav_pcm16(audio, 8'000);
  }
};

TEST_F(AttachmentTranscription, RefusalsComeBeforeAnyServerIsStarted) {
  using Code = AttachmentAudioErrorCode;
  EXPECT_EQ(transcribe(std::string(10'485'761, 'x')).error(),
            (AttachmentAudioError{Code::transcription_failed, "Attachment exceeds the 10 MiB file limit"}));
  EXPECT_EQ(transcribe(twelve_seconds_at_8k()).error(),
            (AttachmentAudioError{Code::unavailable, "Audio transcription is unavailable. Enable Voice Input."}));
  ASSERT_TRUE(save_asr_config({.enabled = true}));
  EXPECT_EQ(transcribe(twelve_seconds_at_8k()).error(),
            (AttachmentAudioError{Code::unavailable, "Audio transcription is unavailable. Install an on-device ASR model."}));
  touch(*asr_model_path());
  touch(*asr_mmproj_path());
  EXPECT_EQ(transcribe(std::string(10'485'760, 'x')).error(),
            (AttachmentAudioError{Code::transcription_failed, "Media could not be decoded"}))
      << "exactly the limit goes to the media worker";
  const std::vector<float> long_audio(16'000 * 121);
  EXPECT_EQ(transcribe(encode_wav_pcm16(long_audio, 16'000)).error().code, Code::too_long);
  EXPECT_EQ(to_json(transcribe(encode_wav_pcm16(long_audio, 16'000)).error()).dump(),
            R"({"code":"too_long","message":"Audio attachments must be 2 minutes or shorter."})");
  // No runtime installed: the start's own text.
  auto no_runtime = transcribe(twelve_seconds_at_8k());
  ASSERT_FALSE(no_runtime);
  EXPECT_EQ(no_runtime.error().code, Code::transcription_failed);
  EXPECT_FALSE(no_runtime.error().message.empty());
  EXPECT_FALSE(state_->lock_blocking()->asr_server);
}

TEST_F(AttachmentTranscription, DedicatedModelStartsTheSpeechServerAndTranscribesInChunks) {
  install_runtime();
  touch(*asr_model_path());
  touch(*asr_mmproj_path());
  ASSERT_TRUE(save_asr_config({.enabled = true, .model = AsrModel::qwen3_asr, .language = "de"}));
  auto text = transcribe(twelve_seconds_at_8k());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "Hello from the fake. Hello from the fake.") << "two chunks of 16 kHz audio";
  EXPECT_TRUE(state_->lock_blocking()->asr_server);

  std::ifstream log(records_ / ("requests-" + std::to_string(ports_[2]) + ".jsonl"));
  std::vector<nlohmann::json> requests;
  for (std::string line; std::getline(log, line);) requests.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(requests.size(), 2u);
  const std::string body = requests[0].at("body");
  EXPECT_NE(body.find("name=\"language\"\r\n\r\nde"), std::string::npos);
  // Ten seconds, then two, of 16-bit samples at 16 kHz.
  EXPECT_EQ(requests[0].at("body_bytes").get<std::size_t>() - requests[1].at("body_bytes").get<std::size_t>(),
            (160'000u - 32'000u) * 2);
}

TEST_F(AttachmentTranscription, ChatModelSourceStartsNothingAndLooksOnce) {
  // An hour's readiness deadline: only a single probe lets this test end.
  model_supervisor::SupervisorTimings slow = timings();
  slow.asr_readiness = std::chrono::hours(1);
  use_timings(slow);
  install_runtime();
  const LocalModelSpec chat = active_chat_model();
  touch(*install::local_model_file_path(chat));
  touch(*chat_mmproj_path(chat));
  ASSERT_TRUE(save_asr_config({.enabled = true, .model = AsrModel::chat_model}));
  auto refused = transcribe(twelve_seconds_at_8k());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (AttachmentAudioError{AttachmentAudioErrorCode::transcription_failed,
                                                   "ASR server did not become ready. Check On-Device AI settings."}));
  EXPECT_FALSE(state_->lock_blocking()->asr_server);
}

TEST_F(AttachmentTranscription, AnM4aWithAChapterTrackIsTranscribedFromItsAudio) {
  touch(*asr_model_path());
  touch(*asr_mmproj_path());
  ASSERT_TRUE(save_asr_config({.enabled = true}));
  // One second of 8 kHz AAC beside a chapter text track.
  auto prepared = chat::prepare_attachment_audio(chat::test::fixture("tone_chapters.m4a"), nullptr, worker_program_);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_NEAR(static_cast<double>(prepared->samples.size()), 16'000.0, 1'600.0) << "16 kHz samples of the audio track";
}

TEST_F(AttachmentTranscription, AudioTheWorkerHandsBackOverTwoMinutesIsTooLong) {
  touch(*asr_model_path());
  touch(*asr_mmproj_path());
  ASSERT_TRUE(save_asr_config({.enabled = true}));
  // A worker that answers 121 seconds of 1 kHz audio, whatever it was given.
  const std::string wav = encode_wav_pcm16(std::vector<float>(1'000 * 121), 1'000);
  const fs::path answer = root_ / "media-answer.json";
  const fs::path worker = root_ / "media-worker";
  {
    std::ofstream(answer) << nlohmann::json{{"images", nlohmann::json::array()},
                                            {"audio_wav", ::tavrin::base64_encode(ByteView(reinterpret_cast<const uint8_t*>(wav.data()), wav.size()))}}
                                 .dump();
    // It reads its input first, as the worker does (one gone before the launcher's write breaks that write),
    // with the shell's own reading: a worker may start no process.
    std::ofstream(worker) << "#!/bin/sh\nwhile IFS= read -r line; do :; done\nexec /bin/cat '" << answer.string()
                          << "'\n";
  }
  fs::permissions(worker, fs::perms::owner_all);
  auto prepared = chat::prepare_attachment_audio("x", nullptr, worker);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), (AttachmentAudioError{AttachmentAudioErrorCode::too_long,
                                                    "Audio attachments must be 2 minutes or shorter."}))
      << prepared.error().message;
}

TEST_F(AttachmentTranscription, ChannelVoiceNoteGoesThroughTheOnDeviceRecognition) {
  using chat::TranscriptionFailure;
  const std::string wav = encode_wav_pcm16(tone(16'000 * 12), 16'000);
  const std::string too_long = encode_wav_pcm16(std::vector<float>(16'000 * 121), 16'000);
  // The chat model transcribes: no speech server to start, one scripted probe, scripted chunks.
  auto voice = [&](const std::string& audio, ScriptedChunks& chunks) {
    ScriptedProbe probe{{true}, {}};
    return run_current_thread(chat::transcribe_channel_voice(Bytes(audio.begin(), audio.end()),
                                                             {.state = state_, .probe = probe.fn(), .transcriber = chunks.fn()}));
  };
  ScriptedChunks unused{{}, {}};
  EXPECT_EQ(voice(wav, unused), chat::PreparedTranscript(std::unexpected(TranscriptionFailure::unavailable))) << "Voice Input off";
  ASSERT_TRUE(save_asr_config({.enabled = true, .model = AsrModel::chat_model}));
  EXPECT_EQ(voice(wav, unused), chat::PreparedTranscript(std::unexpected(TranscriptionFailure::unavailable))) << "no model";
  EXPECT_TRUE(unused.sizes.empty());

  const LocalModelSpec chat = active_chat_model();
  touch(*install::local_model_file_path(chat));
  touch(*chat_mmproj_path(chat));
  ScriptedChunks heard{{std::string(" voice "), std::string("note ")}, {}};
  EXPECT_EQ(voice(wav, heard), chat::PreparedTranscript(std::optional<std::string>("voice note")));
  EXPECT_EQ(heard.sizes, (std::vector<std::size_t>{160'000, 32'000}));
  ScriptedChunks silent{{std::string(" "), std::string("")}, {}};
  EXPECT_EQ(voice(wav, silent), chat::PreparedTranscript(std::optional<std::string>()));
  ScriptedChunks failing{{std::string("lost"), fail("ASR endpoint returned 500 Internal Server Error: x")}, {}};
  EXPECT_EQ(voice(wav, failing), chat::PreparedTranscript(std::unexpected(TranscriptionFailure::failed)));
  EXPECT_EQ(voice(too_long, unused), chat::PreparedTranscript(std::unexpected(TranscriptionFailure::too_long)));
  EXPECT_FALSE(state_->lock_blocking()->asr_server);
}

}  // namespace
}  // namespace tavrin::models::asr
