// The meeting session: the one task that turns the detector's answers into `meetings` rows (opened,
// continued, renamed, closed), publishes which meeting app is in progress (the audio is stored only while
// one is), and turns the new transcriptions of the tracked meeting's audio into transcript segments, UI
// events and live captions.
//
//   spawn(executor, run_meeting_session(std::move(services)));   // once, with the first capture start
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "capture/meeting_detect.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"
#include "database/database_thread.hpp"
#include "memory/infra/write_queue.hpp"

namespace tavrin::capture {

inline constexpr std::string_view kMeetingStatusEvent = "capture:meeting-status";
inline constexpr std::string_view kLiveTranscriptEvent = "capture:live-transcript";

struct MeetingInProgress {
  std::int64_t meeting_id = 0;
  std::optional<std::string> app_name{};
};

// What the session publishes for the audio and the status command: the meeting in progress, the app of a
// meeting closed for silence that is still detected, and the last status pair sent to the interface.
class MeetingPublication {
 public:
  void set_meeting_in_progress(MeetingInProgress meeting);
  void set_lingering_meeting_app(std::optional<std::string> app);
  std::optional<std::string> active_meeting_app() const;
  // The id of the meeting being recorded now: none once its row is closed (the app is cleared then).
  std::optional<std::int64_t> running_meeting_id() const;
  // The app in progress, else the lingering one.
  std::optional<std::string> current_meeting_app() const;
  // Stores the pair; true when it differs from the last one (then it is to be sent).
  bool publish_status(bool active, const std::optional<std::string>& app);

 private:
  mutable std::shared_mutex in_progress_mutex_;
  MeetingInProgress in_progress_;  // guarded by in_progress_mutex_
  mutable std::shared_mutex lingering_mutex_;
  std::optional<std::string> lingering_;  // guarded by lingering_mutex_
  std::mutex status_mutex_;
  // Guarded by status_mutex_.
  bool published_active_ = false;
  std::optional<std::string> published_app_;
};

// {"active", "app_name"} of the meeting in progress, as get_meeting_status answers.
nlohmann::ordered_json meeting_status_json(bool active, const std::optional<std::string>& app);

struct LingeringMeeting {
  std::string app_name;
  std::int64_t transcript_cursor = 0;
};
struct EndedMeeting {
  std::string app_name;
  MeetingIdentity identity;
  std::int64_t meeting_id = 0;
  std::chrono::steady_clock::time_point ended_at{};
};

enum class TransitionKind { unchanged, hold, start, end, end_idle, switch_to, rename };
struct MeetingTransition {
  TransitionKind kind = TransitionKind::unchanged;
  std::string app{};  // start, switch_to, rename
  friend bool operator==(const MeetingTransition&, const MeetingTransition&) = default;
};
MeetingTransition meeting_transition(const std::optional<std::string>& previous, bool idle,
                                     const std::optional<std::string>& next, bool via_browser, bool identity_changed,
                                     const std::optional<LingeringMeeting>& lingering, std::int64_t highest_now);
// The ended meeting's id when it is the same app with the same identity, ended less than `limit` ago.
std::optional<std::int64_t> reusable_ended_meeting(const std::optional<EndedMeeting>& ended, std::string_view app,
                                                   const std::optional<MeetingIdentity>& identity,
                                                   std::chrono::steady_clock::time_point now,
                                                   std::chrono::steady_clock::duration limit);

// The session's waits; the timing overrides may shorten them ("meetingPollMs", "meetingDetectMs",
// "meetingLatchMs", "meetingIdleMs", "meetingOffWaitMs", "meetingReopenMs", "meetingReuseMs").
struct MeetingTimings {
  std::chrono::milliseconds poll{800};
  std::chrono::milliseconds detect{3000};
  std::chrono::milliseconds latch{45'000};
  std::chrono::milliseconds idle{600'000};
  std::chrono::milliseconds capture_off_wait{2000};
  std::chrono::milliseconds reopen_window{180'000};
  std::chrono::milliseconds reuse_window{600'000};
};
MeetingTimings meeting_timings(const TimingOverrides& overrides);
bool is_meeting_timing(std::string_view member);

using InterfaceEmit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

struct MeetingSessionServices {
  memory::TimelineWriteQueue write_queue{};
  // The session's own handle on the timeline database.
  std::function<Task<Result<database::DatabaseHandle>>()> open_db{};
  // One detector step (through the latch).
  std::function<Task<std::optional<MeetingDetection>>()> detect{};
  std::function<bool()> active{};
  std::function<bool()> paused{};
  MeetingPublication* published = nullptr;
  InterfaceEmit emit{};  // empty: nothing is emitted
  MeetingTimings timings{};
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};

class MeetingSession {
 public:
  struct TrackedMeeting {
    std::string app_name;
    std::optional<MeetingIdentity> identity;
    std::chrono::steady_clock::time_point last_activity;
    std::int64_t meeting_id = 0;
    std::int64_t transcript_cursor = 0;
    bool started_as_browser = false;
  };

  explicit MeetingSession(MeetingSessionServices services);

  // Opens the session's connection; without one no meeting is ever opened.
  Task<void> open();
  Task<void> on_detection(std::optional<MeetingDetection> detection);
  Task<void> poll_transcripts();
  // Capture went off: the tracked row closes and every published value is cleared.
  Task<void> on_capture_off();

  const std::optional<TrackedMeeting>& tracked() const { return tracked_; }
  const std::optional<LingeringMeeting>& lingering() const { return lingering_; }

 private:
  std::chrono::steady_clock::time_point monotonic_now() const;
  std::string utc_now() const;
  Task<std::int64_t> max_transcription_id(std::int64_t fallback);
  Task<void> end_row(std::int64_t meeting_id);
  void publish(bool active, const std::optional<std::string>& app);
  void remember_ended(const TrackedMeeting& meeting);
  Task<void> open_tail(const MeetingDetection& detection, std::int64_t id);
  Task<void> start(const MeetingDetection& detection, std::chrono::milliseconds reopen_within);
  Task<void> switch_to(const MeetingDetection& detection, std::chrono::milliseconds reopen_within);
  Task<std::optional<std::int64_t>> open_record(const MeetingDetection& detection, std::chrono::milliseconds reopen_within);

  const MeetingSessionServices services_;
  // Touched only by the session's task.
  std::optional<database::DatabaseHandle> connection_;
  std::optional<TrackedMeeting> tracked_;
  std::optional<LingeringMeeting> lingering_;
  std::optional<EndedMeeting> recently_ended_;
};

// Opens the connection and runs the detector steps and transcript polls for the life of the runtime.
Task<void> run_meeting_session(MeetingSessionServices services);

}  // namespace tavrin::capture
