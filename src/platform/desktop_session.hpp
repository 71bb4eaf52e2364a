// The user's desktop session as the program asks about it: the languages the user prefers for
// interfaces, and whether the interactive desktop can be used right now (not locked) with how long
// the user has been idle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace tavrin::platform {

// Language tags, most preferred first ("de-DE", "en-GB"), from LANGUAGE, then LC_ALL, LC_MESSAGES and
// LANG; "C" and "POSIX" name no language. Empty when none is set.
std::vector<std::string> preferred_ui_languages();

struct InputDesktop {
  bool unlocked = true;
  std::uint64_t idle_seconds = 0;
};

// Locked when $DISPLAY is unset or cannot be opened, when logind's LockedHint of this process's session
// says so (logind's absence locks nothing), or when the screen is covered (`screen_covered`); idle is the
// X screen saver extension's time since the last input on $DISPLAY (0 without a display or the extension).
InputDesktop read_input_desktop();

// Whether nothing of the screen can be seen: every monitor lies under a shown override-redirect window
// that takes input (a screen locker's, which also takes the keys). Overlays that let input through cover
// nothing. False when the display cannot be opened.
bool screen_covered(const std::string& display);
// The same on an open connection (the caller's, used by one thread at a time).
bool screen_covered(Display* display);

}  // namespace tavrin::platform
