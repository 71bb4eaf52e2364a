// Frames from grab to row: unchanged and duplicate screens, the text fingerprint, the dated sealed file
// and its row, and the orchestrator's choice of events.
#include <dlfcn.h>
#include <sched.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "capture/capture_world.hpp"
#include "capture/persist.hpp"
#include "capture/timeline_capture.hpp"
#include "capture/vision.hpp"
#include "core/log.hpp"
#include "database/connection.hpp"
#include "database/recall/timeline_db.hpp"
#include "database/storage/device_file_key.hpp"
#include "database/storage/sealed_file.hpp"
#include "memory/recall/activity_job.hpp"
#include "memory/timeline_schema.hpp"
#include "status/loopback.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::capture {
namespace frames_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

platform::DesktopPicture solid(std::uint8_t shade, std::uint32_t width = 64, std::uint32_t height = 32) {
  return {width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, shade)};
}

// How deep the recognizer's OpenMP teams may nest on the calling thread; -1 without OpenMP in the process.
int recognizer_team_levels() {
  using GetLevels = int (*)();
  auto get = reinterpret_cast<GetLevels>(::dlsym(RTLD_DEFAULT, "omp_get_max_active_levels"));
  return get != nullptr ? get() : -1;
}

// A capture grabs on the background thread at the lowest priority and recognises there without a team
// of threads; the threads it was asked from keep theirs, and a grab's failure comes back to its caller.
TEST(ScreenFrames, ACaptureGrabsOnTheBackgroundThreadAndLeavesItsCallersPriority) {
  FrameCaches caches;
  BackgroundGrabs grabs;
  std::thread::id grabbed_on;
  int grab_policy = -1;
  int grab_levels = -1;
  FrameServices services{.grab = [&]() -> Result<platform::DesktopPicture> {
                           grabbed_on = std::this_thread::get_id();
                           grab_policy = ::sched_getscheduler(0);
                           grab_levels = recognizer_team_levels();
                           return solid(90);
                         },
                         .recognize = [](std::string_view) { return std::vector<OcrLine>{}; },
                         .caches = &caches,
                         .grabs = &grabs};
  const CapturedFrame frame = run_current_thread(capture_frame(services, CaptureEvent{Idle{}}));
  EXPECT_TRUE(frame.image);
  EXPECT_EQ(grab_policy, SCHED_IDLE);
  if (recognizer_team_levels() != -1) {
    EXPECT_EQ(grab_levels, 0) << "the recognizer would start its team of threads from the grab";
    EXPECT_NE(recognizer_team_levels(), 0) << "the caller's own setting was changed";
  }
  std::thread::id background;
  int caller_policy = -1;
  auto asked = run_current_thread(run_blocking([&] {
    caller_policy = ::sched_getscheduler(0);
    return grabs.run([&] {
      background = std::this_thread::get_id();
      return CapturedFrame{};
    });
  }));
  (void)asked;
  EXPECT_EQ(grabbed_on, background) << "the capture grabbed on the background thread";
  EXPECT_NE(caller_policy, SCHED_IDLE) << "a thread of the pool was never lowered";
  EXPECT_NE(::sched_getscheduler(0), SCHED_IDLE);
  EXPECT_THROW(grabs.run([]() -> CapturedFrame { throw std::runtime_error("no screen"); }), std::runtime_error);
}

