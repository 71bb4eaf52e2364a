// Keys for characters the keyboard map lacks: a spare key code each, assigned for a burst of typing and
// put back once the windows that got keys on them have read their events. Used under the desktop's lock.
#pragma once

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "platform/computer_desktop.hpp"

namespace tavrin::platform::x11 {

// Which character a key produces, and whether Shift must be held for it.
struct KeyChoice {
  KeyCode code = 0;
  bool shift = false;
};

inline KeySym keysym_for_character(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return KeySym(c);
  if (c == U'\t') return XK_Tab;
  if (c == U'\n' || c == U'\r') return XK_Return;
  return KeySym(0x01000000u | std::uint32_t(c));
}

// The server's keyboard map as it is now: other clients (another desktop of ours, xdotool) change it
// too, and this connection's own copy of it may lag behind their changes.
struct ServerKeymap {
  int min_code = 0;
  int per_code = 0;
  std::vector<KeySym> syms;
  KeySym at(KeyCode code, int level) const {
    const std::size_t index = std::size_t(code - min_code) * std::size_t(per_code) + std::size_t(level);
    return level < per_code && index < syms.size() ? syms[index] : NoSymbol;
  }
  bool empty_at(KeyCode code) const {
    for (int level = 0; level < per_code; ++level) {
      if (at(code, level) != NoSymbol) return false;
    }
    return true;
  }
};

class SpareKeyCodes {
 public:
  SpareKeyCodes(Display* display, Window root, std::string display_name, std::chrono::milliseconds release_wait,
                std::shared_ptr<const Clock> clock)
      : display_(display), root_(root), display_name_(std::move(display_name)), release_wait_(release_wait),
        clock_(std::move(clock)) {}

  std::map<KeySym, KeyChoice> prepare_characters(std::span<const InputEvent> events);
  void note_reader(const std::map<KeySym, KeyChoice>& keys);
  void restore();

 private:
  ServerKeymap read_server_keymap() const;
  void find_spare_keys(const ServerKeymap& map);
  void wait_for_readers();

  Display* const display_;
  const Window root_;
  const std::string display_name_;  // the listener's display: the ping answers come to its root window
  const std::chrono::milliseconds release_wait_;
  const std::shared_ptr<const Clock> clock_;
  std::vector<KeyCode> spares_;
  std::vector<KeyCode> spare_order_;  // least recently assigned first
  std::map<KeySym, KeyCode> spare_for_;
  std::vector<Window> key_readers_;  // windows that got keys on assigned codes since the last ping
  unsigned long ping_serial_ = 0;
};

}  // namespace tavrin::platform::x11
