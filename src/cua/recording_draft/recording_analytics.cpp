#include "cua/recording_draft/recording_analytics.hpp"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"

namespace tavrin::cua {

std::shared_ptr<RecordingOutcomeTracker> RecordingOutcomeTracker::begin(const platform::framework::AppHandle& app) {
  RecordingOutcomeServices services;
  services.capture = [app](std::string name, const nlohmann::json& properties) {
    // Dropped when the application has no analytics state; consent decides the rest.
    (void)analytics::capture_event_via_app(app, name, properties);
  };
  return begin(std::move(services));
}

std::shared_ptr<RecordingOutcomeTracker> RecordingOutcomeTracker::begin(RecordingOutcomeServices services) {
  return std::make_shared<RecordingOutcomeTracker>(std::move(services));
}

RecordingOutcomeTracker::RecordingOutcomeTracker(RecordingOutcomeServices services)
    : services_(std::move(services)), started_at_(services_.clock->monotonic_now()) {}

void RecordingOutcomeTracker::observe_progress_line(std::string_view text) {
  const bool synthesis = text.starts_with("Synthesizing");
  if (!synthesis && !text.starts_with("Recording stopped")) return;
  const auto at = services_.clock->monotonic_now();
  std::lock_guard lock(mutex_);
  if (finished_) return;
  if (synthesis) synthesis_used_ = true;
  if (!ended_at_) ended_at_ = at;
}

void RecordingOutcomeTracker::mark_stopped(bool externally) {
  const auto at = services_.clock->monotonic_now();
  std::lock_guard lock(mutex_);
  if (finished_ || ended_at_) return;
  ended_at_ = at;
  stopped_externally_ = externally;
}

void RecordingOutcomeTracker::finish(bool saved) {
  const auto at = services_.clock->monotonic_now();
  nlohmann::json properties = nlohmann::json::object();
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    const auto end = ended_at_.value_or(at);
    std::uint64_t duration_ms = 0;
    if (end > started_at_) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - started_at_).count();
      duration_ms = static_cast<std::uint64_t>(ms);
    }
    properties["duration_ms"] = duration_ms;
    if (saved) {
      properties["synthesis_used"] = synthesis_used_;
    } else {
      properties["cancel_source"] = stopped_externally_ ? "external" : "button";
    }
  }
  // Outside the lock: the capture may take the analytics state's own lock.
  if (services_.capture) {
    services_.capture(saved ? "workflow_recording_saved" : "workflow_recording_cancelled", properties);
  }
}

}  // namespace tavrin::cua
