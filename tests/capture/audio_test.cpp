// Meeting audio: voice activity and speaker segments, the chunk's names, the ingest into sealed files and
// rows (and what it leaves alone), the transcription health's edges, and the chunker's cuts.
#include <algorithm>
#include <atomic>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/audio.hpp"
#include "capture/capture_world.hpp"
#include "database/storage/sealed_file.hpp"
#include "memory/recall/meetings.hpp"
#include "models/asr/chunked.hpp"
#include "models/chat_models.hpp"
#include "platform/process.hpp"
#include "support/loopback_port.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::capture {
namespace audio_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<float> tone(std::size_t count, float level) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = (i % 2 ? -level : level);
  return out;
}

TEST(VoiceActivity, ConfigurationAndFrames) {
  struct Config {
    const char* frame;
    const char* ratio;
    const char* threshold;
    VadConfig expected;
  };
  const std::vector<Config> configs = {
      {nullptr, nullptr, nullptr, {30, 0.2f, 0.0005f}},
      {"0", "2", "0", {1, 1.0f, 0.0f}},
      {"+40", "0", "-1", {40, 0.0f, 0.0f}},
      {"-5", "x", "nan?", {30, 0.2f, 0.0005f}},
      {"99999999999", nullptr, nullptr, {30, 0.2f, 0.0005f}},
      {nullptr, "+0.5", "+0.25", {30, 0.5f, 0.25f}},
      {nullptr, "+-0.5", "++1", {30, 0.2f, 0.0005f}},
      // Beyond a float's range: still floats, rounded to infinity or zero.
      {nullptr, "1e39", "1e39", {30, 1.0f, std::numeric_limits<float>::infinity()}},
      {nullptr, "1e-50", "1e-50", {30, 0.0f, 0.0f}},
      {nullptr, "-1e39", "-1e39", {30, 0.0f, 0.0f}},
      {nullptr, "+1e400", "1e39x", {30, 1.0f, 0.0005f}},
  };
  for (const Config& c : configs) {
    const VadConfig got = vad_config_from(c.frame, c.ratio, c.threshold);
    EXPECT_EQ(got.frame_ms, c.expected.frame_ms) << c.frame;
    EXPECT_EQ(got.min_active_ratio, c.expected.min_active_ratio) << c.ratio;
    EXPECT_EQ(got.energy_threshold, c.expected.energy_threshold) << c.threshold;
  }
  const VadConfig defaults;
  EXPECT_FALSE(chunk_has_speech(std::vector<float>(16'000, 0.0f), 16'000, defaults));
  EXPECT_TRUE(chunk_has_speech(std::vector<float>(16'000, 0.0f), 16'000, {30, 0.2f, 0.0f})) << "every frame active";
  EXPECT_FALSE(chunk_has_speech({}, 16'000, {30, 0.0f, 0.0f}));
  // 1000 samples: frames of 480, 480 and 40; one loud frame of three is a third.
  std::vector<float> one_loud(1000, 0.0f);
  for (std::size_t i = 480; i < 960; ++i) one_loud[i] = 0.5f;
  EXPECT_TRUE(chunk_has_speech(one_loud, 16'000, defaults));
  EXPECT_FALSE(chunk_has_speech(one_loud, 16'000, {30, 0.34f, 0.0005f}));
}

TEST(VoiceActivity, SpeechSegments) {
  std::vector<float> samples(16'000, 0.0f);
  const std::vector<float> voiced = tone(1600, 0.5f);
  std::copy(voiced.begin(), voiced.end(), samples.begin() + 3200);
  std::copy(voiced.begin(), voiced.end(), samples.end() - 1600);
  const std::vector<SpeechSegment> segments = detect_speech_segments(samples, 16'000);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_DOUBLE_EQ(segments[0].start_seconds, 0.2);
  EXPECT_DOUBLE_EQ(segments[0].end_seconds, 0.3);
  EXPECT_DOUBLE_EQ(segments[0].confidence, 0.5);
  ASSERT_EQ(segments[0].embedding.size(), kSpeakerEmbeddingSize);
  EXPECT_FLOAT_EQ(segments[0].embedding[0], 0.5f);
  EXPECT_DOUBLE_EQ(segments[1].end_seconds, 1.0) << "open at the end: closes at the last sample";
  EXPECT_TRUE(detect_speech_segments(std::vector<float>(16'000, 0.001f), 16'000).empty());
  const SpeechSegment empty = build_speech_segment(samples, 16'000, 20'000, 10);
  EXPECT_EQ(empty.confidence, 0.0);
  EXPECT_EQ(empty.embedding, std::vector<float>(kSpeakerEmbeddingSize, 0.0f));
}

TEST(AudioIngest, Names) {
  EXPECT_EQ(audio_chunk_file("/d", 999, audio_device_name("Zoom", AudioSource::system)).filename(),
            "999_meeting__Zoom__system_.wav");
  EXPECT_EQ(audio_device_name("Google Meet", AudioSource::microphone), "meeting::Google Meet");
  EXPECT_EQ(engine_label(false, "qwen3-asr"), std::nullopt);
  EXPECT_EQ(engine_label(true, std::nullopt), "none");
}

// The ingest over the world's database: a published meeting app, a scripted transcriber.
class AudioWorld : public CaptureWorld {
 protected:
  AudioServices services() {
    return {
        .executor = runtime_.executor(),
        .write_queue = queue_,
        .timeline_data_dir = [this]() -> Result<fs::path> { return data_dir(); },
        .active = [this] { return active_; },
        .paused = [this] { return paused_; },
        .current_meeting_app = [this] { return app_; },
        .asr_choice = [this] { return choice_; },
        .transcription_enabled = [this] { return transcription_on_; },
        .transcribe = [this](models::asr::AsrSelection, std::vector<float>) -> Task<Result<std::string>> {
          ++transcribed_;
          if (during_transcription_) during_transcription_();
          if (transcript_) co_return *transcript_;
          co_return fail("ASR request failed: refused");
        },
        .timeline_db = [this]() -> Task<Result<database::DatabaseHandle>> { co_return *timeline_; },
        .vad = [] { return VadConfig{}; },
        .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(86'400'999)),
        .emit = [this](const AudioCaptureStatus& status) { statuses_.push_back(status); },
        .status = &status_,
        .ingest = &ingest_,
    };
  }
  void ingest(std::vector<float> samples, AudioSource source) { run(ingest_audio_chunks(services(), std::move(samples), source)); }
  std::vector<std::string> chunks() {
    return strings(
        "SELECT c.device_name || '|' || c.machine_id || '|' || c.timestamp || '|' || t.transcription || '|' || "
        "COALESCE(t.transcription_engine, '-') || '|' || t.end_time || '|' || "
        "(SELECT COUNT(*) FROM diarization_runs r WHERE r.audio_chunk_id = c.id) || '|' || c.file_path "
        "FROM audio_chunks c JOIN audio_transcriptions t ON t.audio_chunk_id = c.id ORDER BY c.id");
  }

  bool active_ = true;
  bool paused_ = false;
  bool transcription_on_ = true;
  std::optional<std::string> app_ = "Zoom";
  std::optional<models::asr::AsrSelection> choice_ = models::asr::AsrSelection{.model_id = "qwen3-asr"};
  std::optional<std::string> transcript_ = " hello from the call ";
  int transcribed_ = 0;
  std::function<void()> during_transcription_;
  std::vector<AudioCaptureStatus> statuses_;
  AudioStatusRecord status_;
  IngestState ingest_;
};

TEST_F(AudioWorld, SpeechIsSealedTranscribedAndQueuedAndEverythingElseLeavesNoTrace) {
  ingest(std::vector<float>(16'000, 0.0f), AudioSource::microphone);
  app_.reset();
  ingest(tone(16'000, 0.3f), AudioSource::microphone);
  app_ = "Zoom";
  paused_ = true;
  ingest(tone(16'000, 0.3f), AudioSource::microphone);
  paused_ = false;
  active_ = false;
  ingest(tone(16'000, 0.3f), AudioSource::microphone);
  active_ = true;
  EXPECT_TRUE(chunks().empty());
  EXPECT_FALSE(fs::exists(data_dir())) << "not even a folder";
  EXPECT_EQ(transcribed_, 0);

  ingest(tone(16'000, 0.3f), AudioSource::system);
  const fs::path file = data_dir() / "local-machine" / "audio" / "1970-01-02" / "86400999_meeting__Zoom__system_.wav";
  EXPECT_EQ(chunks(), (std::vector<std::string>{"meeting::Zoom (system)|local-machine|1970-01-02T00:00:00.999+00:00| hello "
                                                "from the call |qwen3-asr|1.0|1|" + file.string()}));
  auto sealed = read_file(file);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("TAVRIN-ENCRYPTED-FILE-2\n"));
  auto plain = database::storage::unseal_file_bytes(file, byte_view(*sealed));
  ASSERT_TRUE(plain);
  const std::string wav(reinterpret_cast<const char*>(plain->data()), plain->size());
  EXPECT_EQ(wav, models::asr::encode_wav_pcm16(tone(16'000, 0.3f), 16'000));

  // Switched off: stored without text or engine, the transcriber not asked.
  transcription_on_ = false;
  ingest(tone(8'000, 0.3f), AudioSource::microphone);
  EXPECT_EQ(transcribed_, 1);
  EXPECT_TRUE(chunks().back().starts_with("meeting::Zoom|local-machine|1970-01-02T00:00:00.999+00:00||-|0.5|")) << chunks().back();
}

// A chunk judged at its arrival is stored even when capture stops or pauses while it is transcribed.
TEST_F(AudioWorld, AStopOrAPauseDuringTheTranscriptionStillStoresTheChunk) {
  const std::function<void()> presses[] = {[this] { active_ = false; }, [this] { paused_ = true; }};
  for (const auto& press : presses) {
    active_ = true;
    paused_ = false;
    during_transcription_ = press;
    const int before = transcribed_;
    ingest(tone(16'000, 0.3f), AudioSource::microphone);
    EXPECT_EQ(transcribed_, before + 1);
  }
  EXPECT_EQ(chunks().size(), 2u);
  EXPECT_TRUE(fs::exists(data_dir()));
}

TEST_F(AudioWorld, TranscriptionHealthChangesOnlyOnItsEdgesAndAFullBacklogSkipsTranscription) {
  transcript_.reset();
  ingest(tone(4'000, 0.3f), AudioSource::microphone);
  choice_.reset();
  ingest(tone(4'000, 0.3f), AudioSource::microphone);
  ASSERT_EQ(statuses_.size(), 1u) << "a second failure changes nothing";
  EXPECT_TRUE(statuses_[0].transcription_degraded);
  EXPECT_EQ(statuses_[0].transcription_error, "ASR request failed: refused");
  choice_ = models::asr::AsrSelection{.model_id = "qwen3-asr"};
  transcript_ = "   ";
  ingest(tone(4'000, 0.3f), AudioSource::microphone);
  ASSERT_EQ(statuses_.size(), 2u);
  EXPECT_FALSE(statuses_[1].transcription_degraded);
  EXPECT_EQ(chunks().back().substr(0, 40), "meeting::Zoom|local-machine|1970-01-02T0");
  EXPECT_NE(chunks().back().find("|   |-|"), std::string::npos) << "blank text kept, without engine: " << chunks().back();

  ingest_.backlog = TRANSCRIPTION_BACKLOG_LIMIT;
  const int before = transcribed_;
  ingest(tone(4'000, 0.3f), AudioSource::microphone);
  EXPECT_EQ(transcribed_, before);
  EXPECT_EQ(ingest_.backlog.load(), TRANSCRIPTION_BACKLOG_LIMIT) << "the count is given back";
  EXPECT_EQ(chunks().size(), 4u);
}

// A host with no device: the capture loop waits its device retry between asks.
struct NoDeviceHost final : status::LoopbackHost {
  std::atomic<int> asked{0};
  std::unique_ptr<status::LoopbackDevice> default_device() override {
    ++asked;
    return nullptr;
  }
};

// The exit while both capture threads wait an hour to ask for a device again: the stop cuts the wait
// short and joins them.
TEST_F(AudioWorld, StoppingTheCaptureThreadsEndsTheirWaitsAndTheirChunkers) {
  AudioServices base = services();
  base.timings.device_retry = std::chrono::hours(1);
  base.emit = nullptr;  // the status is emitted from the microphone's thread
  auto microphone = std::make_shared<NoDeviceHost>();
  auto loopback = std::make_shared<NoDeviceHost>();
  OwnedThreads threads;
  start_timeline_audio(threads, base, microphone, loopback);
  ASSERT_TRUE(test::eventually([&] { return microphone->asked.load() > 0 && loopback->asked.load() > 0; }));
  EXPECT_EQ(threads.size(), 2u);
  threads.stop_all();
  EXPECT_EQ(threads.size(), 0u);
  EXPECT_EQ(microphone.use_count(), 1) << "the threads let go of their hosts";
  EXPECT_EQ(loopback.use_count(), 1);
  for (const char* name : {"audio-capture", "audio-loopback"}) {
    EXPECT_TRUE(test::eventually([&] {
      const std::vector<std::string> names = test::other_thread_names();
      return std::find(names.begin(), names.end(), name) == names.end();
    }, 1s)) << name;
  }
}

TEST_F(AudioWorld, TheChunkerCutsAtTheChunkLengthAtARateChangeAndAfterSilence) {
  AudioServices base = services();
  base.timings.chunk_length = 100ms;
  base.timings.silence_flush = 50ms;
  base.timings.buffered_wait = 10ms;
  auto clock = std::make_shared<test::ManualClock>();
  base.clock = clock;
  auto channel = std::make_shared<AudioChannel>();
  spawn(runtime_.executor(), chunk_audio_stream(channel, base, AudioSource::microphone));
  // 100 ms at 16 kHz in two buffers: one chunk of 1600 samples.
  EXPECT_TRUE(channel->offer({tone(800, 0.3f), 16'000}));
  EXPECT_TRUE(channel->offer({tone(800, 0.3f), 16'000}));
  ASSERT_TRUE(test::eventually([&] { return chunks().size() == 1; }));
  // Half a chunk at 16 kHz, then a buffer at 32 kHz: the first part leaves at its own rate.
  EXPECT_TRUE(channel->offer({tone(800, 0.3f), 16'000}));
  EXPECT_TRUE(channel->offer({tone(1600, 0.3f), 32'000}));
  // The silence is measured on the services' clock, which moves only here.
  ASSERT_TRUE(test::eventually([&] {
    clock->advance(10ms);
    return chunks().size() == 3;
  })) << "the rate change, then the silence";
  EXPECT_NE(chunks()[1].find("|0.05|"), std::string::npos) << chunks()[1];
  EXPECT_NE(chunks()[2].find("|0.05|"), std::string::npos) << chunks()[2];
  channel->close_capture();
  ASSERT_TRUE(test::eventually([&] { return channel->chunker_gone(); }));
  EXPECT_FALSE(channel->offer({tone(10, 0.3f), 16'000}));
}

// The real client against the llama-server stand-in as the speech server: both streams' speech becomes
// the meeting's "you" and "them" lines.
TEST_F(AudioWorld, ChunksAreTranscribedByTheSpeechServerAndReadBackAsTheMeetingsLines) {
  const std::uint16_t port = test::free_loopback_port();
  platform::ProcessOptions options{.program = test::built_program("fake_llama_server"),
                                   .args = {"--host", "127.0.0.1", "--port", std::to_string(port)}};
  options.env = std::map<std::string, std::string>{{"FAKE_LLAMA_TRANSCRIPT", "language English<asr_text>hello from the call"}};
  options.stdout_mode = options.stderr_mode = platform::Stdio::null;
  auto server = platform::spawn_process(options);  // its group goes with the test
  ASSERT_TRUE(server) << server.error().what();
  models::record_local_server_port(models::LocalServerRole::asr, models::LocalServerPort{port, true});
  AudioServices plain = services();
  plain.transcribe = {};
  ASSERT_TRUE(test::eventually([&] {
    run(ingest_audio_chunks(plain, tone(8'000, 0.3f), AudioSource::microphone));
    return !chunks().empty() && chunks().back().find("|hello from the call|qwen3-asr|") != std::string::npos;
  })) << (chunks().empty() ? "" : chunks().back());
  run(ingest_audio_chunks(plain, tone(8'000, 0.3f), AudioSource::system));
  models::record_local_server_port(models::LocalServerRole::asr, std::nullopt);

  auto transcripts = run(memory::recall::load_meeting_transcripts(
      *timeline_, {{.app_name = "Zoom", .title = {}, .started_at = "1970-01-01T00:00:00+00:00", .ended_at = {}, .id = 1}}));
  ASSERT_TRUE(transcripts) << transcripts.error().what();
  const auto& lines = (*transcripts)[1];
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().speaker, "you");
  EXPECT_EQ(lines.back().speaker, "them");
  EXPECT_EQ(lines.back().text, "hello from the call");
}

}  // namespace audio_test
}  // namespace tavrin::capture
