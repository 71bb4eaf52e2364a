// The Time machine export's state in the program: the one-permit operation lock an export holds for its
// whole run (a deletion request takes it too), the export status the interface polls, the running job
// with its cancel flag and wake-up, the last saved path for "show in folder", and the closing flag that
// refuses new exports once the program is on its way out. One TimelineExportState is registered at
// start-up; the save dialog and the file manager come in with it, so tests script them.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/locked_value.hpp"
#include "core/owned_threads.hpp"
#include "core/runtime.hpp"
#include "memory/recall/export_archive.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::capture {
struct CaptureState;
}

namespace tavrin::app {

inline constexpr std::string_view kTimelineClosingText = "Tavrin is closing.";

struct ExportStatus {
  enum class State { idle, picking, writing, saved, empty, cancelled, failed };
  State state = State::idle;
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
  memory::recall::ExportSummary summary;
  std::string error;
};
nlohmann::ordered_json export_status_json(const ExportStatus& status);

struct ExportJob {
  AsyncEvent wake;
  std::atomic<bool> cancelled{false};
};

struct TimelineExportServices {
  // Blocking: the chosen path, none when dismissed; a stop requested closes the dialog and ends the call.
  std::function<Result<std::optional<std::string>>(const std::string& default_name, std::stop_token stop)> save_dialog;
  std::function<Status(const std::filesystem::path&)> reveal;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  // The id of the meeting being recorded now, none when there is none: its end in an export is the
  // period's end.
  std::function<std::optional<std::int64_t>()> running_meeting;
};
// The desktop's dialog, file manager, statvfs and the meeting in progress of the capture `state`.
TimelineExportServices desktop_export_services(std::shared_ptr<const capture::CaptureState> state);

class TimelineExportState {
 public:
  explicit TimelineExportState(TimelineExportServices services) : services_(std::move(services)) {}
  const TimelineExportServices& services() const { return services_; }

  ExportStatus status() const;
  void set_status(ExportStatus status);
  void set_progress(std::uint64_t processed, std::uint64_t total);
  std::optional<std::filesystem::path> last_saved() const;

  // Entry of a start: the new job becomes the running one (status picking); none while closing.
  std::shared_ptr<ExportJob> begin_job();
  // The final status of the running job; `saved` also replaces the last saved path.
  void end_job(ExportStatus status, const std::optional<std::filesystem::path>& saved);
  // Asks a running job to stop; with `closing`, every later start is refused.
  void cancel(bool closing);
  bool closing() const;

  // Runs a save dialog on a thread of this state's. A cancel ends only the wait for it; the closing
  // (end_dialogs) closes it.
  [[nodiscard]] Status start_dialog(std::function<void(std::stop_token)> dialog);
  // Closes every open dialog and joins its thread. Blocking.
  void end_dialogs();
  // Held by an export from its start to its end and by a data deletion, so that only one of them runs;
  // a holder keeps this state alive.
  AsyncMutex& operation_lock() { return operation_lock_; }

 private:
  AsyncMutex operation_lock_;
  // Constant after construction.
  const TimelineExportServices services_;
  // Changed together: a job's start and end set the status too.
  struct Exports {
    ExportStatus status;
    std::optional<std::filesystem::path> last_saved;
    std::shared_ptr<ExportJob> job;
    bool closing = false;
  };
  LockedValue<Exports> exports_;
  // The dialogs' threads; last, so that they are joined before anything above goes.
  OwnedThreads dialogs_;
};

// From now on a new export is refused with kTimelineClosingText; a running one is told to stop. Nothing
// happens in an app without the export state.
void close_timeline_exports(const platform::framework::AppHandle& app);
// The same, then returns once a running export has stored its final status and let go of the operation
// lock (a cancelled run removes its partial file first), and every save dialog has been closed and its
// thread joined. For the quit and the account switch.
Task<void> close_and_wait_timeline_exports(platform::framework::AppHandle app);

// At start-up with an account signed in: a partial file an earlier run left behind is deleted. Blocking.
void recover_exports_at_startup();

}  // namespace tavrin::app
