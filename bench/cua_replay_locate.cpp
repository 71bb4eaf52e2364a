// Locating gnome-calculator's "=" button by its recorded selector (the replay's scoring walk over the
// whole window, through locate_step_element) beside a pyatspi search finding the same button, on a
// desktop of the bench's own (Xvfb, openbox, the accessibility bus), in the same run. Prints p50 and p99
// of each and, last, the ratio of the p50s; compare the ratio between runs, not the absolute figures.
// Needs scripts/setup's desktop packages.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cua/computer/live_desktop.hpp"  // tests/: the desktop fixture
#include "cua/replay/desktop/target_matching.hpp"
#include "percentiles.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::cua;
using LiveDesktop = tavrin::cua::computer::testing::LiveDesktop;

constexpr int kRounds = 40;
constexpr const char* kButton = "= =";  // the calculator names a button by its text and its tooltip

int run() {
  if (auto why = LiveDesktop::missing()) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return 1;
  }
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  const std::string script = std::string(source ? source : ".") + "/bench/cua_replay_locate_find.py";
  LiveDesktop desktop;
  if (!desktop.ready()) {
    std::fprintf(stderr, "%s\n", desktop.failure().c_str());
    return 1;
  }
  const std::optional<pid_t> pid = desktop.start_app("gnome-calculator");
  if (!pid || !desktop.wait_for_window_of(*pid)) {
    std::fprintf(stderr, "gnome-calculator did not show a window\n");
    return 1;
  }
  const ElementSelector selector{.role = "Button", .label = kButton};
  // Both searches start once the calculator has laid its buttons out.
  if (!test::eventually([&] { return replay::locate_step_element(desktop.context, "gnome-calculator", selector, false).has_value(); },
                        std::chrono::seconds(60))) {
    std::fprintf(stderr, "the calculator's = button was not found by its selector\n");
    return 1;
  }
  std::vector<double> ours;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const bool found = replay::locate_step_element(desktop.context, "gnome-calculator", selector, false).has_value();
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!found) {
      std::fprintf(stderr, "the = button was lost in round %d\n", i);
      return 1;
    }
  }
  const test::ProgramRun walked = desktop.run("/usr/bin/python3", {script, std::to_string(*pid), std::to_string(kRounds), kButton});
  const nlohmann::json theirs = nlohmann::json::parse(walked.out, nullptr, false);
  if (walked.status != 0 || !theirs.is_object() || !theirs.value("found", false)) {
    std::fprintf(stderr, "pyatspi did not find the button: %s%s", walked.err.c_str(), walked.out.c_str());
    return 1;
  }
  const bench::Percentiles mine = bench::percentiles(ours);
  const bench::Percentiles python = bench::percentiles(theirs["ms"].get<std::vector<double>>());
  std::printf("ours_calculator_equals_by_selector     p50 %8.2f ms  p99 %8.2f ms\n"
              "pyatspi_calculator_equals_search       p50 %8.2f ms  p99 %8.2f ms\n"
              "ours_x_pyatspi %.2f\n",
              mine.p50, mine.p99, python.p50, python.p99, mine.p50 / python.p50);
  return 0;
}

}  // namespace

int main() { return run(); }
