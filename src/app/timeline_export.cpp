#include "app/timeline_export.hpp"

#include <atomic>

namespace tavrin::app {
namespace {

std::atomic<bool> g_closing{false};

}  // namespace

AsyncMutex& timeline_operation_lock() {
  static auto* const lock = new AsyncMutex();
  return *lock;
}

void close_timeline_exports() {
  g_closing.store(true);
  cancel_running_export();
}

bool timeline_exports_closed() { return g_closing.load(); }

void cancel_running_export() {
  // No export runs in this build.
}

void reset_timeline_exports_for_testing() { g_closing.store(false); }

}  // namespace tavrin::app
