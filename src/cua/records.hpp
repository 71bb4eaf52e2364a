// The JSON records of the computer tools: a desktop window, an observation with its screenshot and
// accessibility listing, a pointer action's cursor, an action result, a text reading and a clipboard
// result. Every record is an object with exactly its keys, in byte order; absent optional members are
// left out, never written as null. Also the window-name rules the tools share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::cua {

struct ComputerWindow {
  std::uint32_t id = 0;
  std::string app;      // never blank
  std::string process;  // executable name, empty when unknown
  std::string title;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool focused = false;
  bool minimized = false;
  // Its program's desktop entry or the file behind its process marks it protected; not part of the record.
  bool protected_program = false;
  friend bool operator==(const ComputerWindow&, const ComputerWindow&) = default;
};

struct ComputerScreenshot {
  std::string id;
  std::string path;
  std::string mime_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ComputerScreenshot&, const ComputerScreenshot&) = default;
};

struct ScreenshotFingerprint {
  std::uint64_t hash = 0;
  std::uint8_t mean = 0;
  friend bool operator==(const ScreenshotFingerprint&, const ScreenshotFingerprint&) = default;
};

struct ComputerCursor {
  std::string screenshot_id;
  std::string kind;  // "click", "move", "scroll" or "drag"
  double x = 0;
  double y = 0;
  std::optional<double> end_x;
  std::optional<double> end_y;
  std::optional<std::string> button;
};

struct ComputerObservation {
  ComputerWindow window;
  std::optional<ComputerScreenshot> screenshot;
  std::optional<std::string> accessibility_tree;
};

struct ComputerActionResult {
  bool ok = true;
  std::string action;
  ComputerWindow window;
  std::string detail;
  std::optional<ComputerCursor> cursor;
};

struct ComputerTextReading {
  ComputerWindow window;
  std::string screenshot_id;
  std::string source;
  std::string text;
};

struct ComputerClipboardResult {
  std::string action;
  std::string text;
  std::uint64_t characters = 0;
};

nlohmann::json to_json(const ComputerWindow& window);
nlohmann::json to_json(const ComputerScreenshot& screenshot);
nlohmann::json to_json(const ComputerCursor& cursor);
nlohmann::json to_json(const ComputerObservation& observation);
nlohmann::json to_json(const ComputerActionResult& result);
nlohmann::json to_json(const ComputerTextReading& reading);
nlohmann::json to_json(const ComputerClipboardResult& result);

// Zero-width and bidirectional format characters removed (U+200B–U+200F, U+202A–U+202E, U+2060–U+206F,
// U+FEFF), then lower-cased.
std::string normalize_window_name(std::string_view name);
// The last component of a name written as a path: "/usr/bin/gedit" and "/usr/bin/gedit/" name the program
// gedit. A name without a usable last component, and one without '/', stays as it is.
std::string_view program_file_name(std::string_view app);
// Whether the process name is the program named (a path by its program_file_name), both normalised; never
// for an empty name. Here a window's `app` is its desktop entry's name ("Calculator" for gnome-calculator),
// so a pick of a window by name asks this last, where the application and title rules found none.
bool process_is_program(std::string_view process, std::string_view name);
// A name matches when it equals the window's normalised `app` or lies in its normalised `title`; empty
// names are skipped.
bool window_matches_app_names(const ComputerWindow& window, const std::vector<std::string>& names);
// The windows, in order, that window_matches_app_names accepts; when there are none, those whose normalised
// `process` equals one of the names (a path by its program_file_name).
std::vector<ComputerWindow> windows_matching_app_names(std::vector<ComputerWindow> windows,
                                                       const std::vector<std::string>& names);
// Focused window by app, any window by app, focused window by title, any window by title; when none, the
// same two by process.
std::optional<std::size_t> find_window_by_name(const std::vector<ComputerWindow>& windows, std::string_view name);
// The text after the first double quote, up to the next one or the end; empty without one.
std::string first_quoted_text(std::string_view line);
// "Typed 12 character(s)" or "Replaced with 1 character(s)".
std::string typed_detail(bool replaced, std::uint64_t count);

}  // namespace tavrin::cua
