#include "cua/record/sentinels.hpp"

#include <sys/stat.h>

#include <system_error>
#include <thread>

namespace tavrin::cua::record {

namespace fs = std::filesystem;

std::optional<fs::path> stop_signal_path(WorkflowSessionKind kind) {
  auto dir = session_control_dir();
  if (!dir) return std::nullopt;
  return session_stop_path(*dir, kind);
}

bool take_stop_signal(WorkflowSessionKind kind) {
  auto path = stop_signal_path(kind);
  if (!path) return true;
  // lstat: a link named like the sentinel is a request too, and is removed, never followed.
  struct stat st{};
  if (::lstat(path->c_str(), &st) != 0) return false;
  std::error_code ignored;
  fs::remove(*path, ignored);
  return true;
}

void clear_stop_signal(WorkflowSessionKind kind) {
  auto path = stop_signal_path(kind);
  if (!path) return;
  std::error_code ignored;
  fs::remove(*path, ignored);
}

Status write_stop_sentinel(WorkflowSessionKind kind) { return request_session_stop(kind); }

void watch_record_stop_sentinel(SharedFlag stopped, SharedFlag stop_requested, std::chrono::milliseconds poll) {
  for (;;) {
    if (stopped->load()) return;
    if (take_stop_signal(WorkflowSessionKind::record)) {
      stop_requested->store(true);
      return;
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace tavrin::cua::record
