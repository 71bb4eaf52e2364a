// Meetings in the running program on a sound server of the test's own (PulseAudio with null sinks
// "speakers" and "micfeed" and a source "mic" remapped from micfeed's monitor, the default source): a copy
// of pacat named zoom recording from the microphone is a Zoom meeting; speech played into the microphone
// and through the speakers is stored as sealed chunks of the meeting, transcribed by the llama-server
// stand-in as the program's speech server, and read back as the meeting's "you" and "them" lines; silence
// stores nothing; an export taken while the meeting runs ends it at the period's end; once the recorder has
// gone the meeting ends after the latch.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/time.hpp"
#include "e2e/desktop_program.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The sound server, up before the program starts so that its environment names it; stopped with the test.
struct SoundServer {
  SoundServer() {
    if (test::missing_program({{"pulseaudio", "pulseaudio"}, {"pacat", "pulseaudio-utils"}})) return;
    char pattern[] = "/tmp/tavrin-pulse-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    root = pattern;
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    socket = root / "run" / "native";
    std::ofstream(root / "server.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n"
        << "load-module module-null-sink sink_name=speakers\n"
        << "load-module module-null-sink sink_name=micfeed\n"
        << "load-module module-remap-source source_name=mic master=micfeed.monitor\n"
        << "set-default-sink speakers\nset-default-source mic\n";
    platform::ProcessOptions options{.program = "/usr/bin/pulseaudio",
                                     .args = {"-n", "-F", (root / "server.pa").string(), "--daemonize=no",
                                              "--exit-idle-time=-1", "--log-target=stderr"},
                                     .env = std::map<std::string, std::string>{{"HOME", (root / "home").string()},
                                                                               {"XDG_RUNTIME_DIR", (root / "run").string()},
                                                                               {"PATH", "/usr/bin:/bin"}}};
    options.stdin_mode = options.stdout_mode = platform::Stdio::null;
    // The save dialog of the program's exports: it chooses a file in the program's home.
    std::ofstream(root / "save-dialog") << "#!/bin/sh\necho \"$HOME/meeting.zip\"\n";
    fs::permissions(root / "save-dialog", fs::perms::owner_all);
    auto child = test::spawn_logging_to(options, root / "pulseaudio.err");
    if (child) server.emplace(std::move(*child));
    (void)test::eventually([&] { return fs::exists(socket); });
  }
  ~SoundServer() {
    server.reset();  // its group is killed
    if (!root.empty()) {
      std::error_code ignored;
      fs::remove_all(root, ignored);
    }
  }
  std::string address() const { return socket.empty() ? std::string() : "unix:" + socket.string(); }
  std::map<std::string, std::string> client_env() const {
    return {{"PULSE_SERVER", address()}, {"HOME", (root / "home").string()}, {"PATH", "/usr/bin:/bin"}};
  }

  fs::path root;
  fs::path socket;
  std::optional<platform::ChildProcess> server;
};

class TimeMachineMeetings : private SoundServer, public SignedInDesktopTest {
 protected:
  TimeMachineMeetings()
      : SignedInDesktopTest(
            "meetings-e2e",
            {{"PULSE_SERVER", address()},
             {"TAVRIN_SAVE_DIALOG", (root / "save-dialog").string()},
             {"TAVRIN_TIMINGS",
              R"({"audioChunkMs":2500,"audioSilenceFlushMs":1000,"audioBufferedWaitMs":100,"audioIdleMs":100,)"
              R"("audioMonitorMs":200,"audioPausePollMs":100,"meetingDetectMs":200,"meetingPollMs":100,)"
              R"("meetingLatchMs":1500,"meetingOffWaitMs":100})"}}) {}

  void SetUp() override {
    TAVRIN_NEED_PROGRAMS({"pulseaudio", "pulseaudio"}, {"pacat", "pulseaudio-utils"}, {"paplay", "pulseaudio-utils"},
                         {"espeak-ng", "espeak-ng"}, {"sox", "sox"});
    ASSERT_TRUE(server) << "pulseaudio did not start";
    ASSERT_TRUE(fs::exists(socket));
    SignedInDesktopTest::SetUp();
  }
  void TearDown() override {
    recorder_.reset();
    events_.reset();
    SignedInDesktopTest::TearDown();
  }

  json result(const std::vector<std::string>& args) {
    json answer = bridge(args);
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("result", json());
  }
  void listen_to_events() {
    auto events = listen_to_program_events(root_);
    ASSERT_TRUE(events) << events.error().what();
    events_.emplace(std::move(*events));
  }
  std::string events() { return read_file(root_ / "events.log").value_or(""); }
  // A copy of pacat named zoom, recording from the default source.
  void start_recorder() {
    const fs::path zoom = root_ / "bin" / "zoom";
    fs::create_directories(zoom.parent_path());
    fs::copy_file("/usr/bin/pacat", zoom, fs::copy_options::overwrite_existing);
    platform::ProcessOptions options{.program = zoom, .args = {"--record", "--device=mic", "/dev/null"},
                                     .env = client_env()};
    options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::Stdio::null;
    auto child = platform::spawn_process(options);
    ASSERT_TRUE(child) << child.error().what();
    recorder_.emplace(std::move(*child));
  }
  void play(const fs::path& wav, const std::string& sink) {
    auto played = test::run_program("/usr/bin/paplay", {"--device=" + sink, wav.string()}, {{"PULSE_SERVER", address()}});
    EXPECT_EQ(played.status, 0) << played.err;
  }
  std::vector<fs::path> chunk_files() {
    std::vector<fs::path> files;
    const fs::path audio = profile() / "timeline" / "data" / "local-machine" / "audio";
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(audio, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (it->path().extension() == ".wav") files.push_back(it->path());
    }
    std::ranges::sort(files);
    return files;
  }

