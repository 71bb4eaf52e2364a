// The notification that ends a replay started from the tray: an error fails it, a stop request stops it,
// and any other outcome finished it, whatever its status says.
#include <gtest/gtest.h>

#include "app/workflow_replays.hpp"

namespace tavrin::app {
namespace {

cua::ReplayRunResultText ended(std::string status) {
  return cua::WorkflowReplayOutcome{.summary = "s", .status = std::move(status), .run_mode = "exact"};
}

TEST(TrayReplayNotice, SaysWhatTheRunDid) {
  struct Case {
    cua::ReplayRunResultText result;
    bool stop_requested;
    std::string_view notice;
  };
  const Case cases[] = {
      {ended("success"), false, "Workflow replay finished."},
      {ended("partial"), false, "Workflow replay finished."},
      {ended("unknown"), false, "Workflow replay finished."},
      {ended("cancelled"), false, "Workflow replay finished."},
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
