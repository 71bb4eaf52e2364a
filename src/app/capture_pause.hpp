// The Time machine's pause: one record (paused, since when, until when), kept per account in
// <profile>/data/timeline-pause.json so that a pause survives a restart, mirrored into the audio status
// the interface shows, and ended by a watcher when a timed pause runs out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "capture/audio_status.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

// Times are Unix nanoseconds, UTC. Not paused: both times none; paused: `paused_since` set.
struct CapturePauseState {
  std::optional<std::int64_t> paused_since;
  std::optional<std::int64_t> pause_until;
  bool paused = false;

  friend bool operator==(const CapturePauseState&, const CapturePauseState&) = default;
};

// <profile>/data/timeline-pause.json of the signed-in account; none without one.
std::optional<std::filesystem::path> capture_pause_state_path();

// One held CapturePauseState, kept with the application: the program registers one at start-up, and a
// host that plays several applications in one process (a test) registers one with each.
class CapturePauseCell {
 public:
  // `clock` dates a pause and tells when one has run out.
  explicit CapturePauseCell(std::shared_ptr<const Clock> clock = shared_real_clock()) : clock_(std::move(clock)) {}
  CapturePauseCell(const CapturePauseCell&) = delete;
  CapturePauseCell& operator=(const CapturePauseCell&) = delete;

  CapturePauseState state() const;
  // Restores the record from the file; a missing, unreadable or malformed file leaves it as it was.
  CapturePauseState load();
  // Changes the record (a pause while paused keeps its start) and, with `persist`, writes the file;
  // write failures are logged.
  CapturePauseState set(bool paused, std::optional<std::int64_t> pause_until, bool persist);
  // Puts a record taken earlier back whole, in memory only: the way back when an operation that paused
  // capture for itself cannot go ahead.
  void restore(const CapturePauseState& previous);
  const Clock& clock() const noexcept { return *clock_; }

 private:
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  CapturePauseState state_;  // guarded by mutex_
};

// The cell `app` keeps.
std::shared_ptr<CapturePauseCell> capture_pause_of(const platform::framework::AppHandle& app);

// The state, load, set and restore of capture_pause_of(app); the load also mirrors what it restored into the
// audio status of the capture state `app` keeps, and publishes it.
CapturePauseState capture_pause_state(const platform::framework::AppHandle& app);
CapturePauseState load_capture_pause_state(const platform::framework::AppHandle& app);
CapturePauseState set_capture_pause(const platform::framework::AppHandle& app, bool paused,
                                    std::optional<std::int64_t> pause_until, bool persist);
void restore_capture_pause(const platform::framework::AppHandle& app, const CapturePauseState& previous);
// A user's pause or resume: persisted, mirrored into the audio status of the capture state `app` keeps
// and published to `app`.
capture::AudioCaptureStatus apply_capture_pause(const platform::framework::AppHandle& app, bool paused,
                                                std::optional<std::int64_t> pause_until);

// Ends the pause through resume_capture once `end` has come; wakes at least once a minute.
Task<void> watch_pause_expiry(platform::framework::AppHandle app, std::int64_t end);

// The end of a pause the user gave as RFC 3339 text; none when the text is not RFC 3339. A leap second
// ("23:59:60") ends where the next minute begins; an end past what a pause time holds (2262) is kept as
// the latest whole second it holds, one before 1678 as a past end, so that a timed pause never becomes
// one without end.
std::optional<std::int64_t> parse_pause_end(std::string_view text);

// The file's JSON text for `state`.
std::string serialize_capture_pause(const CapturePauseState& state);
// RFC 3339 in UTC with as many fraction digits as the time needs (none, 3, 6 or 9).
std::string format_pause_time(std::int64_t epoch_ns, bool z_suffix = true);

}  // namespace tavrin::app
