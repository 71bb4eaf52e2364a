#include "capture/meeting_session.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "database/recall/activities.hpp"
#include "database/recall/meetings.hpp"
#include "memory/recall/meetings.hpp"

namespace tavrin::capture {

namespace recall = database::recall;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr TimingMember<MeetingTimings> kMeetingMembers[] = {
    {"meetingPollMs", &MeetingTimings::poll},
    {"meetingDetectMs", &MeetingTimings::detect},
    {"meetingLatchMs", &MeetingTimings::latch},
    {"meetingIdleMs", &MeetingTimings::idle},
    {"meetingOffWaitMs", &MeetingTimings::capture_off_wait},
    {"meetingReopenMs", &MeetingTimings::reopen_window},
    {"meetingReuseMs", &MeetingTimings::reuse_window},
};

double seconds_of(std::chrono::milliseconds window) { return static_cast<double>(window.count()) / 1000.0; }

void session_log(std::string_view what, const std::string& error) {
  print_stderr_line("meeting::start " + std::string(what) + error);
}

// The next tick of a period, skipping those already missed.
SteadyTime next_tick(SteadyTime due, std::chrono::milliseconds period, SteadyTime now) {
  if (period.count() <= 0) return now;
  due += period;
  while (due <= now) due += period;
  return due;
}

}  // namespace

MeetingTimings meeting_timings(const TimingOverrides& overrides) {
  return overrides.shortened<MeetingTimings>(kMeetingMembers);
}

bool is_meeting_timing(std::string_view member) { return lists_timing(kMeetingMembers, member); }

void MeetingPublication::set_meeting_in_progress(MeetingInProgress meeting) {
  std::unique_lock lock(in_progress_mutex_);
  in_progress_ = std::move(meeting);
}

void MeetingPublication::set_lingering_meeting_app(std::optional<std::string> app) {
  std::unique_lock lock(lingering_mutex_);
  lingering_ = std::move(app);
}

std::optional<std::string> MeetingPublication::active_meeting_app() const {
  std::shared_lock lock(in_progress_mutex_);
  return in_progress_.app_name;
}

std::optional<std::int64_t> MeetingPublication::running_meeting_id() const {
  std::shared_lock lock(in_progress_mutex_);
  if (!in_progress_.app_name) return std::nullopt;
  return in_progress_.meeting_id;
}

std::optional<std::string> MeetingPublication::current_meeting_app() const {
  if (auto app = active_meeting_app()) return app;
  std::shared_lock lock(lingering_mutex_);
  return lingering_;
}

bool MeetingPublication::publish_status(bool active, const std::optional<std::string>& app) {
  std::lock_guard lock(status_mutex_);
  if (published_active_ == active && published_app_ == app) return false;
  published_active_ = active;
  published_app_ = app;
  return true;
}

nlohmann::ordered_json meeting_status_json(bool active, const std::optional<std::string>& app) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["active"] = active;
  out["app_name"] = app ? nlohmann::ordered_json(*app) : nlohmann::ordered_json(nullptr);
  return out;
}

MeetingTransition meeting_transition(const std::optional<std::string>& previous, bool idle,
                                     const std::optional<std::string>& next, bool via_browser, bool identity_changed,
                                     const std::optional<LingeringMeeting>& lingering, std::int64_t highest_now) {
  using enum TransitionKind;
  if (!previous && !next) return {unchanged};
  if (!previous) {
    if (lingering && lingering->app_name == *next && highest_now <= lingering->transcript_cursor) return {hold};
    return {start, *next};
  }
  if (!next) return {end};
  if (*next == *previous) {
    if (identity_changed) return {switch_to, *next};
    if (idle) return {end_idle};
    return {unchanged};
  }
  if (*previous == "Browser" && via_browser) return {rename, *next};
  if (*next == "Browser") return {unchanged};
  return {switch_to, *next};
}