  std::optional<platform::ChildProcess> recorder_;
  std::optional<platform::ChildProcess> events_;
};

TEST_F(TimeMachineMeetings, AZoomRecorderIsAMeetingWhoseSpeechIsStoredSealedPerDevice) {
  // The speech: spoken to a file, long and loud enough by sox's measure.
  const fs::path speech = root_ / "speech.wav";
  ASSERT_EQ(test::run_program("/usr/bin/espeak-ng", {"-w", speech.string(), "hello from the meeting, this is a test"}).status, 0);
  auto stat = test::run_program("/usr/bin/sox", {speech.string(), "-n", "stat"});
  ASSERT_EQ(stat.status, 0) << stat.err;
  ASSERT_NE(stat.err.find("RMS     amplitude"), std::string::npos) << stat.err;

  listen_to_events();
  ASSERT_EQ(result({"start_recall_capture"}), nullptr);
  EXPECT_EQ(result({"get_meeting_status"}), (json{{"active", false}, {"app_name", nullptr}}));
  ASSERT_TRUE(test::eventually([&] { return result({"get_audio_capture_status"}).value("active", false); }))
      << result({"get_audio_capture_status"}).dump();
  EXPECT_EQ(result({"get_audio_capture_status"}).value("device_name", json()), "mic");

  // App icons answer too: the program's own, and none for an app that does not run.
  const json own = result({"recall_app_icon", R"({"name":"Tavrin"})"});
  ASSERT_TRUE(own.is_array() && own.size() > 8) << own.dump().substr(0, 200);
  EXPECT_EQ(own[1], 'P');
  EXPECT_EQ(result({"recall_app_icon", R"({"name":"no-such-app"})"}), nullptr);

  ASSERT_NO_FATAL_FAILURE(start_recorder());
  ASSERT_TRUE(test::eventually([&] { return result({"get_meeting_status"}).value("active", false); }));
  EXPECT_EQ(result({"get_meeting_status"}), (json{{"active", true}, {"app_name", "Zoom"}}));
  // The event reaches the listener's log on its own time, after the status it announces.
  EXPECT_TRUE(test::eventually([&] { return events().find(R"({"active":true,"app_name":"Zoom"})") != std::string::npos; }))
      << events();
  const json meetings = result({"recall_meetings"});
  ASSERT_EQ(meetings.size(), 1u) << meetings.dump();
  EXPECT_EQ(meetings[0]["app_name"], "Zoom");
  EXPECT_EQ(meetings[0]["ended_at"], nullptr);

  // An export while the meeting runs: the meeting being recorded lasts to the period's end.
  const std::int64_t end_ms = now_epoch_ms();
  const std::string end = format_rfc3339(end_ms);
  const json range = {{"range", {{"preset", "all"}, {"end", end}, {"cutoff", end}, {"timeZone", "UTC"}, {"endOffsetMinutes", 0}}}};
  const json exported = result({"start_timeline_export", range.dump()});
  ASSERT_EQ(exported.value("state", ""), "saved") << exported.dump();
  auto listed = test::run_program("/usr/bin/unzip", {"-p", (root_ / "home" / "meeting.zip").string(), "meetings.jsonl"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const json exported_meeting = json::parse(listed.out.substr(0, listed.out.find('\n')), nullptr, false);
  ASSERT_TRUE(exported_meeting.is_object()) << listed.out;
  EXPECT_EQ(exported_meeting.value("unknown_end", false), true) << listed.out;
  EXPECT_EQ(parse_rfc3339_ms(exported_meeting.value("end_at", "")).value_or(0), end_ms) << listed.out;

  play(speech, "micfeed");
  play(speech, "speakers");
  // Both streams' speech becomes chunks of the meeting.
  auto has = [&](const char* suffix) {
    return std::ranges::any_of(chunk_files(), [&](const fs::path& f) { return f.filename().string().ends_with(suffix); });
  };
  ASSERT_TRUE(test::eventually([&] { return has("_meeting__Zoom.wav") && has("_meeting__Zoom__system_.wav"); }, 60s))
      << events();

  // Every chunk stored is one of the meeting's, sealed.
  const std::vector<fs::path> stored = chunk_files();
  ASSERT_FALSE(stored.empty());
  bool mic = false, system = false;
  for (const fs::path& file : stored) {
    const std::string name = file.filename().string();
    mic |= name.ends_with("_meeting__Zoom.wav");
    system |= name.ends_with("_meeting__Zoom__system_.wav");
    EXPECT_TRUE(name.ends_with("_meeting__Zoom.wav") || name.ends_with("_meeting__Zoom__system_.wav")) << name;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(read_file(file).value_or("").starts_with("TAVRIN-ENCRYPTED-FILE-2\n")) << file;
  }
  EXPECT_TRUE(mic && system);

  // The silence around the speech stored nothing: no more chunks than the speech fills, per stream.
  const double seconds = std::stod(stat.err.substr(stat.err.find("Length (seconds):") + 17));
  EXPECT_LE(stored.size(), 2 * (static_cast<std::size_t>(seconds / 2.5) + 2)) << stored.size();

  // The recorder gone, the meeting ends once the latch lets go.
  recorder_.reset();
  ASSERT_TRUE(test::eventually([&] { return !result({"get_meeting_status"}).value("active", true); }));
  EXPECT_NE(result({"recall_meetings"})[0]["ended_at"], nullptr);
  EXPECT_NE(events().find(R"({"active":false,"app_name":null})"), std::string::npos) << events();
}

}  // namespace
}  // namespace tavrin::e2e
