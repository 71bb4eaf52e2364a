// One screen frame through the capture's whole road — grab of the primary monitor, de-duplication, JPEG
// encoding and text recognition, redaction, sealing and the frames row through the timeline write queue —
// beside a bare Tesseract pass over the same screen's pixels, in one run. Needs an X display (Xvfb at
// 1920x1080 with a window of text). The bare pass runs at idle priority, as the capture's grab and
// recognition do, so that other load on the machine weighs on both alike. Each row reports p50 and p99
// in milliseconds; the closing line gives the road's time over the bare pass.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <tesseract/baseapi.h>

#include "bench_folder.hpp"
#include "capture/persist.hpp"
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
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

struct World {
  Runtime runtime;
  std::optional<database::DatabaseHandle> timeline;
  memory::TimelineWriteQueue queue;
  capture::ScreenGrab grab = capture::x11_screen_grab();
  capture::ForegroundApp foreground;
  std::int64_t clock_ms = 1'767'225'600'000;  // 2026-01-01, one millisecond on per frame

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

World& world() {
  static World w;
  return w;
}

void report(benchmark::State& state, std::vector<double> millis) {
  const bench::Percentiles p = bench::percentiles(std::move(millis));
  state.counters["p50_ms"] = p.p50;
  state.counters["p99_ms"] = p.p99;
}

double millis_since(std::chrono::steady_clock::time_point begun) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
}

void BM_FrameThroughCapture(benchmark::State& state) {
  World& w = world();
  const capture::PersistServices persist{
      .write_queue = w.queue,
      .timeline_data_dir = []() -> Result<fs::path> { return bench_folder() / "timeline" / "data"; },
      .foreground = &w.foreground,
      .now_ms = [&w] { return ++w.clock_ms; },
  };
  const capture::RedactionKinds kinds = capture::redaction_kinds();
  capture::OcrWarnings warnings;
  const capture::TextRecognizer recognize = [&warnings](std::string_view bytes) {
    return capture::recognize_text(warnings, bytes);
  };
  std::vector<double> millis;
  for (auto _ : state) {
    // Fresh recency windows: an unchanged screen would otherwise be dropped before its JPEG and text.
    capture::FrameCaches caches;
    const capture::FrameServices frames{.grab = w.grab, .recognize = recognize, .caches = &caches};
    const auto begun = std::chrono::steady_clock::now();
    capture::CapturedFrame frame = capture::grab_screen_frame(frames, "xterm");
    if (!frame.image || frame.lines.empty()) {
      state.SkipWithError("no picture or no text: is the X display showing a window of text?");
      break;
    }
    std::vector<capture::AccessibilityNode> nodes;
    capture::redact_captured_frame(frame, nodes, kinds);
    Status stored = run_current_thread(capture::persist_captured_frame(persist, capture::AppSwitch{"xterm"}, frame, nodes));
    millis.push_back(millis_since(begun));
    if (!stored) {
      state.SkipWithError(stored.error().what().c_str());
      break;
    }
  }
  report(state, std::move(millis));
}

void BM_BareTesseract(benchmark::State& state) {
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
  std::vector<double> millis;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    api.SetImage(picture->rgba.data(), static_cast<int>(picture->width), static_cast<int>(picture->height), 4,
                 static_cast<int>(picture->width) * 4);
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    millis.push_back(millis_since(begun));
    if (!text || text[0] == '\0') {
      state.SkipWithError("no text recognised");
      break;
    }
  }
  api.End();
  report(state, std::move(millis));
}

}  // namespace

BENCHMARK(BM_FrameThroughCapture)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_BareTesseract)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);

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
  tavrin::bench::RatioReporter reporter("BM_FrameThroughCapture", "BM_BareTesseract", [](double ratio) {
    std::printf("frame through grab, OCR, redaction, sealing and insert: %.2f x_bare_tesseract\n", ratio);
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
  return 0;
}