TEST(ScreenFrames, AnUnchangedScreenIsNeitherEncodedNorRecognisedAndADuplicateJpegKeepsNoImage) {
  FrameCaches caches;
  platform::DesktopPicture screen = solid(200);
  int recognised = 0;
  FrameServices services{.grab = [&]() -> Result<platform::DesktopPicture> { return screen; },
                         .recognize = [&](std::string_view) { ++recognised; return std::vector<OcrLine>{{"hi"}}; },
                         .caches = &caches};
  CapturedFrame first = grab_screen_frame(services, "Idle { idle_for: 5s }");
  ASSERT_TRUE(first.image);
  EXPECT_EQ(first.lines.size(), 1u);
  EXPECT_EQ(first.width, 64u);
  EXPECT_EQ(first.content_hash, content_hash_of(*first.image));
  EXPECT_EQ(first.simhash, text_simhash("Idle { idle_for: 5s }"));

  CapturedFrame same = grab_screen_frame(services, "Idle");
  EXPECT_FALSE(same.image);
  EXPECT_TRUE(same.lines.empty());
  EXPECT_EQ(same.content_hash, first.content_hash);
  EXPECT_EQ(same.height, 32u);
  EXPECT_EQ(recognised, 1);

  // An app switch onto the same pixels is no new screen either: no second picture of it is kept.
  CapturedFrame switched = grab_screen_frame(services, "AppSwitch { app: \"Editor\" }");
  EXPECT_FALSE(switched.image);
  EXPECT_TRUE(switched.lines.empty());
  EXPECT_EQ(switched.content_hash, first.content_hash);
  EXPECT_EQ(recognised, 1);

  // Other pixels that encode to the same JPEG as a recent frame: the hash window drops it.
  screen.rgba[0] = 201;
  CapturedFrame twin = grab_screen_frame(services, "Idle");
  if (twin.content_hash == first.content_hash) {
    EXPECT_FALSE(twin.image);
    EXPECT_EQ(recognised, 1);
  }
  EXPECT_TRUE(caches.is_duplicate_frame("main-display", *first.content_hash));

  FrameServices none{.grab = []() -> Result<platform::DesktopPicture> { return fail("no monitor"); }, .caches = &caches};
  CapturedFrame failed = grab_screen_frame(none, "Idle");
  EXPECT_FALSE(failed.content_hash);
  EXPECT_TRUE(failed.simhash);
}

TEST(ScreenFrames, TheHashWindowHoldsFiftyPerDisplay) {
  FrameCaches caches;
  for (std::uint64_t h = 0; h < 51; ++h) EXPECT_FALSE(caches.is_duplicate_frame("main-display", h));
  EXPECT_FALSE(caches.is_duplicate_frame("other", 50));
  EXPECT_TRUE(caches.is_duplicate_frame("main-display", 50));
  EXPECT_FALSE(caches.is_duplicate_frame("main-display", 0)) << "the oldest left the window";
}

// Fifty other screens keep a screen known; the fifty-first pushes it out of both windows.
TEST(ScreenFrames, AScreenIsEncodedAgainAfterFiftyOneOthers) {
  FrameCaches caches;
  std::uint32_t width = 16;
  int recognised = 0;
  FrameServices services{.grab = [&]() -> Result<platform::DesktopPicture> { return solid(100, width, 16); },
                         .recognize = [&](std::string_view) { ++recognised; return std::vector<OcrLine>{}; },
                         .caches = &caches};
  for (std::uint32_t w = 16; w < 66; ++w) {
    width = w;
    ASSERT_TRUE(grab_screen_frame(services, "Idle").image) << w;
  }
  width = 16;
  EXPECT_FALSE(grab_screen_frame(services, "Idle").image) << "still among the last fifty";
  width = 66;
  ASSERT_TRUE(grab_screen_frame(services, "Idle").image);
  width = 16;
  EXPECT_TRUE(grab_screen_frame(services, "Idle").image);
  EXPECT_EQ(recognised, 52);
}

TEST(ScreenFrames, TextFingerprint) {
  EXPECT_EQ(text_simhash(""), 0u);
  EXPECT_EQ(text_simhash(" \t\u3000 "), 0u);
  EXPECT_EQ(text_simhash("Hello World"), text_simhash("hello  WORLD"));
  EXPECT_NE(text_simhash("hello world"), text_simhash("goodbye moon"));
  EXPECT_EQ(text_simhash("a\u3000b"), text_simhash("a b")) << "Unicode white space splits";
}

