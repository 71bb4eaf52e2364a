// The whole desktop's input as the X server delivered it, read with the RECORD extension: an all-clients
// context on a connection of its own, without a grab, so nothing is held back from the applications.
// Keys come translated by xkbcommon against the keymap in force when they were pressed: keymap changes
// that clients ask for (xdotool's and our own remaps of a spare key, xmodmap, setxkbmap) are taken from
// the same stream, in order. Keyboard grabs by other clients (pinentry, polkit agents) are followed the
// same way, so a key typed under one is marked as such.
//
//   auto tap = XRecordTap::open({});                 // $DISPLAY
//   for (;;) for (RecordedInput& input : (*tap)->poll()) ...   // every 20 ms or so
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace tavrin::platform::x11 {

// A key that went down (auto-repeat included).
struct RecordedKey {
  std::uint32_t keycode = 0;
  std::uint32_t keysym = 0;       // with the modifiers in force
  std::uint32_t base_keysym = 0;  // the key's first level: what it is called ("i" for Shift+I too)
  // The key's first level in the first layout where that is a Latin letter, when the layout in force
  // gives it none (a Cyrillic or Greek layout): what a shortcut named by a letter is pressed with there.
  // 0 when the layout in force already gives a Latin letter, or no layout does.
  std::uint32_t latin_keysym = 0;
  std::string text;               // UTF-8 the key produces with those modifiers; empty for none
  bool shift = false;
  bool control = false;
  bool alt = false;
  // Another client held an active keyboard grab when the key went down.
  bool grabbed = false;
  // The active window then (_NET_ACTIVE_WINDOW; 0: none).
  std::uint32_t active_window = 0;
};

// The left button went down.
struct RecordedClick {
  std::int32_t x = 0;  // root (screen) coordinates
  std::int32_t y = 0;
  // The managed client window under the point (0: none, the root).
  std::uint32_t window = 0;
};

// _NET_ACTIVE_WINDOW changed to this window (0: none).
struct RecordedActivation {
  std::uint32_t window = 0;
};

using RecordedInput = std::variant<RecordedKey, RecordedClick, RecordedActivation>;

struct XRecordTapOptions {
  std::string display;  // empty: $DISPLAY
};

class XRecordTap {
 public:
  // Fails when the display cannot be opened or has no RECORD or XKB extension.
  [[nodiscard]] static Result<std::unique_ptr<XRecordTap>> open(const XRecordTapOptions& options);
  virtual ~XRecordTap() = default;

  // What arrived since the last call, in the server's order; never waits.
  virtual std::vector<RecordedInput> poll() = 0;
  // _NET_WM_PID of a window (none when it does not say or is gone).
  virtual std::optional<std::uint32_t> window_pid(std::uint32_t window) = 0;
  // The active window now.
  virtual std::uint32_t active_window() = 0;
  // Whether the X display went away: nothing more will arrive.
  virtual bool lost() const = 0;
};

}  // namespace tavrin::platform::x11
