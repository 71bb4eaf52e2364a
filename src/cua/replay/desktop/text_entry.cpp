#include "cua/replay/desktop/text_entry.hpp"

#include "cua/ax/ax.hpp"
#include "cua/computer/live.hpp"
#include "cua/tool_error.hpp"

namespace tavrin::cua::replay {

bool perform_step_on_element(computer::DesktopContext& context, const ReplayStep& step,
                             const platform::AccessibleRef& element, const Notes& notes) {
  if (step.action_type == "type") {
    const std::string text = render_step_template(step, notes, *context.clock);
    return computer::type_into_element(context, computer::wrap_element(element), text, step.submit.value_or(false))
        .has_value();
  }
  if (step.action_type == "click") {
    // Where the application would run the click's handler inside the accessibility call, the pointer
    // presses it as the user did, and the handler runs from the application's own loop.
    if (context.desktop->action_runs_in_bus_call(element)) {
      return computer::click_element_centre(context, computer::wrap_element(element)).has_value();
    }
    return ax::AxService(*context.desktop).activate_element(element).has_value();
  }
  return false;
}

std::optional<platform::AccessibleRef> foreground_dialog_element(computer::DesktopContext& context) {
  const std::optional<std::uint32_t> front = context.desktop->foreground_window();
  if (!front) return std::nullopt;
  ax::AxService ax(*context.desktop);
  std::optional<platform::AccessibleRef> element = ax.element_from_window(*front);
  if (!element || !ax.is_file_chooser(*element)) return std::nullopt;
  return element;
}

Task<Status> drive_file_dialog(computer::DesktopContext& context, std::string_view app, std::string path,
                               int field_checks, std::chrono::milliseconds field_poll, const std::atomic<bool>* stop) {
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };
  std::optional<platform::AccessibleRef> dialog = foreground_dialog_element(context);
  if (!dialog) co_return fail(ax_failure("no file dialog is open to attach into"));
  // Typing a path into another program's dialog would hand it a file it never asked for.
  const std::optional<std::uint32_t> pid = computer::find_running_app(context, app);
  const std::optional<std::uint32_t> owner_pid = context.desktop->window_pid(dialog->window);
  bool ours = pid && owner_pid == pid;
  if (!ours && pid) {
    if (auto parent = context.desktop->transient_for(dialog->window)) ours = context.desktop->window_pid(*parent) == pid;
  }
  if (!ours) co_return fail(ax_failure("the file dialog in front does not belong to " + std::string(app)));
  const ElementRef wrapped = computer::wrap_element(*dialog);
  if (auto location = computer::press_key_combo(context, wrapped, "ctrl+l"); !location) co_return location;
  ax::AxService ax(*context.desktop);
  // The location field shows a moment after Ctrl+L; keys typed before it holds the focus would go to the
  // chooser's own type-ahead.
  // The field can take a while to come up: a stop asked meanwhile ends the wait, and no path follows it.
  std::optional<platform::AccessibleRef> field;
  bool field_focused = false;
  for (int check = 0; check < std::max(field_checks, 1) && !field_focused && !stopped(); ++check) {
    if (check > 0) co_await sleep_for(field_poll);
    if (stopped()) break;
    field = ax.find_file_name_field(*dialog);
    if (!field) continue;
    std::optional<platform::AccessibleRef> focused = ax.focused_element_within(*dialog);
    field_focused = focused && ax::AxService::same_element(*focused, *field);
  }
  if (stopped()) co_return fail(ax_failure("the replay was stopped; nothing was typed into the file dialog"));
  if (!field) co_return fail(ax_failure("file dialog has no editable filename field"));
  // The path typed anywhere else in the chooser would search its list, and Return would open whatever
  // the search selected.
  if (!field_focused) {
    co_return fail(ax_failure("the file dialog's file-name field did not take the keyboard focus; nothing was typed"));
  }
  const ElementRef entry = computer::wrap_element(*field);
  (void)computer::press_key_combo(context, entry, "ctrl+a");  // a failed select-all leaves typing to replace nothing
  if (!computer::element_in_foreground_window(context, entry)) {
    co_return fail(ax_failure("the target window lost foreground focus before keyboard input; activate and observe it again"));
  }
  if (auto typed = computer::send_unicode_text(context, entry, path); !typed) co_return typed;
  // The chooser takes the typed folders one by one (it moves into each and completes names): Return only
  // once the field has stopped changing.
  std::optional<std::string> shown = ax.read_element_attribute(*field, "AXValue");
  for (int check = 0; check < std::max(field_checks, 1) && !stopped(); ++check) {
    co_await sleep_for(field_poll);
    if (stopped()) break;
    std::optional<std::string> now = ax.read_element_attribute(*field, "AXValue");
    if (now == shown) break;
    shown = std::move(now);
  }
  if (stopped()) co_return fail(ax_failure("the replay was stopped; the file dialog was not confirmed"));
  // The chooser completes a name that no file has to the first file whose name begins with it, and a
  // field left empty confirms whatever its list has selected: Return would then open another file.
  if (!path.empty() && shown.value_or("") != path) {
    co_return fail(ax_failure("the file dialog shows \"" + shown.value_or("") + "\" instead of " + path +
                              "; nothing was chosen"));
  }
  co_return computer::press_key_combo(context, entry, "return");
}

}  // namespace tavrin::cua::replay