TEST(FramePersistence, FoldersNamesAndTexts) {
  struct Folder {
    std::int64_t ms;
    std::string date;
  } folders[] = {{86400000, "1970-01-02"}, {86399999, "1970-01-01"}, {-1, "1969-12-31"}};
  for (const auto& f : folders) {
    auto dir = dated_capture_dir("/base", "m", "frames", f.ms);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, fs::path("/base/m/frames") / f.date);
  }
  EXPECT_FALSE(dated_capture_dir("/base", "m", "frames", std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(frame_file_name(86400000, 42), "86400000_42.jpg");
  EXPECT_EQ(frame_file_name(7, std::nullopt), "7_h7.jpg");

  struct Machine {
    std::string id;
    std::string folder;
  } machines[] = {{"host-1.lan", "host-1.lan"}, {"../x", ".._x"}, {"a/b c", "a_b_c"}, {"", "local-machine"},
                  {".", "local-machine"},       {"..", "local-machine"}, {"hé", "h__"}};
  for (const auto& m : machines) EXPECT_EQ(machine_folder_name(m.id), m.folder) << m.id;

  EXPECT_EQ(combine_frame_text("  a11y ", std::nullopt), "a11y");
  EXPECT_EQ(combine_frame_text("   ", std::string(" screen")), " screen");
  EXPECT_EQ(combine_frame_text("a11y", std::string("  ")), "a11y");
  EXPECT_EQ(combine_frame_text(" a11y", std::string("screen")), "a11y screen");
  EXPECT_EQ(ocr_lines_json({{"t", 0.5, 0, 1, 0.25, 1.0}}),
            R"([{"confidence":1.0,"height":0.25,"left":0.5,"text":"t","top":0.0,"width":1.0}])");
  ForegroundApp foreground;
  foreground.set("xterm");
  EXPECT_EQ(frame_app_and_window(WindowFocus{std::nullopt, "w"}, foreground).first, "xterm");
  EXPECT_EQ(frame_app_and_window(TypingPause{}, foreground).second, std::nullopt);
  EXPECT_EQ(frame_app_and_window(AppSwitch{"mousepad"}, foreground).first, "mousepad");
}

TEST_F(CaptureWorld, AKeptFrameIsSealedInItsDateFolderAndAFailedGrabStillGivesARow) {
  CapturedFrame frame{.content_hash = 42, .simhash = 7, .lines = {{"Contact: [EMAIL]", 0, 0, 1, 0.1, 1.0}},
                      .image = std::string("jpeg bytes"), .width = 10, .height = 10};
  const PersistServices services = persist_services();
  ASSERT_TRUE(run(persist_captured_frame(services, AppSwitch{"xterm"}, frame, {})));
  const fs::path file = data_dir() / "local-machine" / "frames" / "1970-01-02" / "86400000_42.jpg";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(bytes.starts_with("TAVRIN-ENCRYPTED-FILE-2\n"));

  foreground_.set("xterm");
  ASSERT_TRUE(run(persist_captured_frame(services, Idle{5s}, CapturedFrame{.simhash = 1}, {})));
  EXPECT_EQ(rows(), (std::vector<std::string>{"app_switch|xterm|-|Contact: [EMAIL]|1|1|local-machine|main-display",
                                              "idle|xterm|-|-|0|0|local-machine|main-display"}));
}

TEST_F(CaptureWorld, AHostnameThatClimbsOutStaysInsideTheDataFolderAndTheRowKeepsIt) {
  CapturedFrame frame{.content_hash = 1, .image = std::string("x"), .width = 1, .height = 1};
  PersistServices services = persist_services();
  services.machine_id = "../escape";
  ASSERT_TRUE(run(persist_captured_frame(services, AppSwitch{"a"}, frame, {})));
  EXPECT_TRUE(fs::exists(data_dir() / ".._escape" / "frames" / "1970-01-02" / "86400000_1.jpg"));
  EXPECT_FALSE(fs::exists(temp_.path() / "timeline" / "escape"));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_TRUE(rows()[0].ends_with("|../escape|main-display"));
}

TEST_F(CaptureWorld, AFrameRowKeepsItsCaptureTimeToTheNanosecondWhileItsFileIsNamedByTheMillisecond) {
  CapturedFrame frame{.content_hash = 5, .image = std::string("x"), .width = 1, .height = 1};
  PersistServices services = persist_services();
  struct Case {
    std::chrono::nanoseconds past;
    std::string timestamp;
  } cases[] = {{std::chrono::nanoseconds(0), "1970-01-02T00:00:00+00:00"},
               {std::chrono::nanoseconds(123'456), "1970-01-02T00:00:00.000123456+00:00"},
               {std::chrono::nanoseconds(2'000), "1970-01-02T00:00:00.000125456+00:00"}};
  auto clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(86400000));
  services.clock = clock;
  for (const Case& c : cases) {
    clock->advance(c.past);
    ASSERT_TRUE(run(persist_captured_frame(services, AppSwitch{"a"}, frame, {})));
  }
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.timestamp);
  EXPECT_EQ(strings("SELECT timestamp FROM frames ORDER BY id"), expected);
  EXPECT_TRUE(fs::exists(data_dir() / "local-machine" / "frames" / "1970-01-02" / "86400000_5.jpg"));
}

TEST_F(CaptureWorld, AFailingQueueLeavesTheFileAndReportsTheError) {
  CapturedFrame frame{.content_hash = 9, .image = std::string("x"), .width = 1, .height = 1};
  PersistServices services = persist_services();
  services.write_queue = {};
  Status stored = run(persist_captured_frame(services, AppSwitch{"a"}, frame, {}));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().what(), "write queue is closed");
  EXPECT_TRUE(fs::exists(data_dir() / "local-machine" / "frames" / "1970-01-02" / "86400000_9.jpg"));
}

// Runs the orchestrator on the context's executor; the future is ready once it has ended with its bus.
std::future<bool> spawn_orchestrator(CaptureState& state, TimelineCaptureContext context, CaptureReceiver receiver) {
  auto ended = std::make_shared<std::promise<bool>>();
  std::future<bool> ended_future = ended->get_future();
  auto executor = context.executor;
  spawn(executor, [](CaptureState& state, TimelineCaptureContext context, CaptureReceiver receiver,
                     std::shared_ptr<std::promise<bool>> ended) -> Task<void> {
    co_await run_capture_orchestrator(state, std::move(context), std::move(receiver));
    ended->set_value(true);
  }(state, std::move(context), std::move(receiver), std::move(ended)));
  return ended_future;
}

TEST_F(CaptureWorld, TheOrchestratorSkipsKeyDownsAndPausedCaptureAndStoresTheRest) {
  CaptureState state;
  CaptureEventBus& bus = state.bus;
  std::atomic<bool>& active = state.active;
  std::atomic<bool> paused{false};
  std::atomic<int> pause_reads{0};
  std::uint8_t shade = 0;
  std::atomic<bool> same_screen{false};
  TimelineCaptureContext context{
      .executor = runtime_.executor(),
      .write_queue = queue_,
      .timeline_data_dir = [this]() -> Result<fs::path> { return data_dir(); },
      .paused = [&] { ++pause_reads; return paused.load(); },
      // A new screen on every grab until the test asks for the last one again.
      .grab = [&]() -> Result<platform::DesktopPicture> { return solid(same_screen ? shade : shade += 40); },
      .recognize = [](std::string_view) { return std::vector<OcrLine>{{"mail bob@example.com", 0, 0, 1, 1, 1.0}}; },
      .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(86400000), MonotonicTime{}),
  };
  auto ended_future = spawn_orchestrator(state, context, bus.subscribe());
  active = true;
  paused = true;
  bus.publish(KeyDown{});
  bus.publish(AppSwitch{"paused"});
  bus.publish(ClipboardCopy{});
  // The pause is read once for each event of an active capture: all three have been passed over.
  ASSERT_TRUE(test::eventually([&] { return pause_reads == 3; }));
  EXPECT_TRUE(rows().empty());
  paused = false;
  bus.publish(WindowFocus{"xterm", "one"});
  ASSERT_TRUE(test::eventually([&] { return rows().size() == 1; }));
  // Another application in front of the very same pixels: its row points at the picture already kept.
  same_screen = true;
  bus.publish(AppSwitch{"mousepad"});
  ASSERT_TRUE(test::eventually([&] { return rows().size() == 2; }));
  bus.close();
  EXPECT_TRUE(test::get_or_abandon(ended_future, "the orchestrator to end with its bus"));
  const auto stored = rows();
  // The recognised line keeps its other words; only the address is masked.
  EXPECT_EQ(stored[0], "window_focus|xterm|one|mail [EMAIL]|1|1|local-machine|main-display");
  EXPECT_EQ(stored[1], "app_switch|mousepad|-|-|0|0|local-machine|main-display");
  EXPECT_EQ(strings("SELECT CAST(COUNT(DISTINCT content_hash) AS TEXT) FROM frames"), std::vector<std::string>{"1"});
}

// A frame that cannot be stored (a full disk fails every one until room is freed) is written to the log each
// time, and said on the terminal once until a frame is stored again.
TEST_F(CaptureWorld, AFrameThatCannotBeStoredIsSaidOnTheTerminalOnceUntilOneIsStored) {
  struct Collect : LogWriter {
    explicit Collect(bool console) : console(console) {}
    void write(LogLevel, std::chrono::system_clock::time_point, std::string_view line) override {
      if (!line.starts_with("recall::orchestrator write error: ")) return;
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }
    bool is_console() const override { return console; }
    std::size_t count() {
      std::lock_guard lock(mutex);
      return lines.size();
    }
    bool console;
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  auto terminal = std::make_shared<Collect>(true);
  auto file = std::make_shared<Collect>(false);
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .writers = {terminal, file}}));
  CaptureState state;
  std::atomic<bool> full{true};
  std::uint8_t shade = 0;
  TimelineCaptureContext context{
      .executor = runtime_.executor(),
      .write_queue = queue_,
      .timeline_data_dir = [&]() -> Result<fs::path> {
        if (full) return fail("No space left on device");
        return data_dir();
      },
      .grab = [&]() -> Result<platform::DesktopPicture> { return solid(shade += 40); },
      .recognize = [](std::string_view) { return std::vector<OcrLine>{}; },
      .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(86400000), MonotonicTime{}),
  };
  auto ended_future = spawn_orchestrator(state, context, state.bus.subscribe());
  state.active = true;
  for (std::size_t i = 1; i <= 3; ++i) {
    state.bus.publish(AppSwitch{"app" + std::to_string(i)});
    ASSERT_TRUE(test::eventually([&] { return file->count() == i; }));
  }
  full = false;
  state.bus.publish(AppSwitch{"stored"});
  ASSERT_TRUE(test::eventually([&] { return rows().size() == 1; }));
  full = true;
  state.bus.publish(AppSwitch{"full again"});
  ASSERT_TRUE(test::eventually([&] { return file->count() == 4; }));
  state.bus.close();
  EXPECT_TRUE(test::get_or_abandon(ended_future, "the orchestrator to end with its bus"));
  shutdown_logging();
  const std::vector<std::string> said(2, "recall::orchestrator write error: No space left on device");
  EXPECT_EQ(terminal->lines, said);
}

