#include "app/timeline_export.hpp"

#include <nlohmann/json.hpp>

#include "capture/timeline_capture.hpp"
#include "core/log.hpp"
#include "memory/recall/export_partial.hpp"
#include "platform/account_context.hpp"
#include "platform/file_dialogs.hpp"

namespace tavrin::app {

nlohmann::ordered_json export_status_json(const ExportStatus& status) {
  using State = ExportStatus::State;
  nlohmann::ordered_json out;
  switch (status.state) {
    case State::idle: out["state"] = "idle"; break;
    case State::picking: out["state"] = "picking"; break;
    case State::writing:
      out["state"] = "writing";
      out["processed"] = status.processed;
      out["total"] = status.total;
      break;
    case State::saved: {
      out["state"] = "saved";
      const memory::recall::ExportCounts& c = status.summary.counts;
      nlohmann::ordered_json counts;
      counts["frames"] = c.frames;
      counts["recordings"] = c.recordings;
      counts["meetings"] = c.meetings;
      counts["activities"] = c.activities;
      out["counts"] = std::move(counts);
      out["mediaIncluded"] = status.summary.media_included;
      out["mediaUnavailable"] = status.summary.media_unavailable;
      break;
    }
    case State::empty: out["state"] = "empty"; break;
    case State::cancelled: out["state"] = "cancelled"; break;
    case State::failed:
      out["state"] = "failed";
      out["error"] = status.error;
      break;
  }
  return out;
}

TimelineExportServices desktop_export_services(std::shared_ptr<const capture::CaptureState> state) {
  return TimelineExportServices{
      .save_dialog = [](const std::string& name, std::stop_token stop) {
        return platform::show_save_dialog({.default_name = name, .filter_name = "ZIP", .extension = "zip"}, stop);
      },
      .reveal = [](const std::filesystem::path& file) { return platform::show_file_in_file_manager(file); },
      .free_space = [](const std::filesystem::path& folder) { return memory::recall::query_free_space(folder); },
      .running_meeting = [state] { return state->meetings.running_meeting_id(); },
  };
}

ExportStatus TimelineExportState::status() const {
  return exports_.with([](const Exports& exports) { return exports.status; });
}

void TimelineExportState::set_status(ExportStatus status) {
  exports_.with([&](Exports& exports) { exports.status = std::move(status); });
}

void TimelineExportState::set_progress(std::uint64_t processed, std::uint64_t total) {
  set_status(ExportStatus{.state = ExportStatus::State::writing, .processed = processed, .total = total, .summary = {}, .error = {}});
}

std::optional<std::filesystem::path> TimelineExportState::last_saved() const {
  return exports_.with([](const Exports& exports) { return exports.last_saved; });
}

std::shared_ptr<ExportJob> TimelineExportState::begin_job() {
  return exports_.with([](Exports& exports) -> std::shared_ptr<ExportJob> {
    if (exports.closing) return nullptr;
    exports.job = std::make_shared<ExportJob>();
    exports.status = ExportStatus{.state = ExportStatus::State::picking, .processed = 0, .total = 0, .summary = {}, .error = {}};
    return exports.job;
  });
}

void TimelineExportState::end_job(ExportStatus status, const std::optional<std::filesystem::path>& saved) {
  exports_.with([&](Exports& exports) {
    exports.job.reset();
    exports.status = std::move(status);
    if (saved) exports.last_saved = saved;
  });
}

void TimelineExportState::cancel(bool closing) {
  exports_.with([&](Exports& exports) {
    if (closing) exports.closing = true;
    if (exports.job) {
      exports.job->cancelled.store(true);
      exports.job->wake.set();
    }
  });
}

bool TimelineExportState::closing() const {
  return exports_.with([](const Exports& exports) { return exports.closing; });
}

Status TimelineExportState::start_dialog(std::function<void(std::stop_token)> dialog) {
  return dialogs_.start("export-dialog", std::move(dialog));
}

void TimelineExportState::end_dialogs() { dialogs_.stop_all(); }

void close_timeline_exports(const platform::framework::AppHandle& app) {
  if (auto state = app.try_state<TimelineExportState>()) state->cancel(true);
}

Task<void> close_and_wait_timeline_exports(platform::framework::AppHandle app) {
  close_timeline_exports(app);
  if (auto state = app.try_state<TimelineExportState>()) {
    Task<AsyncMutex::Lock> locking = state->operation_lock().lock();
    AsyncMutex::Lock released = co_await std::move(locking);
    auto ending = [state] { state->end_dialogs(); };
    co_await run_blocking(std::move(ending));
  }
}

void recover_exports_at_startup() {
  Result<std::filesystem::path> profile = platform::current_profile_dir();
  if (!profile || !memory::recall::recover_interrupted_export(*profile / memory::recall::kExportJournalFolder)) {
    print_stderr_line("[recall] partial export cleanup deferred");
  }
}

}  // namespace tavrin::app
