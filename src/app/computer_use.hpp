// The desktop's computer-use overlays, joined to the broker: the presentation state over the X overlay
// windows, the framework's main thread, its Escape shortcut, the tray and notifications, with the desktop
// action pipeline as the broker's dispatcher. Made once at start-up, before the setup step.
#pragma once

#include <memory>

#include "core/owned_threads.hpp"
#include "cua/broker.hpp"
#include "cua/pipeline/desktop_pipeline.hpp"
#include "cua/presentation/presentation.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

std::shared_ptr<cua::presentation::ComputerUseOverlayState> new_computer_use_overlay_state(
    const platform::framework::AppHandle& app, const std::shared_ptr<cua::ComputerUseBrokerState>& broker,
    std::shared_ptr<OwnedThreads> app_threads, cua::presentation::PresentationTimings timings,
    std::shared_ptr<cua::pipeline::DesktopTools> tools = cua::pipeline::unavailable_desktop_tools());

// The tray's stop and the stop command: a user stop, then one presentation step.
Task<Status> stop_computer_use(platform::framework::AppHandle app);
// Whether computer use is visibly active (the tray offers its stop then).
bool computer_use_active(const platform::framework::AppHandle& app);
// At exit, on the main thread: a user stop, the overlays down and Escape let go.
void shutdown_computer_use_overlay(const platform::framework::AppHandle& app);
// A run that ended with the agent cursor installed gets the system pointers back.
void repair_agent_cursor_at_start();

}  // namespace tavrin::app