// A stop or a pause pressed while the screen is being grabbed keeps everything of that frame out: no
// picture file and no row, although the grab itself completes.
TEST_F(CaptureWorld, AStopOrAPausePressedDuringTheGrabDropsThatFrame) {
  enum class Press { stop, pause };
  for (const Press press : {Press::stop, Press::pause}) {
    SCOPED_TRACE(press == Press::stop ? "stop" : "pause");
    CaptureState state;
    std::atomic<bool> paused{false};
    std::promise<void> grabbing;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    TimelineCaptureContext context{
        .executor = runtime_.executor(),
        .write_queue = queue_,
        .timeline_data_dir = [this]() -> Result<fs::path> { return data_dir(); },
        .paused = [&] { return paused.load(); },
        .grab = [&, released]() -> Result<platform::DesktopPicture> {
          grabbing.set_value();
          released.wait();
          return solid(200);
        },
        .recognize = [](std::string_view) { return std::vector<OcrLine>{{"private", 0, 0, 1, 1, 1.0}}; },
        .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(86400000), MonotonicTime{}),
    };
    auto ended_future = spawn_orchestrator(state, context, state.bus.subscribe());
    state.active = true;
    state.bus.publish(AppSwitch{"mail"});
    auto entered = grabbing.get_future();
    test::get_or_abandon(entered, "the grab to begin");
    if (press == Press::stop) state.active = false;
    else paused = true;
    release.set_value();
    // Events are handled one at a time, so the orchestrator ends only after it has dealt with the frame.
    state.bus.close();
    EXPECT_TRUE(test::get_or_abandon(ended_future, "the orchestrator to end with its bus"));
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(fs::exists(data_dir() / "local-machine" / "frames"));
  }
}

