// The system-wide Escape shortcut that stops computer use: armed while the shown indicator wants it,
// released when nothing needs it, and lent to the agent while the agent itself presses Escape.
#pragma once

#include <optional>
#include <string>

#include "cua/presentation/presentation.hpp"

namespace tavrin::cua::presentation {

// The global-shortcut handler's part: Escape without modifiers, on key press, stops computer use.
void on_escape_shortcut(const OverlayStateRef& state, bool is_plain_escape, bool pressed);

// Arming during a main-thread application: none on success, else the failure message.
std::optional<std::string> arm_escape_shortcut(const OverlayStateRef& state);
void release_escape_shortcut(const OverlayStateRef& state);

// Right before the agent sends Escape to an application; on success the caller sends the key and then
// resumes (through a guard that also runs when the action ends early).
[[nodiscard]] Status suspend_escape_shortcut(const OverlayStateRef& state, const AbandonFlag& abandon);
void resume_escape_shortcut(const OverlayStateRef& state, const AbandonFlag& abandon);

// At most one desktop notification per distinct failure message.
void notify_escape_unavailable_once(const OverlayStateRef& state, const std::string& message);

}  // namespace tavrin::cua::presentation
