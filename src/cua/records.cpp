#include "cua/records.hpp"

#include <nlohmann/json.hpp>

#include "core/code_points.hpp"
#include "core/text.hpp"

namespace tavrin::cua {

using nlohmann::json;

json to_json(const ComputerWindow& w) {
  return json{{"id", w.id},         {"app", w.app},     {"process", w.process},     {"title", w.title},
              {"x", w.x},           {"y", w.y},         {"width", w.width},         {"height", w.height},
              {"focused", w.focused}, {"minimized", w.minimized}};
}

json to_json(const ComputerScreenshot& s) {
  return json{{"id", s.id}, {"path", s.path}, {"mimeType", s.mime_type}, {"width", s.width}, {"height", s.height}};
}

json to_json(const ComputerCursor& c) {
  json out{{"screenshotId", c.screenshot_id}, {"kind", c.kind}, {"x", c.x}, {"y", c.y}};
  if (c.end_x) out["endX"] = *c.end_x;
  if (c.end_y) out["endY"] = *c.end_y;
  if (c.button) out["button"] = *c.button;
  return out;
}

json to_json(const ComputerObservation& o) {
  json out{{"window", to_json(o.window)}};
  if (o.screenshot) out["screenshot"] = to_json(*o.screenshot);
  if (o.accessibility_tree) out["accessibility"] = json{{"tree", *o.accessibility_tree}};
  return out;
}

json to_json(const ComputerActionResult& r) {
  json out{{"ok", r.ok}, {"action", r.action}, {"window", to_json(r.window)}, {"detail", r.detail}};
  if (r.cursor) out["cursor"] = to_json(*r.cursor);
  return out;
}

json to_json(const ComputerTextReading& r) {
  return json{{"window", to_json(r.window)}, {"screenshotId", r.screenshot_id}, {"source", r.source}, {"text", r.text}};
}

json to_json(const ComputerClipboardResult& r) {
  return json{{"action", r.action}, {"text", r.text}, {"characters", r.characters}};
}

std::string normalize_window_name(std::string_view name) {
  // Zero-width, direction and other invisible format characters are dropped.
  const std::string kept = rewrite_code_points(name, [](char32_t c, std::string&) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           c == 0xFEFF;
  });
  return unicode_lowercase(kept, true);
}

std::string_view program_file_name(std::string_view app) {
  std::string_view path = app;
  for (;;) {
    if (path.ends_with('/')) path.remove_suffix(1);
    else if (path == "." || path.ends_with("/.")) path.remove_suffix(1);
    else break;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.empty() || last == ".." ? app : last;
}

bool window_matches_app_names(const ComputerWindow& window, const std::vector<std::string>& names) {
  const std::string app = normalize_window_name(window.app);
  const std::string title = normalize_window_name(window.title);
  for (const std::string& name : names) {
    const std::string wanted = normalize_window_name(name);
    if (wanted.empty()) continue;
    if (app == wanted || title.find(wanted) != std::string::npos) return true;
  }
  return false;
}

bool process_is_program(std::string_view process, std::string_view name) {
  // A program named by its path ("/usr/bin/mousepad") is the process of that file's name, as
  // find_running_app takes it; otherwise the window it brought forward would never be found.
  const std::string wanted = normalize_window_name(program_file_name(name));
  return !wanted.empty() && normalize_window_name(process) == wanted;
}

namespace {

// Here a window's `app` is its desktop entry's name, which often differs from its program's
// ("Calculator", gnome-calculator); the program's name is therefore asked only when the application and
// title rules find no window at all, so it never picks another window than they would.
bool window_process_is(const ComputerWindow& window, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (process_is_program(window.process, name)) return true;
  }
  return false;
}

}  // namespace

std::vector<ComputerWindow> windows_matching_app_names(std::vector<ComputerWindow> windows,
                                                       const std::vector<std::string>& names) {
  std::vector<ComputerWindow> out;
  for (const ComputerWindow& window : windows) {
    if (window_matches_app_names(window, names)) out.push_back(window);
  }
  if (!out.empty()) return out;
  for (ComputerWindow& window : windows) {
    if (window_process_is(window, names)) out.push_back(std::move(window));
  }
  return out;
}

std::optional<std::size_t> find_window_by_name(const std::vector<ComputerWindow>& windows, std::string_view name) {
  const std::string wanted = normalize_window_name(name);
  const auto pass = [&](auto&& accepts) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (accepts(windows[i])) return i;
    }
    return std::nullopt;
  };
  const auto by_app = [&](const ComputerWindow& w) { return normalize_window_name(w.app) == wanted; };
  const auto by_title = [&](const ComputerWindow& w) {
    return normalize_window_name(w.title).find(wanted) != std::string::npos;
  };
  if (auto i = pass([&](const ComputerWindow& w) { return w.focused && by_app(w); })) return i;
  if (auto i = pass(by_app)) return i;
  if (auto i = pass([&](const ComputerWindow& w) { return w.focused && by_title(w); })) return i;
  if (auto i = pass(by_title)) return i;
  // Only where no application or title matches: the program's name (see window_process_is).
  const std::vector<std::string> names{std::string(name)};
  if (auto i = pass([&](const ComputerWindow& w) { return w.focused && window_process_is(w, names); })) return i;
  return pass([&](const ComputerWindow& w) { return window_process_is(w, names); });
}

std::string first_quoted_text(std::string_view line) {
  const std::size_t open = line.find('"');
  if (open == std::string_view::npos) return {};
  const std::string_view rest = line.substr(open + 1);
  return std::string(rest.substr(0, rest.find('"')));
}

std::string typed_detail(bool replaced, std::uint64_t count) {
  return std::string(replaced ? "Replaced with " : "Typed ") + std::to_string(count) + " character(s)";
}

}  // namespace tavrin::cua
