// Processes, the list of targetable windows and the window an action works on.
#include <algorithm>
#include <cmath>

#include "core/text.hpp"
#include "cua/computer/live.hpp"
#include "cua/target_policy.hpp"

namespace tavrin::cua::computer {

std::string debug_text(std::string_view text) { return quoted_literal(text); }

std::uint64_t scalar_count(std::string_view text) {
  std::uint64_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    std::size_t length = 1;
    (void)decode_utf8_at(text, pos, length);
    pos += std::max<std::size_t>(length, 1);
  }
  return count;
}

ElementRef wrap_element(platform::AccessibleRef element) { return std::make_shared<DesktopElement>(std::move(element)); }

const platform::AccessibleRef& element_ref(const ElementRef& element) {
  return static_cast<const DesktopElement&>(*element).ref;
}

std::string strip_exe_suffix(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.size() - dot == 4) {
    std::string suffix(name.substr(dot));
    std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (suffix == ".exe") return std::string(name.substr(0, dot));
  }
  return std::string(name);
}

std::map<std::uint32_t, std::string> process_name_map(DesktopContext& context) {
  std::map<std::uint32_t, std::string> names;
  for (const platform::DesktopProcess& process : context.desktop->processes()) {
    names[process.pid] = strip_exe_suffix(lossy_utf8(process.executable));
  }
  return names;
}

std::optional<std::string> process_exe_name(DesktopContext& context, std::uint32_t pid) {
  for (const platform::DesktopProcess& process : context.desktop->processes()) {
    if (process.pid == pid) return strip_exe_suffix(lossy_utf8(process.executable));
  }
  return std::nullopt;
}

