// computer.observe of mousepad's window on a desktop of the bench's own (Xvfb, openbox, the accessibility
// bus), the window already in front: the whole observation (screenshot and tree), the tree alone, the
// tree's walk without the observation's limits, and a pyatspi walk of the same window in the same run. Compare the ratios between runs, not the absolute
// figures. Needs scripts/setup's desktop packages.
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "percentiles.hpp"
#include "core/runtime.hpp"
#include "cua/computer/computer_tools.hpp"
#include "cua/computer/live_desktop.hpp"  // tests/: the desktop fixture
#include "cua/cua_fixture.hpp"            // tests/: a signed-in profile for the captures folder
#include "cua/session_state.hpp"
#include "support/eventually.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::cua;
using namespace tavrin::cua::computer;
using LiveDesktop = tavrin::cua::computer::testing::LiveDesktop;

constexpr int kRounds = 30;

int run_on_desktop() {
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  const std::string script = std::string(source ? source : ".") + "/bench/cua_observe_walk.py";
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
  desktop.context.desktop->activate_window(window->id);
  // Both sides start once the application's tree is on the bus.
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

  const std::string session = "bench-observe";
  std::size_t lines = 0;
  const auto observe = [&](bool screenshot) -> std::optional<double> {
    const auto start = std::chrono::steady_clock::now();
    ToolAnswer answer = run_current_thread(computer_tool_dispatch(
        desktop.context, session, "computer.observe", {{"window_id", window->id}, {"include_screenshot", screenshot}}));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!answer) {
      std::fprintf(stderr, "observe failed: %s\n", answer.error().what().c_str());
      return std::nullopt;
    }
    const nlohmann::json& result = *answer;
    const std::string tree = result.value("/accessibility/tree"_json_pointer, std::string());
    lines = tree.empty() ? 0 : std::size_t(std::count(tree.begin(), tree.end(), '\n')) + 1;
    return ms;
  };
  const std::optional<ElementRef> root = element_from_window(desktop.context, window->id);
  if (!root) {
    std::fprintf(stderr, "mousepad's window has no accessible element\n");
    return 1;
  }
  std::size_t walked_elements = 0;
  const auto walk = [&] {
    const auto start = std::chrono::steady_clock::now();
    std::vector<ElementRef> list;
    WalkLimits limits;
    (void)render_element_subtree(desktop.context, *root, list, limits, kUnlimitedBudget);
    walked_elements = list.size();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> whole, tree_only, walks;
  // The first of each warms the bus connections and the captures folder.
  for (bool screenshot : {true, false}) {
    if (!observe(screenshot)) return 1;
  }
  (void)walk();
  for (int round = 0; round < kRounds; ++round) {
    auto a = observe(true);
    auto b = observe(false);
    if (!a || !b) return 1;
    whole.push_back(*a);
    tree_only.push_back(*b);
    walks.push_back(walk());
  }
  // An observation right after a click shows what the click did: mousepad's File menu, opened by
  // clicking its entry in the tree and closed again with Escape.
  int shown = 0;
  constexpr int kClicks = 5;
  for (int round = 0; round < kClicks; ++round) {
    ToolAnswer seen = run_current_thread(computer_tool_dispatch(desktop.context, session, "computer.observe",
                                                                {{"window_id", window->id}}));
    if (!seen) return 1;
    const std::string tree = seen->value("/accessibility/tree"_json_pointer, std::string());
    std::smatch file;
    if (!std::regex_search(tree, file, std::regex(R"(\[(\d+)\] MenuItem "File")"))) {
      std::fprintf(stderr, "mousepad's File menu is not in the tree:\n%s\n", tree.c_str());
      return 1;
    }
    const std::string before = seen->value("/screenshot/id"_json_pointer, std::string());
    ToolAnswer clicked = run_current_thread(computer_tool_dispatch(
        desktop.context, session, "computer.click", {{"window_id", window->id}, {"element_index", std::stoi(file[1])}}));
    if (!clicked) {
      std::fprintf(stderr, "the click failed: %s\n", clicked.error().what().c_str());
      return 1;
    }
    ToolAnswer after = run_current_thread(computer_tool_dispatch(desktop.context, session, "computer.observe",
                                                                 {{"window_id", window->id}}));
    if (!after) return 1;
    shown += after->value("/screenshot/id"_json_pointer, std::string()) != before;
    (void)run_current_thread(computer_tool_dispatch(desktop.context, session, "computer.key",
                                                    {{"window_id", window->id}, {"key", "Escape"}}));
  }
  desktop.context.session.observations->forget(session);

  const test::ProgramRun walked = desktop.run("/usr/bin/python3", {script, std::to_string(*pid), std::to_string(kRounds)});
  theirs = nlohmann::json::parse(walked.out, nullptr, false);
  if (walked.status != 0 || !theirs.is_object()) {
    std::fprintf(stderr, "%s%s", walked.err.c_str(), walked.out.c_str());
    return 1;
  }
  const auto ours = bench::percentiles(whole);
  const auto tree = bench::percentiles(tree_only);
  const auto unlimited = bench::percentiles(walks);
  const auto pyatspi = bench::percentiles(theirs["ms"].get<std::vector<double>>());
  std::printf("ours_observe_tree_and_screenshot  p50 %8.2f ms  p99 %8.2f ms\n"
              "ours_observe_tree                 p50 %8.2f ms  p99 %8.2f ms  (%zu lines)\n"
              "ours_tree_walk                    p50 %8.2f ms  p99 %8.2f ms  (%zu elements)\n"
              "pyatspi_walk                      p50 %8.2f ms  p99 %8.2f ms  (%d elements)\n"
              "observations_after_a_click_showing_it %d/%d\n"
              "tree_x_pyatspi p50 %.2f p99 %.2f\n"
              "walk_x_pyatspi p50 %.2f p99 %.2f\n"
              "observe_x_pyatspi p50 %.2f p99 %.2f\n",
              ours.p50, ours.p99, tree.p50, tree.p99, lines, unlimited.p50, unlimited.p99, walked_elements, pyatspi.p50, pyatspi.p99, theirs["elements"].get<int>(),
              shown, kClicks, tree.p50 / pyatspi.p50, tree.p99 / pyatspi.p99, unlimited.p50 / pyatspi.p50,
              unlimited.p99 / pyatspi.p99, ours.p50 / pyatspi.p50,
              ours.p99 / pyatspi.p99);
  return 0;
}

// The profile's variables are set before the desktop starts any thread, and stay set when threads that
// read them (the clipboard's, GLib's) outlive the desktop.
int run() {
  if (auto why = LiveDesktop::missing()) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return 1;
  }
  cua::testing::SignedInProfile profile("bench-observe");
  const int status = run_on_desktop();
  if (!test::other_thread_names().empty()) profile.keep_environment();
  return status;
}

}  // namespace

int main() { return run(); }
