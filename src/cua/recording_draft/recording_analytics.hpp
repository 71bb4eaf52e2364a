// The one product-analytics event an in-app recording ends in: "workflow_recording_saved" with how long
// it lasted and whether synthesis was used, or "workflow_recording_cancelled" with how long it lasted and
// where the cancel came from. The tracker is created when the recording starts, told when it stops, fed
// the save path's progress texts and finished when the draft is saved or discarded.
//
//   auto tracker = RecordingOutcomeTracker::begin(app);
//   tracker->mark_stopped(/*externally=*/false);
//   tracker->finish(/*saved=*/true);   // {"duration_ms":…, "synthesis_used":false}
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::cua {

struct RecordingOutcomeServices {
  // Captures one event (name, properties object); the application's analytics decides delivery.
  std::function<void(std::string name, const nlohmann::json& properties)> capture{};
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};

class RecordingOutcomeTracker {
 public:
  // A tracker started now whose events go through the application's analytics state (dropped when the
  // application has none).
  static std::shared_ptr<RecordingOutcomeTracker> begin(const platform::framework::AppHandle& app);
  static std::shared_ptr<RecordingOutcomeTracker> begin(RecordingOutcomeServices services);

  explicit RecordingOutcomeTracker(RecordingOutcomeServices services);

  // A text beginning "Synthesizing" marks synthesis used; it and one beginning "Recording stopped" mark
  // the end of the recording when none is marked yet. Nothing changes once finished.
  void observe_progress_line(std::string_view text);
  // The stop path: the end of the recording and whether the stop came from outside the in-app button;
  // only while unfinished and no end is marked.
  void mark_stopped(bool externally);
  // Sends the outcome event, at most once per tracker.
  void finish(bool saved);

 private:
  // Constant after construction.
  const RecordingOutcomeServices services_;
  const std::chrono::steady_clock::time_point started_at_;

  std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<std::chrono::steady_clock::time_point> ended_at_;
  bool synthesis_used_ = false;
  bool stopped_externally_ = true;
  bool finished_ = false;
};

}  // namespace tavrin::cua