std::optional<std::uint32_t> find_process_window(DesktopContext& context, std::uint32_t pid) {
  platform::ComputerDesktop& desktop = *context.desktop;
  if (auto front = desktop.foreground_window()) {
    if (desktop.window_pid(*front) == pid) return front;
  }
  auto windows = desktop.list_windows();
  if (!windows) return std::nullopt;
  for (const platform::DesktopWindow& window : *windows) {
    if (window.pid == pid) return window.id;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> stacked_window_pids(DesktopContext& context) {
  std::vector<std::uint32_t> stacked;
  if (auto front = context.desktop->foreground_window()) {
    if (auto pid = context.desktop->window_pid(*front)) stacked.push_back(*pid);
  }
  if (auto windows = context.desktop->list_windows()) {
    for (const platform::DesktopWindow& window : *windows) {
      if (window.pid && !window.minimized) stacked.push_back(*window.pid);
    }
  }
  return stacked;
}

std::optional<std::uint32_t> find_running_app(DesktopContext& context, std::string_view app) {
  // The last component of the name taken as a path: "/usr/bin/gedit/" names gedit as "/usr/bin/gedit" does.
  const std::string_view file = program_file_name(app);
  const std::string query = normalize_window_name(strip_exe_suffix(file));
  // Every name begins with nothing: an empty query would pick whichever program's window is in front.
  if (query.empty()) return std::nullopt;
  std::vector<std::uint32_t> exact, prefix, substring;
  for (const platform::DesktopProcess& process : context.desktop->processes()) {
    const std::string name = normalize_window_name(strip_exe_suffix(lossy_utf8(process.executable)));
    if (name == query) exact.push_back(process.pid);
    else if (name.starts_with(query)) prefix.push_back(process.pid);
    else if (name.find(query) != std::string::npos) substring.push_back(process.pid);
  }
  // Of several processes by that name, the one whose window the user has in front: the active window's,
  // else the one highest in the stacking order.
  const std::vector<std::uint32_t> stacked = stacked_window_pids(context);
  for (const std::vector<std::uint32_t>* tier : {&exact, &prefix, &substring}) {
    if (tier->empty()) continue;
    for (std::uint32_t pid : stacked) {
      if (std::find(tier->begin(), tier->end(), pid) != tier->end()) return pid;
    }
    for (std::uint32_t pid : *tier) {
      if (find_process_window(context, pid)) return pid;
    }
    return tier->front();
  }
  return std::nullopt;
}

Result<std::vector<ComputerWindow>> list_desktop_windows(DesktopContext& context) {
  auto listed = context.desktop->list_windows();
  if (!listed) return fail(ax_failure("list windows failed: " + listed.error().what()));
  const std::map<std::uint32_t, std::string> names = process_name_map(context);
  const std::uint32_t own = context.desktop->own_pid();
  const auto ours = [](const std::string& name) {
    const std::string normal = strip_exe_suffix(normalize_window_name(name));
    return normal == "tavrin" || normal == "tavrin-ostrel";
  };
  std::vector<ComputerWindow> out;
  for (const platform::DesktopWindow& window : *listed) {
    if (window.pid == own) continue;
    if (window.width < 2 || window.height < 2 || trim_unicode_space(window.app).empty()) continue;
    ComputerWindow described;
    described.id = window.id;
    described.app = window.app;
    if (window.pid) {
      if (auto it = names.find(*window.pid); it != names.end()) described.process = it->second;
    }
    if (ours(described.app) || ours(described.process)) continue;
    described.title = window.title;
    described.x = window.x;
    described.y = window.y;
    described.width = window.width;
    described.height = window.height;
    described.focused = window.focused;
    described.minimized = window.minimized;
    // Judged as a launch of its program would be, not only by the names the window shows.
    described.protected_program =
        launch_denial({window.program.names, window.program.terminal, window.program.categories}).has_value();
    out.push_back(std::move(described));
  }
  return out;
}

Result<std::vector<ComputerWindow>> list_computer_windows(DesktopContext& context) {
  return list_desktop_windows(context);
}

bool protected_window(const ComputerWindow& window) {
  return window.protected_program || protected_app_denial(window.app, window.process).has_value();
}

bool protected_window(DesktopContext& context, const platform::DesktopWindow& window) {
  if (launch_denial({window.program.names, window.program.terminal, window.program.categories})) return true;
  const std::optional<std::string> process = window.pid ? process_exe_name(context, *window.pid) : std::nullopt;
  return protected_app_denial(window.app, process.value_or("")).has_value();
}

std::optional<std::string_view> window_denial(DesktopContext& context, std::uint32_t window) {
  auto windows = context.desktop->list_windows();
  if (!windows) return std::nullopt;
  for (const platform::DesktopWindow& w : *windows) {
    if (w.id != window) continue;
    if (w.pid && *w.pid == context.desktop->own_pid()) return kProtectedAppText;
    if (auto denial = launch_denial({w.program.names, w.program.terminal, w.program.categories})) return denial;
    const std::optional<std::string> process = w.pid ? process_exe_name(context, *w.pid) : std::nullopt;
    return protected_app_denial(w.app, process.value_or(""));
  }
  return std::nullopt;
}

std::size_t count_windows_with_app(const std::vector<ComputerWindow>& windows, std::string_view normalised_name) {
  return std::size_t(std::count_if(windows.begin(), windows.end(), [&](const ComputerWindow& window) {
    return normalize_window_name(window.app) == normalised_name;
  }));
}

Result<std::vector<ComputerWindow>> matching_open_windows(DesktopContext& context, std::string_view app) {
  const std::vector<std::string> candidates = app_name_candidates(app);
  auto windows = list_computer_windows(context);
  if (!windows) return fail(windows.error());
  return windows_matching_app_names(std::move(*windows), candidates);
}

Status ensure_window_in_front_at(DesktopContext& context, std::uint32_t window, double x, double y) {
  auto listed = context.desktop->list_windows();
  if (!listed) return fail(ax_failure("list windows failed: " + listed.error().what()));
  // The pixel the pointer lands on, rounded as the input rounds it: a point in the last half pixel of the
  // target lands on the pixel beside it.
  x = std::round(x);
  y = std::round(y);
  // Front first: the first window that holds the point is the one the input reaches.
  for (const platform::DesktopWindow& candidate : *listed) {
    if (candidate.minimized || !candidate.viewable) continue;
    if (x < double(candidate.x) || y < double(candidate.y) || x >= double(candidate.x) + double(candidate.width) ||
        y >= double(candidate.y) + double(candidate.height)) {
      continue;
    }
    if (candidate.id == window) return {};
    const std::string_view name = trim_unicode_space(candidate.app);
    return fail(ax_failure("window " + std::to_string(candidate.id) +
                           (name.empty() ? "" : " (" + std::string(name) + ")") + " is in front of window " +
                           std::to_string(window) +
                           " at that point, so no button or wheel was used there. Observe the window in front, or "
                           "activate window " + std::to_string(window) + " and observe it again"));
  }
  return {};
}

Result<ComputerWindow> find_target_window(DesktopContext& context, std::optional<std::uint32_t> window_id,
                                          std::optional<std::string_view> app) {
  auto windows = list_desktop_windows(context);
  if (!windows) return fail(windows.error());
  if (window_id) {
    for (const ComputerWindow& window : *windows) {
      if (window.id == *window_id) return window;
    }
    return fail(ax_failure("window " + std::to_string(*window_id) + " is no longer available; list windows again"));
  }
  if (app && !trim_unicode_space(*app).empty()) {
    if (auto index = find_window_by_name(*windows, *app)) return (*windows)[*index];
    return fail(
        ax_failure("no open window matches " + debug_text(*app) + "; use computer.launch or computer.list_windows"));
  }
  if (auto front = context.desktop->foreground_window()) {
    if (auto pid = context.desktop->window_pid(*front)) {
      if (auto exe = process_exe_name(context, *pid)) {
        const std::string wanted = normalize_window_name(*exe);
        for (const ComputerWindow& window : *windows) {
          if (normalize_window_name(window.app) == wanted) return window;
        }
      }
    }
  }
  for (const ComputerWindow& window : *windows) {
    if (window.focused) return window;
  }
  return fail(ax_failure("no targetable desktop window is open; launch an app first"));
}

}  // namespace tavrin::cua::computer