// A sound server without a device: the audio threads wait out their retry, which the quit cuts short.
struct NoAudioDevice final : status::LoopbackHost {
  std::unique_ptr<status::LoopbackDevice> default_device() override { return nullptr; }
};

Task<void> no_cards() { co_return; }

// Only the first start runs the capture tasks; after a stop, a start only sets capture_active again. The
// orchestrator listens before the audio starts: the app switch the sources publish for the window in front
// while the audio is being started is captured, not lost.
TEST_F(CaptureWorld, OnlyTheFirstStartRunsTheTasksAndTheWindowInFrontAtTheStartIsCaptured) {
  CaptureState state;
  std::promise<void> audio_starting;
  std::shared_future<void> audio_started = audio_starting.get_future().share();
  std::once_flag first_status;
  std::atomic<int> jobs{0};
  const TimelineCaptureContext context{
      .executor = runtime_.executor(),
      .write_queue = queue_,
      .timeline_data_dir = [this]() -> Result<fs::path> { return data_dir(); },
      .paused = [] { return false; },
      .grab = []() -> Result<platform::DesktopPicture> { return solid(90); },
      // The window in front is looked at first while the audio is being started.
      .look = [audio_started]() -> std::optional<ForegroundFacts> {
        audio_started.wait();
        return ForegroundFacts{"notes.md", fs::path("/usr/bin/mousepad")};
      },
      .recognize = [](std::string_view) { return std::vector<OcrLine>{}; },
      .timings = {.foreground_poll = 1h, .idle_tick = 1h, .typing_pause = 1h},
      .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(86400000), MonotonicTime{}),
      .microphone = std::make_shared<NoAudioDevice>(),
      .loopback = std::make_shared<NoAudioDevice>(),
      // The audio's first status is told as it starts: it goes on once the sources have seen the window.
      .emit = [&](std::string_view, const nlohmann::ordered_json&) {
        std::call_once(first_status, [&] {
          audio_starting.set_value();
          EXPECT_TRUE(test::eventually([&] { return state.foreground.get().has_value(); }));
        });
      },
      .audio_timings = {.device_retry = 1h},
      .meeting_timings = {.poll = 1h, .detect = 1h},
      .activity_job = [&jobs] {
        ++jobs;
        return no_cards();
      },
  };
  start_timeline_capture(state, context);
  EXPECT_TRUE(state.active.load());
  ASSERT_TRUE(test::eventually([&] { return !rows().empty(); }));
  EXPECT_EQ(rows().front().substr(0, 20), "app_switch|mousepad|") << rows().front();

  stop_timeline_capture(state);
  EXPECT_FALSE(state.active.load());
  start_timeline_capture(state, context);
  EXPECT_TRUE(state.active.load());
  EXPECT_EQ(jobs.load(), 1);
  EXPECT_EQ(state.audio_threads.size(), 2u);
  end_timeline_capture(state);
  EXPECT_EQ(state.audio_threads.size(), 0u);
}

