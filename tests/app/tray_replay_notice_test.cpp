// The notification that ends a replay started from the tray: what the run did decides the text, and a
// run that did only part of its work is never announced as finished.
#include <gtest/gtest.h>

#include "app/workflow_replays.hpp"

namespace tavrin::app {
namespace {

cua::ReplayRunResultText ended(std::string status) {
  return cua::WorkflowReplayOutcome{.summary = "s", .status = std::move(status), .run_mode = "exact"};
}

TEST(TrayReplayNotice, SaysWhatTheRunDid) {
  constexpr std::string_view attention = "A workflow replay needs attention. Open Tavrin for details.";
  struct Case {
    cua::ReplayRunResultText result;
    bool stop_requested;
    std::string_view notice;
  };
  const Case cases[] = {
      {ended("success"), false, "Workflow replay finished."},
      {ended("partial"), false, attention},
      {ended("unknown"), false, attention},
      {ended("cancelled"), false, "Workflow replay stopped."},
      {ended("success"), true, "Workflow replay stopped."},
      {ended("partial"), true, "Workflow replay stopped."},
      {cua::ReplayRunResultText(std::string("This automation already has a run in progress.")), true,
       "Workflow replay failed."},
  };
  for (const Case& c : cases) {
    const auto* outcome = std::get_if<cua::WorkflowReplayOutcome>(&c.result);
    EXPECT_EQ(tray_replay_end_notice(c.result, c.stop_requested), c.notice)
        << (outcome ? outcome->status : "error") << " stop " << c.stop_requested;
  }
}

}  // namespace
}  // namespace tavrin::app
