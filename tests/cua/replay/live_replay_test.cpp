// A structured replay on a real desktop of its own (Xvfb, the accessibility bus, openbox) with the real
// mousepad and gnome-calculator: the steps find their elements over AT-SPI, type and click, and an
// assistive technology reads the results back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "core/runtime.hpp"
#include "cua/computer/live_desktop.hpp"
#include "cua/replay/run/replay_driver.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"

namespace tavrin::cua::replay {
namespace {

using namespace std::chrono_literals;

ReplayStep switch_to(std::string app) {
  ReplayStep s;
  s.action_type = "app_switch";
  s.app = app;
  s.hint = "Switch to " + app;
  return s;
}

ReplayStep press(std::string label) {
  // The calculator names each key by its label twice over ("7 7").
  ReplayStep s;
  s.action_type = "click";
  s.app = "gnome-calculator";
  s.selector = ElementSelector{.role = "Button", .label = label};
  s.hint = "Click " + label;
  return s;
}

TEST(LiveReplay, TypesANoteInMousepadAndSumsInTheCalculator) {
  if (auto why = computer::testing::LiveDesktop::missing()) TAVRIN_PEER_MISSING(*why);
  computer::testing::LiveDesktop desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  ASSERT_TRUE(desktop.start_app("mousepad"));
  ASSERT_TRUE(desktop.wait_for_window("mousepad"));
  ASSERT_TRUE(desktop.start_app("gnome-calculator"));
  ASSERT_TRUE(desktop.wait_for_window("gnome-calculator"));

  ReplayStep note;
  note.action_type = "type";
  note.app = "mousepad";
  note.selector = ElementSelector{.role = "WebArea"};
  note.typed_text = "Grüße 42";
  note.hint = "Type the note";
  ReplayWorkflow workflow;
  workflow.name = "sum-note";
  workflow.steps = {switch_to("mousepad"), note, switch_to("gnome-calculator"), press("7 7"), press("+ +"), press("5 5"),
                    press("= =")};

  std::atomic<bool> stop{false};
  ReplayServices services;
  services.desktop = &desktop.context;
  services.stop_flag = &stop;
  services.timings.settle_poll = 100ms;
  std::vector<std::string> lines;
  ReplayRunResult result = run_current_thread(
      replay_run(workflow, services, [&](std::string line) { lines.push_back(std::move(line)); }, nullptr));
  ASSERT_TRUE(result) << result.error().message;
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  EXPECT_EQ(lines.front(), "Step 1/7 ⚙️ switch to mousepad") << all;
  EXPECT_EQ(lines.back(), "Replay complete — 7/7 steps replayed, 0 skipped, 0 model call(s).") << all;
  EXPECT_EQ(result->summary, "Replayed workflow 'sum-note'.");

  std::string typed;
  EXPECT_TRUE(test::eventually([&] { return (typed = desktop.pyatspi_text("mousepad")) == "Grüße 42"; })) << typed;
  std::string shown;
  EXPECT_TRUE(test::eventually([&] {
    return (shown = desktop.pyatspi_text("gnome-calculator")).find("12") != std::string::npos;
  })) << shown;
}

}  // namespace
}  // namespace tavrin::cua::replay
