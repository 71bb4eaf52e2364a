// Acting on a located desktop element for a replayed step (typing its rendered text, activating it) and
// typing a path into the file chooser in front of the step's application.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/computer/computer_tools.hpp"
#include "cua/replay/desktop/step_text.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua::replay {

// `type`: the rendered text through type_into_element (Return after it when `submit` is true); `click`:
// the element's activation. False for any other action and for a failure.
bool perform_step_on_element(computer::DesktopContext& context, const ReplayStep& step,
                             const platform::AccessibleRef& element, const Notes& notes);

// The file chooser in front: the foreground window's element when it holds one.
std::optional<platform::AccessibleRef> foreground_dialog_element(computer::DesktopContext& context);

// Types the path into the file chooser in front and confirms it: Ctrl+L for its location field, the path,
// Return. Only a chooser of the application's process, or one transient for one of its windows, is typed
// into. `field_checks` looks for the location field that many times, `field_poll` apart. A `stop` set by
// the end of a wait (the field's, the path's settling) fails the drive before the next key.
[[nodiscard]] Task<Status> drive_file_dialog(computer::DesktopContext& context, std::string_view app,
                                             std::string path, int field_checks = 8,
                                             std::chrono::milliseconds field_poll = std::chrono::milliseconds(250),
                                             const std::atomic<bool>* stop = nullptr);

}  // namespace tavrin::cua::replay
