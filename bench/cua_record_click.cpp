// The recorder's click on mousepad's toolbar, on a desktop of the bench's own (Xvfb, openbox, the
// accessibility bus): from the click's input (an XTest press and release, seen by the X RECORD tap) to
// the recorded action in the list, beside a pyatspi hit test of the same point in the same run. Compare
// the "ours_x_pyatspi" ratio between runs, not the absolute figures. Needs scripts/setup's desktop packages.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "percentiles.hpp"
#include "core/runtime.hpp"
#include "cua/computer/live_desktop.hpp"  // tests/: the desktop fixture
#include "cua/record/live_capture.hpp"
#include "support/eventually.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::cua::record;
using LiveDesktop = tavrin::cua::computer::testing::LiveDesktop;

constexpr int kRounds = 20;

std::size_t click_count(const SharedActions& actions) {
  std::lock_guard lock(actions->mutex);
  std::size_t clicks = 0;
  for (const cua::RecordedAction& action : actions->items) clicks += action.action_type == "click";
  return clicks;
}

// BENCH_VERBOSE=1 shows the recorder's lines.
void print_progress(std::string line) {
  const char* verbose = std::getenv("BENCH_VERBOSE");
  if (verbose && *verbose) std::fprintf(stderr, "%s\n", line.c_str());
}

int run() {
  if (auto why = LiveDesktop::missing()) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return 1;
  }
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  const std::string script = std::string(source ? source : ".") + "/bench/cua_record_hit_test.py";
  LiveDesktop desktop;
  if (!desktop.ready()) {
    std::fprintf(stderr, "%s\n", desktop.failure().c_str());
    return 1;
  }
  // mousepad hides its toolbar unless told otherwise.
  std::ofstream(desktop.root() / "config" / "glib-2.0" / "settings" / "keyfile", std::ios::app)
      << "\n[org/xfce/mousepad/preferences/window]\ntoolbar-visible=true\n";
  const std::optional<pid_t> pid = desktop.start_app("mousepad", {"--disable-server"});
  const auto window = pid ? desktop.wait_for_window_of(*pid) : std::nullopt;
  if (!window) {
    std::fprintf(stderr, "mousepad did not show a window\n");
    return 1;
  }
  desktop.context.desktop->activate_window(window->id);
  // The point comes from pyatspi, once the toolbar is on the bus.
  nlohmann::json theirs;
  test::eventually([&] {
    const test::ProgramRun hit = desktop.run("/usr/bin/python3", {script, std::to_string(*pid), "1"});
    theirs = nlohmann::json::parse(hit.out, nullptr, false);
    return hit.status == 0 && theirs.is_object();
  }, std::chrono::seconds(60));
  if (!theirs.is_object()) {
    std::fprintf(stderr, "pyatspi did not find a button on mousepad's toolbar\n");
    return 1;
  }
  const int x = theirs["x"].get<int>();
  const int y = theirs["y"].get<int>();

  Runtime runtime;
  runtime.start(2);
  RecorderShared shared{.actions = std::make_shared<ActionList>(),
                        .stop_requested = new_flag(),
                        .shutdown = new_flag(),
                        .processing_done = std::make_shared<std::atomic<bool>>(false),
                        .progress = std::make_shared<std::function<void(std::string)>>(print_progress)};
  CaptureRun capture = live_capture({.display = desktop.display(), .accessibility_buses = std::nullopt, .tap_poll = std::chrono::milliseconds(20), .processing = {}})(shared);
  std::thread tap(capture.tap);
  struct Stop {
    RecorderShared& shared;
    std::thread& tap;
    ~Stop() {
      shared.shutdown->store(true);
      if (tap.joinable()) tap.join();
    }
  } stop{shared, tap};
  spawn(runtime.executor(), capture.processor(), "bench processor");

  if (auto moved = desktop.context.desktop->set_cursor_position({x, y}); !moved) {
    std::fprintf(stderr, "the pointer did not move: %s\n", moved.error().what().c_str());
    return 1;
  }
  std::vector<double> ours;
  std::string last_label;
  for (int round = 0; round <= kRounds; ++round) {
    desktop.context.desktop->activate_window(window->id);
    const std::size_t before = click_count(shared.actions);
    const platform::InputEvent click[] = {platform::InputEvent::press(1, true), platform::InputEvent::press(1, false)};
    const auto start = std::chrono::steady_clock::now();
    desktop.context.desktop->send_input(click);
    bool recorded = test::eventually([&] { return click_count(shared.actions) > before; },
                                     round == 0 ? std::chrono::seconds(1) : std::chrono::seconds(30));
    // The tap's recording context may not be listening yet at the first click.
    for (int retry = 0; round == 0 && !recorded && retry < 30; ++retry) {
      desktop.context.desktop->send_input(click);
      recorded = test::eventually([&] { return click_count(shared.actions) > before; }, std::chrono::seconds(1));
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!recorded) {
      std::fprintf(stderr, "the click on (%d, %d) was not recorded\n", x, y);
      return 1;
    }
    // The first round also warms the bus connections.
    if (round > 0) ours.push_back(ms);
    std::lock_guard lock(shared.actions->mutex);
    last_label = shared.actions->items.back().element_label.value_or("");
  }
  shared.shutdown->store(true);
  tap.join();
  // The tap's end closes the queue, and the processor finishes what it holds.
  test::eventually([&] { return shared.processing_done->load(); }, std::chrono::seconds(30));
  runtime.stop();

  const test::ProgramRun hit = desktop.run("/usr/bin/python3", {script, std::to_string(*pid), std::to_string(kRounds)});
  theirs = nlohmann::json::parse(hit.out, nullptr, false);
  if (hit.status != 0 || !theirs.is_object()) {
    std::fprintf(stderr, "%s%s", hit.err.c_str(), hit.out.c_str());
    return 1;
  }
  const auto mine = tavrin::bench::percentiles(ours);
  const auto pyatspi = tavrin::bench::percentiles(theirs["ms"].get<std::vector<double>>());
  std::printf("ours_click_to_action   p50 %8.2f ms  p99 %8.2f ms  (\"%s\")\n"
              "pyatspi_hit_test       p50 %8.2f ms  p99 %8.2f ms  (\"%s\")\n"
              "ours_x_pyatspi p50 %.2f p99 %.2f\n",
              mine.p50, mine.p99, last_label.c_str(), pyatspi.p50, pyatspi.p99,
              theirs["hit"].get<std::string>().c_str(), mine.p50 / pyatspi.p50, mine.p99 / pyatspi.p99);
  return 0;
}

}  // namespace

int main() { return run(); }
