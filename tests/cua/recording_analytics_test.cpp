// The outcome event of an in-app recording: which event, its duration measured to the stop, and once only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cua/recording_draft/recording_analytics.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::cua {
namespace {

struct TrackerRig {
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::shared_ptr<RecordingOutcomeTracker> tracker = RecordingOutcomeTracker::begin(RecordingOutcomeServices{
      .capture = [this](std::string name, const nlohmann::json& properties) {
        events.emplace_back(std::move(name), properties);
      },
      .clock = clock,
  });
  void advance(int ms) { clock->advance(std::chrono::milliseconds(ms)); }
};

TEST(RecordingOutcome, SavedReportsSynthesisAndTheTimeToTheStop) {
  TrackerRig rig;
  rig.advance(1500);
  rig.tracker->mark_stopped(false);
  rig.advance(60'000);  // reviewing takes a minute; it does not count
  rig.tracker->observe_progress_line("Synthesizing workflow…");
  rig.tracker->finish(true);
  rig.tracker->finish(false);
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].first, "workflow_recording_saved");
  EXPECT_EQ(rig.events[0].second, (nlohmann::json{{"duration_ms", 1500}, {"synthesis_used", true}}));
}

TEST(RecordingOutcome, CancelNamesWhereTheStopCameFrom) {
  struct Case {
    std::optional<bool> stopped_externally;  // none: the stop path never ran
    const char* source;
  };
  for (const Case c : {Case{std::nullopt, "external"}, Case{true, "external"}, Case{false, "button"}}) {
    TrackerRig rig;
    rig.advance(250);
    if (c.stopped_externally) rig.tracker->mark_stopped(*c.stopped_externally);
    rig.advance(10);
    rig.tracker->finish(false);
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0].first, "workflow_recording_cancelled");
    EXPECT_EQ(rig.events[0].second["cancel_source"], c.source);
    EXPECT_EQ(rig.events[0].second["duration_ms"], c.stopped_externally ? 250 : 260);
  }
}

TEST(RecordingOutcome, ProgressTextsOnlyCountByTheirStart) {
  TrackerRig rig;
  rig.tracker->observe_progress_line("Synthesiz");  // shorter than the word
  rig.tracker->observe_progress_line("Recorded: Press 7");
  rig.advance(40);
  rig.tracker->observe_progress_line("Recording stopped");
  rig.advance(40);
  rig.tracker->mark_stopped(false);  // the end is already marked
  rig.tracker->finish(true);
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].second, (nlohmann::json{{"duration_ms", 40}, {"synthesis_used", false}}));
}

}  // namespace
}  // namespace tavrin::cua