std::optional<std::int64_t> reusable_ended_meeting(const std::optional<EndedMeeting>& ended, std::string_view app,
                                                   const std::optional<MeetingIdentity>& identity, SteadyTime now,
                                                   std::chrono::steady_clock::duration limit) {
  if (!ended || ended->app_name != app || !identity || *identity != ended->identity) return std::nullopt;
  if (now - ended->ended_at >= limit) return std::nullopt;
  return ended->meeting_id;
}

MeetingSession::MeetingSession(MeetingSessionServices services) : services_(std::move(services)) {}

SteadyTime MeetingSession::monotonic_now() const {
  return services_.clock->monotonic_now();
}

std::string MeetingSession::utc_now() const {
  const auto ms = static_cast<std::int64_t>(unix_millis(services_.clock->system_now()));
  return recall::timeline_utc_text(ms * 1'000'000);
}

Task<void> MeetingSession::open() {
  if (!services_.open_db) co_return;
  Task<Result<database::DatabaseHandle>> opening = services_.open_db();
  Result<database::DatabaseHandle> db = co_await std::move(opening);
  if (!db) {
    session_log("failed to open recall db: ", db.error().what());
    co_return;
  }
  connection_ = std::move(*db);
}

Task<std::int64_t> MeetingSession::max_transcription_id(std::int64_t fallback) {
  if (!connection_) co_return 0;
  auto read = [](database::Connection& c) { return recall::max_transcription_id(c); };
  Result<std::int64_t> id = co_await connection_->call(std::move(read));
  co_return id ? *id : fallback;
}

Task<void> MeetingSession::end_row(std::int64_t meeting_id) {
  if (!connection_) co_return;
  auto end = [meeting_id, now = utc_now()](database::Connection& c) { return recall::end_meeting_record(c, meeting_id, now); };
  Status ended = co_await connection_->call(std::move(end));
  (void)ended;  // the session goes on as if the row had closed
}

void MeetingSession::publish(bool active, const std::optional<std::string>& app) {
  if (!services_.published->publish_status(active, app)) return;
  if (services_.emit) services_.emit(kMeetingStatusEvent, meeting_status_json(active, app));
}

void MeetingSession::remember_ended(const TrackedMeeting& meeting) {
  if (meeting.identity) {
    recently_ended_ = EndedMeeting{meeting.app_name, *meeting.identity, meeting.meeting_id, monotonic_now()};
  } else {
    recently_ended_.reset();
  }
}

Task<std::optional<std::int64_t>> MeetingSession::open_record(const MeetingDetection& detection,
                                                              std::chrono::milliseconds reopen_within) {
  if (!connection_) co_return std::nullopt;
  auto open = [app = detection.app, title = detection.title, window = seconds_of(reopen_within),
               now = utc_now()](database::Connection& c) { return recall::open_meeting_record(c, app, title, window, now); };
  Result<std::int64_t> id = co_await connection_->call(std::move(open));
  co_return id ? std::optional<std::int64_t>(*id) : std::nullopt;
}

Task<void> MeetingSession::open_tail(const MeetingDetection& detection, std::int64_t id) {
  lingering_.reset();
  services_.published->set_lingering_meeting_app(std::nullopt);
  recently_ended_.reset();
  services_.published->set_meeting_in_progress({id, detection.app});
  const std::int64_t cursor = co_await max_transcription_id(0);
  memory::TimelineWriteOp detected = memory::InsertUiEvent{.timestamp = utc_now(), .kind = "meeting_detected",
                                                           .app_name = detection.app};
  if (Status queued = co_await memory::submit_write_ops(services_.write_queue, std::move(detected)); !queued) {
    session_log("failed to enqueue meeting_detected event: ", queued.error().what());
  }
  tracked_ = TrackedMeeting{.app_name = detection.app,
                            .identity = detection.identity,
                            .last_activity = monotonic_now(),
                            .meeting_id = id,
                            .transcript_cursor = cursor,
                            .started_as_browser = detection.app == "Browser"};
  publish(true, detection.app);
}