// The quit's order: capture ends, then memory closes the write queue. A frame whose grab is under way when
// the quit begins is never left as a picture on disk without its row, and nothing is captured after.
TEST_F(CaptureWorld, TheQuitEndsCaptureBeforeTheWriteQueueCloses) {
  CaptureState state;
  std::promise<void> grabbing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> grabs{0};
  TimelineCaptureContext context{
      .executor = runtime_.executor(),
      .write_queue = queue_,
      .timeline_data_dir = [this]() -> Result<fs::path> { return data_dir(); },
      .grab = [&, released]() -> Result<platform::DesktopPicture> {
        if (grabs++ == 0) grabbing.set_value();
        released.wait();
        return solid(static_cast<std::uint8_t>(grabs * 30));
      },
      .recognize = [](std::string_view) { return std::vector<OcrLine>{}; },
      .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(86400000), MonotonicTime{}),
  };
  spawn_capture_orchestrator(state, context);
  state.active = true;
  state.bus.publish(AppSwitch{"mail"});
  auto entered = grabbing.get_future();
  test::get_or_abandon(entered, "the grab to begin");

  std::jthread quit([&] {
    end_timeline_capture(state);
    run(close_queue(queue_));
  });
  // The grab ends only once the quit has begun.
  EXPECT_TRUE(test::eventually([&] { return !state.active.load(); }));
  release.set_value();
  quit.join();
  const bool ended_by_quit = state.orchestrator.finished();
  state.bus.publish(AppSwitch{"late"});
  // What a quit that did not wait leaves running ends here, before the state goes.
  state.bus.close();
  state.orchestrator.join_blocking();

  std::size_t pictures = 0;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir(), ignored)) pictures += entry.is_regular_file();
  EXPECT_EQ(strings("SELECT snapshot_path FROM frames WHERE snapshot_path IS NOT NULL").size(), pictures);
  EXPECT_EQ(grabs.load(), 1);
  EXPECT_TRUE(ended_by_quit);
}


