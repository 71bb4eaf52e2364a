// One screen frame through the capture's whole road — grab of the primary monitor, de-duplication, JPEG
// encoding and text recognition on the capture's background thread, redaction, sealing and the frames row
// through the timeline write queue — beside a bare Tesseract pass over the same screen's pixels, in one run.
// Needs an X display (Xvfb at 1920x1080 with a window of text). The bare pass runs twice: as a plain
// caller of the library gets it (the recognizer's own OpenMP team), and on one thread. Every row runs
// on a thread at idle priority, as the capture's grab does, so that other load on the machine weighs on
// all alike. Each row reports p50 and p99 of the wall time and of the process's CPU time per frame, in
// milliseconds; the closing lines give the road's figures over each bare pass's.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tesseract/baseapi.h>

#include "bench_folder.hpp"
#include "capture/persist.hpp"
#include "core/clock.hpp"
#include "capture/redact.hpp"
#include "capture/timeline_capture.hpp"
#include "capture/vision.hpp"
#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/db.hpp"
#include "database/recall/migrations.hpp"
#include "database/vec.hpp"
#include "memory/infra/write_queue.hpp"
#include "percentiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

struct World {
  Runtime runtime;
  std::optional<database::DatabaseHandle> timeline;
  memory::TimelineWriteQueue queue;
  capture::ScreenGrab grab = capture::x11_screen_grab();
  capture::ForegroundApp foreground;
  std::atomic<std::int64_t> clock_ms = 1'767'225'600'000;  // 2026-01-01, one millisecond on per frame

  World() {
    (void)database::register_vec_extension();
    runtime.start(2);
    auto opened = database::DatabaseHandle::open((bench_folder() / "timeline.sqlite").string());
    if (!opened) throw std::runtime_error(opened.error().what());
    timeline.emplace(std::move(*opened));
    Status migrated = timeline->call_blocking(
        [](database::Connection& c) { return database::run_migrations(c, database::recall::TIMELINE_MIGRATIONS); });
    if (!migrated) throw std::runtime_error(migrated.error().what());
    queue = memory::start_write_queue(runtime.executor(), *timeline, {.batch_max_wait = std::chrono::milliseconds(0)});
    foreground.set("xterm");
  }
};

// What each row measured, per frame: wall and CPU milliseconds.
struct Figures {
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;
};

World& world() {
  static World w;
  return w;
}

std::map<std::string, Figures>& figures() {
  static std::map<std::string, Figures> rows;
  return rows;
}

double cpu_ms() {
  timespec spent{};
  (void)::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
  return static_cast<double>(spent.tv_sec) * 1e3 + static_cast<double>(spent.tv_nsec) / 1e6;
}

// Runs `work` on a thread of its own at idle priority and waits for it; `alone` keeps the recognizer's
// parallel regions on that thread, as the capture's background thread does.
template <class Work>
void on_idle_thread(bool alone, Work&& work) {
  std::thread thread([&] {
    sched_param idle{};
    (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
    if (alone) {
      using SetLevels = void (*)(int);
      if (auto set = reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) set(0);
    }
    work();
  });
  thread.join();
}

void report(benchmark::State& state, const Figures& row) {
  const bench::Percentiles wall = bench::percentiles(row.wall_ms);
  const bench::Percentiles cpu = bench::percentiles(row.cpu_ms);
  state.counters["p50_ms"] = wall.p50;
  state.counters["p99_ms"] = wall.p99;
  state.counters["cpu_p50_ms"] = cpu.p50;
  state.counters["cpu_p99_ms"] = cpu.p99;
}

// Wall time one millisecond on at each reading, so that every frame gets a time of its own.
class FrameClock final : public Clock {
 public:
  explicit FrameClock(std::atomic<std::int64_t>& ms) : ms_(ms) {}
  SystemTime system_now() const override { return SystemTime(std::chrono::milliseconds(++ms_)); }
  MonotonicTime monotonic_now() const override { return std::chrono::steady_clock::now(); }

 private:
  std::atomic<std::int64_t>& ms_;
};

double millis_since(std::chrono::steady_clock::time_point begun) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
}