Task<void> MeetingSession::start(const MeetingDetection& detection, std::chrono::milliseconds reopen_within) {
  if (services_.paused && services_.paused()) co_return;
  std::optional<std::int64_t> id = reusable_ended_meeting(recently_ended_, detection.app, detection.identity,
                                                          monotonic_now(), services_.timings.reuse_window);
  if (id && connection_) {
    auto reopen = [meeting = *id](database::Connection& c) { return recall::reopen_meeting_record(c, meeting); };
    Status reopened = co_await connection_->call(std::move(reopen));
    (void)reopened;
  } else {
    id = co_await open_record(detection, reopen_within);
  }
  if (!id) co_return;
  co_await open_tail(detection, *id);
}

Task<void> MeetingSession::switch_to(const MeetingDetection& detection, std::chrono::milliseconds reopen_within) {
  if (std::optional<TrackedMeeting> old = std::exchange(tracked_, std::nullopt)) {
    co_await end_row(old->meeting_id);
    remember_ended(*old);
  }
  std::optional<std::int64_t> id = co_await open_record(detection, reopen_within);
  if (!id) {
    services_.published->set_meeting_in_progress({});
    co_return;
  }
  co_await open_tail(detection, *id);
}

Task<void> MeetingSession::on_detection(std::optional<MeetingDetection> detection) {
  if (!detection) {
    lingering_.reset();
    services_.published->set_lingering_meeting_app(std::nullopt);
  }
  const SteadyTime now = monotonic_now();
  const bool idle = tracked_ && now - tracked_->last_activity >= services_.timings.idle;
  std::int64_t highest_now = 0;
  if (lingering_) highest_now = co_await max_transcription_id(0);
  const std::chrono::milliseconds reopen_within =
      !detection || !detection->identity ? services_.timings.reopen_window : std::chrono::milliseconds(0);
  const bool identity_changed =
      tracked_ && detection && tracked_->identity && detection->identity && *tracked_->identity != *detection->identity;
  const MeetingTransition outcome =
      meeting_transition(tracked_ ? std::optional(tracked_->app_name) : std::nullopt, idle,
                         detection ? std::optional(detection->app) : std::nullopt, detection && detection->via_browser,
                         identity_changed, lingering_, highest_now);
  switch (outcome.kind) {
    case TransitionKind::unchanged:
    case TransitionKind::hold: break;
    case TransitionKind::start: co_await start(*detection, reopen_within); break;
    case TransitionKind::switch_to: co_await switch_to(*detection, reopen_within); break;
    case TransitionKind::end: {
      TrackedMeeting old = *std::exchange(tracked_, std::nullopt);
      services_.published->set_meeting_in_progress({});
      co_await end_row(old.meeting_id);
      publish(false, std::nullopt);
      remember_ended(old);
      break;
    }
    case TransitionKind::end_idle: {
      TrackedMeeting old = *std::exchange(tracked_, std::nullopt);
      services_.published->set_meeting_in_progress({});
      co_await end_row(old.meeting_id);
      publish(false, std::nullopt);
      const std::int64_t cursor = co_await max_transcription_id(old.transcript_cursor);
      remember_ended(old);
      services_.published->set_lingering_meeting_app(old.app_name);
      lingering_ = LingeringMeeting{old.app_name, cursor};
      break;
    }
    case TransitionKind::rename: {
      if (connection_) {
        auto rename = [id = tracked_->meeting_id, app = outcome.app, title = detection->title](database::Connection& c) {
          return recall::update_meeting_app(c, id, app, title);
        };
        Status renamed = co_await connection_->call(std::move(rename));
        (void)renamed;
      }
      tracked_->app_name = outcome.app;
      if (detection->identity) tracked_->identity = detection->identity;
      services_.published->set_meeting_in_progress({tracked_->meeting_id, outcome.app});
      publish(true, outcome.app);
      break;
    }
  }
}

