// The live computer-use overlay's shared state and the stop paths of a computer-use session, as the
// tray, the Escape shortcut and the exit reach them: each stop cancels every broker session and frees
// the desktop claim.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/plugins.hpp"

namespace tavrin::cua {

struct ComputerUseOverlayState {
  std::mutex mutex;
  // Guarded by mutex.
  bool shown = false;
  bool presentation_started = false;
  bool presentation_finished = false;
  bool closed = false;
  std::uint64_t generation = 0;
};

std::shared_ptr<ComputerUseOverlayState> new_computer_use_overlay_state();

// A live broker session, or an overlay presentation that started and has not finished.
bool computer_use_active(const platform::framework::AppHandle& app);
// On exit: stops any session, closes the overlay and releases the Escape shortcut.
void shutdown_computer_use_overlay(const platform::framework::AppHandle& app);
// The global-shortcut handler: Escape without modifiers, pressed, stops the active session.
void stop_computer_use_from_shortcut(const platform::framework::AppHandle& app,
                                     const platform::framework::Shortcut& shortcut,
                                     platform::framework::ShortcutState state);
Task<Status> stop_computer_use(platform::framework::AppHandle app);

// <profile>/data/computer-use/cursor-swap of the signed-in account.
std::optional<std::filesystem::path> cursor_swap_marker_path();
// Puts the system cursors back and deletes the marker. This platform never swaps cursors, so only the
// marker goes.
void restore_system_cursors();

}  // namespace tavrin::cua