// Ends `flag` with the job's coroutine, however it ends.
Task<void> flag_end(Task<void> job, std::atomic<bool>* flag) {
  struct Ended {
    std::atomic<bool>* flag;
    ~Ended() { flag->store(true); }
  } ended{flag};
  co_await std::move(job);
}

// The quit's order: capture ends, then the timeline connection closes. An activity pass under way when the
// quit begins, in a database call's neighbourhood or in the model call, ends before the close: it neither
// fails on the closed connection nor reports a failure as the job's own, and the job does not run on.
TEST_F(CaptureWorld, TheQuitStopsTheActivityJobBeforeTheTimelineConnectionCloses) {
  for (const bool in_model_call : {false, true}) {
    SCOPED_TRACE(in_model_call ? "waiting for the model" : "waiting for its model target");
    auto opened = database::DatabaseHandle::open(":memory:");
    ASSERT_TRUE(opened);
    database::DatabaseHandle timeline = std::move(*opened);
    ASSERT_TRUE(timeline.call_blocking([](database::Connection& c) -> Status {
      TAVRIN_RETURN_IF_ERROR(memory::testing::migrate_timeline_schema(c));
      return c.exec("INSERT INTO frames (timestamp, app_name, window_name, full_text) VALUES "
                    "('2026-03-02T10:00:00+00:00', 'Editor', 'notes.md', 'Reviewing the frame lookup')");
    }));
    CaptureState state;
    auto shared = std::make_shared<database::recall::SharedTimelineDb>(
        [timeline]() -> Task<Result<database::DatabaseHandle>> { co_return timeline; });
    std::promise<void> waiting;
    AsyncEvent release;
    AsyncEvent never;
    std::atomic<int> resolves{0};
    std::atomic<bool> resting{false};
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::vector<nlohmann::json> events;  // guarded by mutex
    memory::recall::ActivityServices services;
    services.timeline_db = [shared] { return shared->get(); };
    services.capture_active = [&state] { return state.active.load(); };
    services.paused = [] { return false; };
    services.summaries_enabled = [] { return true; };
    services.resolve_target = [&, release, in_model_call]() -> Task<Result<std::optional<std::string>>> {
      if (resolves++ == 0 && !in_model_call) {
        waiting.set_value();
        (void)co_await release.wait();
      }
      co_return std::optional<std::string>("local:qwen");
    };
    services.complete = [&, release](std::string, nlohmann::json) -> Task<memory::recall::ActivityCompletion> {
      waiting.set_value();
      (void)co_await release.wait();
      co_return nlohmann::json{{"content", R"({"activities":[{"first_observation":0,"last_observation":0}]})"}};
    };
    services.capture_run_event = [&](const nlohmann::json& properties) -> Status {
      std::lock_guard lock(mutex);
      events.push_back(properties);
      return {};
    };
    services.sleep = [&resting, never](std::chrono::steady_clock::duration) -> Task<void> {
      resting = true;
      (void)co_await never.wait();
    };
    services.time = {.clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(1772446200000)),
                     .offset_at = [](std::int64_t) { return 0; }};  // 2026-03-02 10:10 UTC
    services = memory::recall::with_program_defaults(std::move(services));
    state.active = true;
    spawn_activity_job(state, runtime_.executor(),
                       [services, &ended] { return flag_end(memory::recall::run_activity_job(services), &ended); });
    auto entered = waiting.get_future();
    test::get_or_abandon(entered, "the pass to wait");

    std::promise<void> quit_done;
    std::jthread quit([&] {
      end_timeline_capture(state);
      EXPECT_TRUE(shared->close());
      quit_done.set_value();
    });
    auto quitted = quit_done.get_future();
    test::get_or_abandon(quitted, "the quit's steps");
    release.set();  // what a pass the quit left running would do next
    EXPECT_TRUE(test::eventually([&] { return ended.load() || resting.load(); }));

    EXPECT_TRUE(ended.load()) << "the job runs on past the quit";
    EXPECT_TRUE(state.activity_job.finished());
    EXPECT_NE(services.status->get().phase, "error");
    std::lock_guard lock(mutex);
    EXPECT_TRUE(events.empty()) << events.front().dump();
  }
}
}  // namespace frames_test
}  // namespace tavrin::capture