Task<void> MeetingSession::poll_transcripts() {
  if (!tracked_ || !connection_) co_return;
  const std::array<std::string, 4> devices =
      memory::recall::meeting_device_name(tracked_->app_name, tracked_->started_as_browser);
  auto load = [cursor = tracked_->transcript_cursor, devices](database::Connection& c) {
    return recall::load_new_transcripts(c, cursor, devices);
  };
  Result<std::vector<recall::NewTranscription>> rows = co_await connection_->call(std::move(load));
  if (!rows) co_return;
  for (const recall::NewTranscription& row : *rows) {
    if (!tracked_) co_return;
    tracked_->transcript_cursor = std::max(tracked_->transcript_cursor, row.id);
    tracked_->last_activity = monotonic_now();
    const std::string text(trim_unicode_space(row.transcription));
    if (text.empty()) continue;
    const std::string at = row.timestamp.value_or(utc_now());
    recall::MeetingTranscriptSegment segment{.meeting_id = tracked_->meeting_id,
                                             .transcript = text,
                                             .start_time = row.start_time,
                                             .end_time = row.end_time,
                                             .created_at = at};
    auto insert = [segment = std::move(segment), now = utc_now()](database::Connection& c) {
      return recall::insert_meeting_transcript_segment(c, segment, now);
    };
    if (Status stored = co_await connection_->call(std::move(insert)); !stored) {
      session_log("failed to persist meeting segment: ", stored.error().what());
      continue;
    }
    memory::TimelineWriteOp event = memory::InsertUiEvent{
        .timestamp = at, .kind = "meeting_transcript_segment", .app_name = tracked_->app_name, .text_content = text};
    if (Status queued = co_await memory::submit_write_ops(services_.write_queue, std::move(event)); !queued) {
      session_log("failed to enqueue meeting_transcript_segment event: ", queued.error().what());
    }
    if (services_.emit) {
      nlohmann::ordered_json caption = nlohmann::ordered_json::object();
      caption["speaker"] = "unknown";
      caption["text"] = text;
      services_.emit(kLiveTranscriptEvent, caption);
    }
  }
}

Task<void> MeetingSession::on_capture_off() {
  if (std::optional<TrackedMeeting> old = std::exchange(tracked_, std::nullopt)) co_await end_row(old->meeting_id);
  lingering_.reset();
  services_.published->set_lingering_meeting_app(std::nullopt);
  recently_ended_.reset();
  services_.published->set_meeting_in_progress({});
  publish(false, std::nullopt);
}

Task<void> run_meeting_session(MeetingSessionServices services) {
  const MeetingTimings timings = services.timings;
  auto active = services.active;
  auto detect = services.detect;
  std::shared_ptr<const Clock> clock = services.clock;
  MeetingSession session(std::move(services));
  co_await session.open();
  auto now = [&clock] { return clock->monotonic_now(); };
  SteadyTime next_detect = now();
  SteadyTime next_poll = now();
  for (;;) {
    if (!active || !active()) {
      co_await session.on_capture_off();
      co_await sleep_for(timings.capture_off_wait);
      next_detect = next_poll = now();
      continue;
    }
    const SteadyTime current = now();
    if (current >= next_detect) {
      Task<std::optional<MeetingDetection>> detecting = detect();
      std::optional<MeetingDetection> detection = co_await std::move(detecting);
      co_await session.on_detection(std::move(detection));
      next_detect = next_tick(next_detect, timings.detect, now());
    } else if (current >= next_poll) {
      co_await session.poll_transcripts();
      next_poll = next_tick(next_poll, timings.poll, now());
    } else {
      co_await sleep_for(std::min(next_detect, next_poll) - current);
    }
  }
}

}  // namespace tavrin::capture
