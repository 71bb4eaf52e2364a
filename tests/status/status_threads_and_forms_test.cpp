// The loopback capture thread over a scripted audio layer and its stream on a sound server of the test's
// own, and the watcher callback.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "status/loopback.hpp"
#include "status_cells/cells.hpp"
#include "status_cells/watcher_forwarding.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::status {
namespace {

namespace fs = std::filesystem;

// An audio layer whose devices, configurations and failures the test scripts, with a log of what the
// capture thread did.
struct ScriptedAudio : LoopbackHost {
  struct Device {
    std::optional<std::string> name;
    Result<OutputConfig> config;
    bool build_fails = false;
    bool start_fails = false;
  };
  std::deque<std::optional<Device>> devices;  // one per request; the last repeats
  std::vector<std::string> log;
  int asked = 0;  // default-device requests
  LoopbackData data;
  LoopbackError error;

  std::unique_ptr<LoopbackDevice> default_device() override;
};

struct ScriptedDevice : LoopbackDevice {
  ScriptedDevice(ScriptedAudio& audio, ScriptedAudio::Device device) : audio(audio), device(std::move(device)) {}
  Result<std::string> name() override {
    if (!device.name) return fail("no name");
    return *device.name;
  }
  Result<OutputConfig> default_output_config() override { return device.config; }
  Result<std::unique_ptr<LoopbackStream>> build_capture_stream(const OutputConfig&, LoopbackData on_data,
                                                                LoopbackError on_error) override;
  ScriptedAudio& audio;
  ScriptedAudio::Device device;
};

struct ScriptedStream : LoopbackStream {
  ScriptedStream(ScriptedAudio& audio, bool refuses) : audio(audio), refuses(refuses) {}
  ~ScriptedStream() override { audio.log.push_back("stop"); }
  Status start() override {
    if (refuses) {
      audio.log.push_back("refused");
      return fail("stream refused");
    }
    audio.log.push_back("start");
    return {};
  }
  ScriptedAudio& audio;
  bool refuses;
};

std::unique_ptr<LoopbackDevice> ScriptedAudio::default_device() {
  ++asked;
  std::optional<Device> next = devices.front();
  if (devices.size() > 1) devices.pop_front();
  if (!next) return nullptr;
  return std::make_unique<ScriptedDevice>(*this, *next);
}

Result<std::unique_ptr<LoopbackStream>> ScriptedDevice::build_capture_stream(const OutputConfig&, LoopbackData on_data,
                                                                              LoopbackError on_error) {
  if (device.build_fails) return fail("device busy");
  audio.data = std::move(on_data);
  audio.error = std::move(on_error);
  return std::unique_ptr<LoopbackStream>(std::make_unique<ScriptedStream>(audio, device.start_fails));
}

// Drives the thread's waits: each sleep is logged and runs the next scripted step.
struct Driver {
  std::vector<std::function<void()>> steps;
  std::size_t next = 0;
  bool closed = false;
  std::vector<std::chrono::milliseconds> sleeps;
  void sleep(std::chrono::milliseconds d) {
    sleeps.push_back(d);
    if (next < steps.size()) {
      steps[next++]();
    } else {
      closed = true;
    }
  }
};

TEST(LoopbackCapture, RefusesFormatsRebuildsOnErrorsAndEndsWhenTheChannelCloses) {
  ScriptedAudio audio;
  const OutputConfig stereo{SampleFormat::F32, 2, 48'000};
  audio.devices = {std::nullopt, ScriptedAudio::Device{"speakers", OutputConfig{SampleFormat::I32, 2, 48'000}},
                   ScriptedAudio::Device{"speakers", stereo}};
  Driver driver;
  std::vector<std::pair<std::vector<float>, std::uint32_t>> offered;
  driver.steps = {
      [&] { EXPECT_EQ(status_cell_snapshot(kLoopbackCell).last_error->message, "no default output device"); },
      [&] { EXPECT_EQ(status_cell_snapshot(kLoopbackCell).last_error->message, "unsupported sample format I32"); },
      // Capturing: a buffer arrives, then the stream reports an error.
      [&] {
        const float samples[] = {0.5f, 0.25f, -1.0f, 1.0f, 0.8f};
        audio.data(samples, 5);
        audio.error("stream died");
      },
      [&] {},  // the rebuilt stream runs until the channel closes
  };
  LoopbackCapture capture{
      .host = &audio,
      .paused = [] { return false; },
      .capture_active = [] { return true; },
      .channel_closed = [&] { return driver.closed; },
      .offer = [&](std::vector<float> samples, std::uint32_t rate) { offered.emplace_back(std::move(samples), rate); },
      .sleep = [&](std::chrono::milliseconds d) { driver.sleep(d); },
  };
  run_loopback_capture(std::move(capture));
  using std::chrono::milliseconds;
  EXPECT_EQ(driver.sleeps, (std::vector<milliseconds>{milliseconds(10'000), milliseconds(10'000), milliseconds(1'000),
                                                      milliseconds(1'000), milliseconds(1'000)}));
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].first, (std::vector<float>{0.375f, 0.0f, 0.4f})) << "the trailing sample over both channels";
  EXPECT_EQ(offered[0].second, 48'000u);
  EXPECT_EQ(audio.log, (std::vector<std::string>{"start", "stop", "start", "stop"}));
  EXPECT_EQ(status_cell_snapshot(kLoopbackCell).last_error->message, "stream died");
}

TEST(LoopbackCapture, BacksOffFailedStreamsAndFollowsANewDefaultDevice) {
  const OutputConfig stereo{SampleFormat::F32, 2, 48'000};
  using std::chrono::milliseconds;
  // Capture always on and never paused, until the driver's steps run out.
  auto run_capturing = [](ScriptedAudio& audio, Driver& driver) {
    run_loopback_capture(LoopbackCapture{
        .host = &audio,
        .paused = [] { return false; },
        .capture_active = [] { return true; },
        .channel_closed = [&] { return driver.closed; },
        .offer = [](std::vector<float>, std::uint32_t) {},
        .sleep = [&](milliseconds d) { driver.sleep(d); },
    });
  };
  {
    ScriptedAudio audio;
    audio.devices = {ScriptedAudio::Device{"speakers", stereo, /*build_fails=*/true},
                     ScriptedAudio::Device{"speakers", stereo, false, /*start_fails=*/true},
                     ScriptedAudio::Device{"speakers", stereo}, ScriptedAudio::Device{"headphones", stereo}};
    Driver driver;
    driver.steps = {
        [&] { EXPECT_EQ(status_cell_snapshot(kLoopbackCell).last_error->message, "device busy"); },
        [&] { EXPECT_EQ(status_cell_snapshot(kLoopbackCell).last_error->message, "stream refused"); },
        [&] {
          const StatusCell cell = status_cell_snapshot(kLoopbackCell);
          EXPECT_GE(cell.last_ok_ms, cell.last_error->at_ms) << "a started stream records its success";
        },
        [&] {}, [&] {}, [&] {},  // the fifth check finds headphones as the default
    };
    run_capturing(audio, driver);
    EXPECT_EQ(driver.sleeps, (std::vector<milliseconds>{milliseconds(5'000), milliseconds(5'000), milliseconds(1'000),
                                                        milliseconds(1'000), milliseconds(1'000), milliseconds(1'000),
                                                        milliseconds(1'000)}));
    EXPECT_EQ(audio.log, (std::vector<std::string>{"refused", "stop", "start", "stop", "start", "stop"}));
    EXPECT_EQ(audio.asked, 5) << "three to open, one at the fifth check, one for the new device";
  }
  {
    // A device whose name cannot be read: a change of default goes unnoticed.
    ScriptedAudio audio;
    audio.devices = {ScriptedAudio::Device{std::nullopt, stereo}, ScriptedAudio::Device{"headphones", stereo}};
    Driver driver;
    driver.steps.assign(10, [] {});
    run_capturing(audio, driver);
    EXPECT_EQ(audio.log, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(audio.asked, 3) << "asked at the fifth and tenth checks";
  }
}

TEST(LoopbackCapture, APauseStopsTheStreamAndAClosedChannelEndsTheWait) {
  ScriptedAudio audio;
  audio.devices = {ScriptedAudio::Device{"speakers", OutputConfig{SampleFormat::I16, 1, 16'000}}};
  bool paused = false;
  Driver driver;
  driver.steps = {
      [&] {
        const std::int16_t samples[] = {16384, -32768};
        audio.data(samples, 2);
        paused = true;
      },
      [&] { driver.closed = true; },
  };
  std::vector<float> heard;
  LoopbackCapture capture{
      .host = &audio,
      .paused = [&] { return paused; },
      .capture_active = [] { return true; },
      .channel_closed = [&] { return driver.closed; },
      .offer = [&](std::vector<float> samples, std::uint32_t) { heard = std::move(samples); },
      .sleep = [&](std::chrono::milliseconds d) { driver.sleep(d); },
  };
  run_loopback_capture(std::move(capture));
  EXPECT_EQ(heard, (std::vector<float>{0.5f, -1.0f}));
  EXPECT_EQ(audio.log, (std::vector<std::string>{"start", "stop"})) << "paused: the stream went";
  EXPECT_EQ(driver.sleeps.back(), std::chrono::milliseconds(500)) << "the pause polls every half second";
  EXPECT_EQ(loopback_mono_samples(SampleFormat::U16, std::array<std::uint16_t, 1>{49152}.data(), 1, 1),
            std::vector<float>{0.5f});
}

TEST(LoopbackCapture, TheMicrophoneRoleReportsEachStepToTheAudioStatus) {
  ScriptedAudio audio;
  audio.devices = {std::nullopt, ScriptedAudio::Device{"mic", OutputConfig{SampleFormat::I16, 1, 44'100}}};
  bool active = true;
  Driver driver;
  driver.steps = {
      [&] {},                       // after the missing device's wait
      [&] { active = false; },      // while capturing: capture is switched off
      [&] { active = true; },       // idle once, then it runs again
      [&] { driver.closed = true; },
  };
  std::vector<std::string> reports;
  LoopbackCapture capture{
      .host = &audio,
      .report = [&](const StreamReport& r) {
        reports.push_back(std::string(r.active ? "active " : "") + std::to_string(r.sample_rate.value_or(0)) + " " +
                          r.device_name.value_or("-") + " " + r.error.value_or("-"));
      },
      .paused = [] { return false; },
      .capture_active = [&] { return active; },
      .channel_closed = [&] { return driver.closed; },
      .offer = [](std::vector<float>, std::uint32_t) {},
      .sleep = [&](std::chrono::milliseconds d) { driver.sleep(d); },
  };
  capture_default_input(std::move(capture));
  EXPECT_EQ(reports, (std::vector<std::string>{"0 - no default input device", "active 44100 mic -",
                                               "44100 mic input stream stopped; rebuilding", "0 - -",
                                               "active 44100 mic -", "44100 mic audio channel closed"}));
}

// The monitor's latency as the server configured it for the streams recording from it, in microseconds.
std::optional<long> configured_latency_us(const std::string& server, const std::string& source) {
  const test::ProgramRun listed = test::run_program("/usr/bin/pactl", {"list", "sources"}, {{"PULSE_SERVER", server}});
  const std::size_t at = listed.out.find("Name: " + source + "\n");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t latency = listed.out.find("configured ", listed.out.find("Latency: ", at));
  if (latency == std::string::npos) return std::nullopt;
  return std::stol(listed.out.substr(latency + 11));
}

// On PulseAudio with a null sink: the stream records the default sink's monitor in reads of a tenth of a
// second, so a pause or a stop waits for no more than that. Asking for no fragment size leaves the
// server's own, two seconds, for which every read waited.
TEST(PulseLoopback, TheMonitorIsRecordedInTenthsOfASecond) {
  TAVRIN_NEED_PROGRAMS({"pulseaudio", "pulseaudio"}, {"pactl", "pulseaudio-utils"});
  test::TempDir root("pulse-loopback");
  const fs::path run = root.path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  const fs::path socket = run / "native";
  const std::string server = "unix:" + socket.string();
  test::ScopedEnv address("PULSE_SERVER", server);
  std::ofstream(root.path() / "server.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                           << socket.string() << "\nload-module module-null-sink sink_name=speakers\n"
                                           << "set-default-sink speakers\n";
  platform::ProcessOptions options{.program = "/usr/bin/pulseaudio",
                                   .args = {"-n", "-F", (root.path() / "server.pa").string(), "--daemonize=no",
                                            "--exit-idle-time=-1", "--log-target=stderr"},
                                   .env = std::map<std::string, std::string>{{"HOME", root.path().string()},
                                                                             {"XDG_RUNTIME_DIR", run.string()},
                                                                             {"PATH", "/usr/bin:/bin"}}};
  options.stdin_mode = platform::Stdio::null;
  auto sound_server = test::spawn_logging_to(options, root.path() / "pulseaudio.err");
  ASSERT_TRUE(sound_server) << sound_server.error().what();
  const std::unique_ptr<LoopbackHost> host = pulse_loopback_host();
  std::unique_ptr<LoopbackDevice> device;
  ASSERT_TRUE(test::eventually([&] { return (device = host->default_device()) != nullptr; }));
  EXPECT_EQ(device->name().value_or(""), "speakers");
  const Result<OutputConfig> config = device->default_output_config();
  ASSERT_TRUE(config) << config.error().what();
  std::atomic<int> reads{0};
  auto built = device->build_capture_stream(*config, [&](const void*, std::size_t) { reads.fetch_add(1); },
                                            [](const std::string& error) { ADD_FAILURE() << error; });
  ASSERT_TRUE(built) << built.error().what();
  std::unique_ptr<LoopbackStream> stream = std::move(*built);
  ASSERT_TRUE(stream->start());
  EXPECT_TRUE(test::eventually([&] { return reads.load() > 0; }));
  const std::optional<long> latency = configured_latency_us(server, "speakers.monitor");
  ASSERT_TRUE(latency);
  EXPECT_EQ(*latency, 100'000);
  stream.reset();
}

TEST(WatcherForwarding, ErrorsGoOnTheCellBatchesToTheTask) {
  std::vector<std::vector<fs::path>> sent;
  bool open = true;
  PathBatchSink sink = [&](std::vector<fs::path> batch) {
    if (open) sent.push_back(std::move(batch));
  };
  forward_watcher_events("forward-test", sink, std::vector<fs::path>{});
  EXPECT_TRUE(sent.empty());
  forward_watcher_events("forward-test", sink, std::vector<fs::path>{"/v/c", "/v/a", "/v/b"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::vector<fs::path>{"/v/c", "/v/a", "/v/b"}));
  open = false;
  forward_watcher_events("forward-test", sink, std::vector<fs::path>{"/v/d"});
  forward_watcher_events("forward-test", sink, std::unexpected(Error("inotify limit reached")));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(status_cell_snapshot("forward-test").last_error->message, "inotify limit reached");
}

}  // namespace
}  // namespace tavrin::status
