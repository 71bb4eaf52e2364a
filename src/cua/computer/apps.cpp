// Starting applications by name, bringing their windows to the front and checking that the window in
// front is the one asked for.
#include <cstdlib>
#include <map>
#include <thread>

#include "core/text.hpp"
#include "cua/computer/live.hpp"
#include "cua/target_policy.hpp"

namespace tavrin::cua::computer {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The window as the desktop lists it now; none when it is not listed.
std::optional<platform::DesktopWindow> listed_window(DesktopContext& context, std::uint32_t window) {
  auto windows = context.desktop->list_windows();
  if (!windows) return std::nullopt;
  for (platform::DesktopWindow& listed : *windows) {
    if (listed.id == window) return std::move(listed);
  }
  return std::nullopt;
}

// Waits, at most `restore_settle`, until the window's frame is where it was one `restore_poll` before:
// a window manager that animates a restore moves the frame for a while after the window is active.
Task<void> await_window_placed(DesktopContext& context, std::uint32_t window) {
  const auto frame = [&]() -> std::optional<platform::DesktopRect> {
    const std::optional<platform::DesktopWindow> listed = listed_window(context, window);
    if (!listed) return std::nullopt;
    return platform::DesktopRect{listed->x, listed->y, std::int32_t(listed->width), std::int32_t(listed->height)};
  };
  const auto deadline = context.clock->monotonic_now() + context.timings.restore_settle;
  std::optional<platform::DesktopRect> last = frame();
  while (last && context.clock->monotonic_now() < deadline) {
    co_await sleep_for(context.timings.restore_poll);
    const std::optional<platform::DesktopRect> now = frame();
    if (!now || *now == *last) co_return;
    last = now;
  }
}

}  // namespace

std::string known_app_executable(std::string_view app) {
  static const std::map<std::string, std::string, std::less<>> kKnown = {
      {"calc", "calc.exe"},           {"calculator", "calc.exe"},        {"microsoft calculator", "calc.exe"},
      {"calc.exe", "calc.exe"},       {"paint", "mspaint.exe"},          {"mspaint", "mspaint.exe"},
      {"microsoft paint", "mspaint.exe"}, {"mspaint.exe", "mspaint.exe"}, {"notepad", "notepad.exe"},
      {"microsoft notepad", "notepad.exe"}, {"notepad.exe", "notepad.exe"}, {"explorer", "explorer.exe"},
      {"file explorer", "explorer.exe"}, {"windows explorer", "explorer.exe"}, {"explorer.exe", "explorer.exe"},
      {"snippingtool", "snippingtool.exe"}, {"snipping tool", "snippingtool.exe"},
      {"snippingtool.exe", "snippingtool.exe"}};
  if (auto it = kKnown.find(normalize_window_name(app)); it != kKnown.end()) return it->second;
  return std::string(app);
}

std::vector<std::string> app_name_candidates(std::string_view app) {
  const std::string exe = known_app_executable(app);
  std::vector<std::string> out{std::string(app)};
  if (!equal_ignoring_ascii_case(exe, app)) out.push_back(exe);
  const std::string stem = exe.ends_with(".exe") ? exe.substr(0, exe.size() - 4) : exe;
  bool present = false;
  for (const std::string& name : out) present = present || equal_ignoring_ascii_case(name, stem);
  if (!present) out.push_back(stem);
  if (normalize_window_name(app) == "microsoft paint") out.push_back("Paint");
  return out;
}

bool window_in_front(DesktopContext& context, std::uint32_t window) {
  if (context.desktop->foreground_window() != window) return false;
  // A minimised window is active in name only.
  auto windows = context.desktop->list_windows();
  if (!windows) return true;
  for (const platform::DesktopWindow& listed : *windows) {
    if (listed.id == window && listed.minimized) return false;
  }
  return true;
}

bool activate_window(DesktopContext& context, std::uint32_t window) {
  return window_in_front(context, window) || context.desktop->activate_window(window);
}

std::optional<bool> focus_running_candidate(DesktopContext& context, const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    const std::optional<std::uint32_t> pid = find_running_app(context, candidate);
    if (!pid) continue;
    // The tolerant match may land on a terminal ("term" finds xterm): that one is never brought forward.
    if (const auto exe = process_exe_name(context, *pid); exe && protected_app_denial(*exe, {})) continue;
    const std::optional<std::uint32_t> window = find_process_window(context, *pid);
    if (!window) continue;
    if (auto listed = find_target_window(context, *window, std::nullopt); listed && listed->protected_program) continue;
    return activate_window(context, *window);
  }
  return std::nullopt;
}

Status shell_open(DesktopContext& context, std::string_view target) {
  const auto not_runnable = [&] {
    return fail(agent_failure("could not launch '" + std::string(target) + "' (not a runnable command or path)"));
  };
  if (auto refusal = validate_launch_target(target)) return fail(std::string(*refusal));
  auto plan = context.desktop->plan_launch(target);
  if (!plan && plan.error().code() == "script") return fail(std::string(kLaunchScriptRefusal));
  if (!plan) return not_runnable();
  if (auto denial = launch_denial({plan->names, plan->terminal, plan->categories})) {
    return fail(control_refusal(app_display_name(target), *denial));
  }
  if (auto started = context.desktop->start_launch(*plan); !started) return not_runnable();
  return {};
}

