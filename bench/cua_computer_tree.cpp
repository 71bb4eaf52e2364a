// The accessibility tree of mousepad's window on a desktop of the bench's own (Xvfb, openbox, the
// accessibility bus): our walk, as an observation renders it, beside a pyatspi walk of the same window
// in the same run. Compare the "ours_x_pyatspi" ratio between runs, not the absolute figures. Needs
// scripts/setup's desktop packages.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "cua/computer/live.hpp"
#include "cua/computer/live_desktop.hpp"  // tests/: the desktop fixture

namespace {

using namespace tavrin;
using namespace tavrin::cua;
using namespace tavrin::cua::computer;
using LiveDesktop = tavrin::cua::computer::testing::LiveDesktop;

constexpr int kRounds = 20;

int run() {
  if (auto why = LiveDesktop::missing()) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return 1;
  }
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  const std::string script = std::string(source ? source : ".") + "/bench/cua_computer_tree_walk.py";
  LiveDesktop desktop;
  if (!desktop.ready()) {
    std::fprintf(stderr, "%s\n", desktop.failure().c_str());
    return 1;
  }
  const std::optional<pid_t> pid = desktop.start_app("mousepad", {"--disable-server"});
  const std::optional<ComputerWindow> window = pid ? desktop.wait_for_window_of(*pid) : std::nullopt;
  if (!window) {
    std::fprintf(stderr, "mousepad did not show a window\n");
    return 1;
  }
  // Both walks start once the application's tree is on the bus.
  nlohmann::json theirs;
  test::eventually([&] {
    const test::ProgramRun walked = desktop.run("/usr/bin/python3", {script, std::to_string(*pid), "1"});
    theirs = nlohmann::json::parse(walked.out, nullptr, false);
    return walked.status == 0 && theirs.is_object();
  }, std::chrono::seconds(60));
  if (!theirs.is_object()) {
    std::fprintf(stderr, "pyatspi did not find mousepad's window\n");
    return 1;
  }

  const std::optional<ElementRef> root = element_from_window(desktop.context, window->id);
  if (!root) {
    std::fprintf(stderr, "mousepad's window has no accessible element\n");
    return 1;
  }
  std::size_t elements = 0;
  const auto ours_once = [&] {
    std::vector<ElementRef> list;
    WalkLimits limits;
    (void)render_element_subtree(desktop.context, *root, list, limits, kUnlimitedBudget);
    elements = list.size();
  };
  ours_once();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) ours_once();
  const double ours = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRounds;

  const test::ProgramRun walked = desktop.run("/usr/bin/python3", {script, std::to_string(*pid), std::to_string(kRounds)});
  theirs = nlohmann::json::parse(walked.out, nullptr, false);
  if (walked.status != 0 || !theirs.is_object()) {
    std::fprintf(stderr, "%s%s", walked.err.c_str(), walked.out.c_str());
    return 1;
  }
  const double pyatspi = theirs["ms_per_walk"].get<double>();
  std::printf("ours_mousepad_tree     %10.2f ms (%zu elements)\npyatspi_mousepad_tree  %10.2f ms (%d elements)\n"
              "ours_x_pyatspi %.2f\n",
              ours, elements, pyatspi, theirs["elements"].get<int>(), ours / pyatspi);
  return 0;
}

}  // namespace

int main() { return run(); }
