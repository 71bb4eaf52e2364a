#include "app/capture_start.hpp"

#include <unistd.h>

#include "analytics/analytics.hpp"
#include "app/capture_pause.hpp"
#include "app/timings.hpp"
#include "capture/timeline_capture.hpp"
#include "database/recall/timeline_db.hpp"
#include "memory/infra/runtime.hpp"
#include "memory/recall/activity_job.hpp"
#include "memory/recall/activity_status.hpp"
#include "memory/recall/capture_files.hpp"
#include "models/asr/config.hpp"
#include "models/asr/speech_state.hpp"
#include "models/routing/completion.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "status/loopback.hpp"

namespace tavrin::app {

namespace {

constexpr std::string_view kNothingToCapture =
    "The Time machine has nothing to capture here: no X display can be opened (DISPLAY) and no sound server "
    "answers. Start Tavrin in a desktop session with a screen or a sound server.";

capture::AudioPauseFields audio_pause_fields(const CapturePauseCell& cell) {
  const CapturePauseState pause = cell.state();
  auto text = [](const std::optional<std::int64_t>& at) {
    return at ? std::optional(format_pause_time(*at, false)) : std::nullopt;
  };
  return {pause.paused, text(pause.paused_since), text(pause.pause_until)};
}

// This desktop's meeting evidence: the sound server's recording clients, the camera holders and the
// processes from /proc, the app in front as the capture sources saw it, the window title from X and the
// browser's address field over the accessibility bus.
capture::MeetingEvidenceSources meeting_evidence(capture::CaptureState& state) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  capture::ForegroundApp* foreground = &state.foreground;
  capture::ForegroundLook look = capture::x11_foreground_look();
  return {
      .microphone_users = [own] { return status::pulse_microphone_users(own); },
      .camera_users = [own] { return capture::camera_users_in("/proc", own); },
      .processes = [](const std::vector<std::string>& names) { return capture::earliest_processes_in("/proc", names); },
      .foreground_app = [foreground] { return foreground->get(); },
      .window_title = [look]() -> std::optional<std::string> {
        auto facts = look();
        return facts ? facts->title : std::nullopt;
      },
      .browser_address = capture::x11_browser_address(),
  };
}

// The activity job over the program's capture flag, pause, timeline handle, status record and analytics.
memory::recall::ActivityServices activity_services(const platform::framework::AppHandle& app,
                                                   std::shared_ptr<database::recall::SharedTimelineDb> shared,
                                                   const TimingOverrides& overrides) {
  memory::recall::ActivityServices services;
  services.timeline_db = [shared] { return shared->get(); };
  services.capture_active = [state = app.state<capture::CaptureState>()] { return state->active.load(); };
  services.paused = [pause = capture_pause_of(app)] { return pause->state().paused; };
  services.capture_run_event = [app](const nlohmann::json& properties) -> Status {
    auto state = app.try_state<analytics::AnalyticsState>();
    if (!state) return {};
    return analytics::capture_analytics_event(*state, "timemachine_activity_summary_run", properties);
  };
  services.consent_snapshot = [app] { return analytics::capture_context_from_app(app); };
  services.report_unattended = [app](std::uint64_t epoch, std::string kind, bool sign_in_required) {
    analytics::report_unattended_result(app, epoch, kind, sign_in_required);
  };
  if (auto status = app.try_state<memory::recall::ActivitySummaryStatus>()) services.status = std::move(status);
  services.timings = memory::recall::activity_timings(overrides);
  services.model_road = models::routing::completion_road_of(app);
  return memory::recall::with_program_defaults(std::move(services));
}

}  // namespace

Status start_recall_capture_in(const platform::framework::AppHandle& app) {
  auto memory = app.try_state<memory::MemoryRuntime>();
  // With neither a screen nor a sound server nothing would be recorded while capture said it ran.
  if (memory && !platform::x11::probe_x_display("").name && !status::pulse_server_description()) {
    return fail(std::string(kNothingToCapture));
  }
  if (memory) {
    capture::CaptureState& state = *app.state<capture::CaptureState>();
    auto shared = app.try_state<database::recall::SharedTimelineDb>();
    if (!shared) shared = std::make_shared<database::recall::SharedTimelineDb>();
    const TimingOverrides& overrides = program_timings(app).overrides;
    const std::shared_ptr<CapturePauseCell> pause = capture_pause_of(app);
    const std::shared_ptr<models::asr::SpeechState> speech = models::asr::speech_state_of(app);
    capture::TimelineCaptureContext context{
        .executor = app.executor(),
        .write_queue = memory->write_queue,
        .timeline_data_dir = [] { return memory::recall::capture_root(); },
        .paused = [pause] { return pause->state().paused; },
        .grab = capture::x11_screen_grab(),
        .look = capture::x11_foreground_look(),
        .timings = capture::capture_source_timings(overrides),
        .microphone = status::pulse_microphone_host(),
        .loopback = status::pulse_loopback_host(),
        .evidence = meeting_evidence(state),
        .emit = [app](std::string_view event, const nlohmann::ordered_json& payload) {
          ignore_error(app.emit(event, payload), "no listener is no fault");
        },
        .pause_fields = [pause] { return audio_pause_fields(*pause); },
        .asr_choice = capture::current_asr_choice,
        .transcription_enabled = [speech] { return speech->meeting_transcription_wanted().load(); },
        .speech = speech,
        .timeline_db = [shared] { return shared->get(); },
        .open_timeline_db = [] { return database::recall::open_timeline_database(); },
        .audio_timings = capture::audio_timings(overrides),
        .meeting_timings = capture::meeting_timings(overrides),
        .activity_job = [services = activity_services(app, shared, overrides)] {
          return memory::recall::run_activity_job(services);
        },
    };
    capture::start_timeline_capture(state, std::move(context));
  }
  // A timed pause that began before this start still ends on time.
  if (auto end = capture_pause_state(app).pause_until) {
    spawn(app.executor(), watch_pause_expiry(app, *end), "pause expiry");
  }
  // Why memory is not there (signed out, failed to start, still starting) and what to do about it.
  if (!memory) return fail(memory::memory_unavailable_text(app, "start the Time machine"));
  return {};
}

void stop_recall_capture_in(const platform::framework::AppHandle& app) {
  capture::stop_timeline_capture(*app.state<capture::CaptureState>());
  if (capture_pause_state(app).paused) apply_capture_pause(app, false, std::nullopt);
}

}  // namespace tavrin::app