Task<Status> launch_and_focus_app(DesktopContext& context, std::string app) {
  const std::vector<std::string> candidates = app_name_candidates(app);
  if (const std::optional<bool> focused = focus_running_candidate(context, candidates)) {
    if (*focused) co_return Status{};
    co_return fail(ax_failure("could not focus the existing " + debug_text(app) + " window"));
  }
  const std::string exe = known_app_executable(app);
  Status started = shell_open(context, exe);
  // The built-in names are those of another desktop's programs; this desktop may know the name itself.
  if (!started && exe != app) started = shell_open(context, app);
  if (!started) co_return started;
  for (int attempt = 0; attempt < context.timings.launch_focus_attempts; ++attempt) {
    co_await sleep_for(context.timings.launch_poll);
    if (focus_running_candidate(context, candidates) == true) co_return Status{};
  }
  co_return fail(ax_failure("launched " + debug_text(app) + ", but its window could not be focused"));
}

Task<bool> focus_app_window(DesktopContext& context, std::string app) {
  const std::vector<std::string> candidates = app_name_candidates(app);
  for (int attempt = 0; attempt < context.timings.focus_app_attempts; ++attempt) {
    if (attempt > 0) co_await sleep_for(context.timings.focus_app_retry);
    const std::optional<bool> focused = focus_running_candidate(context, candidates);
    if (!focused) co_return false;
    if (*focused) {
      co_await sleep_for(context.timings.focus_app_pause);
      co_return true;
    }
  }
  co_return false;
}

Task<Status> launch_or_focus_app(DesktopContext& context, std::string app) {
  auto launching = launch_and_focus_app(context, app);
  Status focused = co_await std::move(launching);
  auto preparing = prepare_app_accessibility(context, std::move(app));
  co_await std::move(preparing);
  co_return focused;
}

Task<Result<ComputerWindow>> focus_window(DesktopContext& context, ComputerWindow window) {
  const std::uint32_t id = window.id;
  if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) co_return fail(live.error());
  if (!context.desktop->is_window(id)) {
    co_return fail(ax_failure("window " + std::to_string(id) + " is no longer available; list windows again"));
  }
  // A window already in front is taken as it is; one brought forward (the desktop waits until it is
  // active) is given the time to repaint as the active window.
  if (!window_in_front(context, id)) {
    const std::optional<platform::DesktopWindow> listed = listed_window(context, id);
    const bool restoring = listed && listed->minimized;
    // A minimised window has no pixels to compare: whatever it shows once mapped counts as a change.
    const std::uint64_t before = window_picture_hash(context, id).value_or(0);
    if (!context.desktop->activate_window(id)) {
      // Window managers keep back a window of another workspace; switching workspaces is the user's call.
      co_return fail(ax_failure("the desktop refused to focus window " + std::to_string(id) +
                                "; it may be on another workspace: bring it to the front and observe it again"));
    }
    auto settling = await_window_settled(context, id, before, context.timings.focus_settle);
    co_await std::move(settling);
    // The checks below compare where the window is listed with where its accessibility puts it: both
    // are read once it has stopped moving.
    if (restoring) {
      auto placing = await_window_placed(context, id);
      co_await std::move(placing);
    }
  }
  auto fresh = find_target_window(context, id, std::nullopt);
  if (!fresh) co_return fail(fresh.error());
  if (!fresh->focused) {
    co_return fail(ax_failure("window " + std::to_string(id) + " did not become the focused " + window.app +
                              " window; focus that exact window and observe again"));
  }
  auto windows = list_desktop_windows(context);
  if (!windows) co_return fail(windows.error());
  if (count_windows_with_app(*windows, normalize_window_name(fresh->app)) <= 1) co_return *fresh;
  // Several windows of the application: the focused one must also be where its accessibility says.
  const Error refused = ax_failure("window " + std::to_string(id) + " is not the focused " + window.app +
                                   " window; focus that exact window and observe again");
  if (!context.desktop->is_window(id)) co_return fail(refused);
  const std::optional<ElementRef> element = element_from_window(context, id);
  if (!element) co_return fail(refused);
  const std::optional<platform::DesktopRect> box = context.desktop->extents(element_ref(*element));
  if (!box || box->width < 1 || box->height < 1) co_return fail(refused);
  const auto near = [](long a, long b, long limit) { return std::labs(a - b) <= limit; };
  if (near(box->left, fresh->x, 32) && near(box->top, fresh->y, 32) && near(box->width, long(fresh->width), 64) &&
      near(box->height, long(fresh->height), 64)) {
    co_return *fresh;
  }
  co_return fail(refused);
}

}  // namespace tavrin::cua::computer