void BM_FrameThroughCapture(benchmark::State& state) {
  World& w = world();
  const capture::PersistServices persist{
      .write_queue = w.queue,
      .timeline_data_dir = []() -> Result<fs::path> { return bench_folder() / "timeline" / "data"; },
      .foreground = &w.foreground,
      .clock = std::make_shared<const FrameClock>(w.clock_ms),
  };
  const capture::RedactionKinds kinds = capture::redaction_kinds();
  capture::OcrWarnings warnings;
  const capture::TextRecognizer recognize = [&warnings](std::string_view bytes) {
    return capture::recognize_text(warnings, bytes);
  };
  // The program's background thread for the grabs, kept across frames as the program keeps it.
  capture::BackgroundGrabs grabs;
  Figures row;
  for (auto _ : state) {
    // Fresh recency windows: an unchanged screen would otherwise be dropped before its JPEG and text.
    capture::FrameCaches caches;
    const capture::FrameServices frames{.grab = w.grab, .recognize = recognize, .caches = &caches, .grabs = &grabs};
    const auto begun = std::chrono::steady_clock::now();
    const double cpu_begun = cpu_ms();
    capture::CapturedFrame frame = grabs.run([&] { return capture::grab_screen_frame(frames, "xterm"); });
    if (!frame.image || frame.lines.empty()) {
      state.SkipWithError("no picture or no text: is the X display showing a window of text?");
      break;
    }
    std::vector<capture::AccessibilityNode> nodes;
    capture::redact_captured_frame(frame, nodes, kinds);
    Status stored = run_current_thread(capture::persist_captured_frame(persist, capture::AppSwitch{"xterm"}, frame, nodes));
    row.wall_ms.push_back(millis_since(begun));
    row.cpu_ms.push_back(cpu_ms() - cpu_begun);
    if (!stored) {
      state.SkipWithError(stored.error().what().c_str());
      break;
    }
  }
  report(state, row);
  figures()["road"] = std::move(row);
}

void bare_tesseract(benchmark::State& state, bool alone, const char* name) {
  Result<platform::DesktopPicture> picture = world().grab();
  if (!picture) {
    state.SkipWithError(picture.error().what().c_str());
    return;
  }
  tesseract::TessBaseAPI api;
  if (api.Init(nullptr, "eng") != 0) {
    state.SkipWithError("tesseract eng unavailable");
    return;
  }
  Figures row;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    const double cpu_begun = cpu_ms();
    bool recognised = false;
    on_idle_thread(alone, [&] {
      api.SetImage(picture->rgba.data(), static_cast<int>(picture->width), static_cast<int>(picture->height), 4,
                   static_cast<int>(picture->width) * 4);
      std::unique_ptr<char[]> text(api.GetUTF8Text());
      recognised = text && text[0] != '\0';
    });
    row.wall_ms.push_back(millis_since(begun));
    row.cpu_ms.push_back(cpu_ms() - cpu_begun);
    if (!recognised) {
      state.SkipWithError("no text recognised");
      break;
    }
  }
  api.End();
  report(state, row);
  figures()[name] = std::move(row);
}

void BM_BareTesseract(benchmark::State& state) { bare_tesseract(state, false, "bare"); }
void BM_BareTesseractOneThread(benchmark::State& state) { bare_tesseract(state, true, "bare one thread"); }

// The road's p50 and p99, wall and CPU, over a bare pass's.
void print_ratios(const char* peer) {
  const auto road = figures().find("road");
  const auto bare = figures().find(peer);
  if (road == figures().end() || bare == figures().end()) return;
  const bench::Percentiles rw = bench::percentiles(road->second.wall_ms), bw = bench::percentiles(bare->second.wall_ms);
  const bench::Percentiles rc = bench::percentiles(road->second.cpu_ms), bc = bench::percentiles(bare->second.cpu_ms);
  std::printf("frame through grab, OCR, redaction, sealing and insert over %s: wall p50 %.2fx p99 %.2fx, "
              "cpu p50 %.2fx p99 %.2fx\n",
              peer, rw.p50 / bw.p50, rw.p99 / bw.p99, rc.p50 / bc.p50, rc.p99 / bc.p99);
}

}  // namespace

BENCHMARK(BM_FrameThroughCapture)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_BareTesseract)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_BareTesseractOneThread)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);

int main(int argc, char** argv) {
  // The sealing key and every file the rows write stay under the bench's own folder.
  const fs::path home = bench_folder() / "home";
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs an X display (DISPLAY), e.g. Xvfb :99 -screen 0 1920x1080x24 with a window of text\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_ratios("bare");
  print_ratios("bare one thread");
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
  return 0;
}
