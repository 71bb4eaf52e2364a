#include "app/capture_start.hpp"

#include "app/capture_pause.hpp"
#include "app/timings.hpp"
#include "capture/timeline_capture.hpp"
#include "memory/infra/runtime.hpp"
#include "memory/recall/capture_files.hpp"

namespace tavrin::app {

bool start_recall_capture_in(const platform::framework::AppHandle& app) {
  auto memory = app.try_state<memory::MemoryRuntime>();
  if (memory) {
    capture::TimelineCaptureContext context{
        .executor = app.executor(),
        .write_queue = memory->write_queue,
        .timeline_data_dir = [] { return memory::recall::capture_root(); },
        .paused = [] { return capture_pause_state().paused; },
        .grab = capture::x11_screen_grab(),
        .look = capture::x11_foreground_look(),
        .timings = capture::capture_source_timings(program_timings(app).overrides),
    };
    capture::start_timeline_capture(capture::timeline_capture_state(), std::move(context));
  }
  // A timed pause that began before this start still ends on time.
  if (auto end = capture_pause_state().pause_until) spawn(app.executor(), watch_pause_expiry(app, *end), "pause expiry");
  return memory != nullptr;
}

void stop_recall_capture_in(const platform::framework::AppHandle& app) {
  capture::stop_timeline_capture(capture::timeline_capture_state());
  if (capture_pause_state().paused) apply_capture_pause(app, false, std::nullopt);
}

}  // namespace tavrin::app
