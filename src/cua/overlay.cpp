#include "cua/overlay.hpp"

#include "cua/broker.hpp"

namespace tavrin::cua {

std::shared_ptr<ComputerUseOverlayState> new_computer_use_overlay_state() {
  return std::make_shared<ComputerUseOverlayState>();
}

bool computer_use_active(const platform::framework::AppHandle& app) {
  if (auto broker = app.try_state<ComputerUseBrokerState>()) {
    std::lock_guard lock(broker->claim_mutex);
    if (broker->desktop_claim) return true;
  }
  if (auto overlay = app.try_state<ComputerUseOverlayState>()) {
    std::lock_guard lock(overlay->mutex);
    return overlay->presentation_started && !overlay->presentation_finished;
  }
  return false;
}

void shutdown_computer_use_overlay(const platform::framework::AppHandle& app) {
  if (auto overlay = app.try_state<ComputerUseOverlayState>()) {
    std::lock_guard lock(overlay->mutex);
    overlay->closed = true;
    overlay->shown = false;
    overlay->presentation_started = false;
    overlay->presentation_finished = false;
    ++overlay->generation;
  }
  if (auto shortcuts = app.try_state<platform::framework::GlobalShortcuts>()) {
    if (shortcuts->is_registered("Escape")) (void)shortcuts->unregister("Escape");
  }
}

void stop_computer_use_from_shortcut(const platform::framework::AppHandle& app,
                                     const platform::framework::Shortcut& shortcut,
                                     platform::framework::ShortcutState state) {
  if (state != platform::framework::ShortcutState::Pressed || shortcut.modifiers != 0 || shortcut.key != "Escape") {
    return;
  }
  if (auto broker = app.try_state<ComputerUseBrokerState>()) stop_all_sessions(*broker, Clock::now(), std::nullopt);
  if (auto overlay = app.try_state<ComputerUseOverlayState>()) {
    std::lock_guard lock(overlay->mutex);
    if (overlay->presentation_started) overlay->presentation_finished = true;
  }
}

Task<Status> stop_computer_use(platform::framework::AppHandle app) {
  if (auto broker = app.try_state<ComputerUseBrokerState>()) stop_all_sessions(*broker, Clock::now(), std::nullopt);
  if (auto overlay = app.try_state<ComputerUseOverlayState>()) {
    std::lock_guard lock(overlay->mutex);
    if (overlay->presentation_started) overlay->presentation_finished = true;
    ++overlay->generation;
  }
  co_return Status{};
}

std::optional<std::filesystem::path> cursor_swap_marker_path() {
  auto dir = computer_use_dir();
  if (!dir) return std::nullopt;
  return *dir / "cursor-swap";
}

void restore_system_cursors() {
  if (auto marker = cursor_swap_marker_path()) {
    std::error_code ignored;
    std::filesystem::remove(*marker, ignored);
  }
}

}  // namespace tavrin::cua
