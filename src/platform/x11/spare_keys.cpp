#include "platform/x11/spare_keys.hpp"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <set>

#include "platform/x11/display/x_display.hpp"

namespace tavrin::platform::x11 {
namespace {

std::optional<KeyChoice> mapped_key(const ServerKeymap& map, KeySym sym) {
  const std::size_t codes = map.per_code > 0 ? map.syms.size() / std::size_t(map.per_code) : 0;
  for (std::size_t i = 0; i < codes; ++i) {
    const KeyCode code = KeyCode(map.min_code + int(i));
    if (map.at(code, 0) == sym) return KeyChoice{code, false};
    if (map.at(code, 1) == sym) return KeyChoice{code, true};
  }
  return std::nullopt;
}

}  // namespace

ServerKeymap SpareKeyCodes::read_server_keymap() const {
  ServerKeymap map;
  int max_code = 0;
  XDisplayKeycodes(display_, &map.min_code, &max_code);
  KeySym* syms = XGetKeyboardMapping(display_, KeyCode(map.min_code), max_code - map.min_code + 1, &map.per_code);
  if (syms == nullptr) return map;
  map.syms.assign(syms, syms + std::size_t(max_code - map.min_code + 1) * std::size_t(map.per_code));
  XFree(syms);
  return map;
}

// The key of every character of the burst, from the server's map as it is now. Characters the map
// lacks get a spare key code each before the burst starts, so the application reads the new map
// before it reads their keys; a code is only reused for another character in a later burst, and never
// one another client has taken since.
std::map<KeySym, KeyChoice> SpareKeyCodes::prepare_characters(std::span<const InputEvent> events) {
  std::map<KeySym, KeyChoice> keys;
  std::vector<KeySym> wanted;
  for (const InputEvent& event : events) {
    if (event.kind != InputEvent::Kind::character) continue;
    const KeySym sym = keysym_for_character(event.character);
    if (std::find(wanted.begin(), wanted.end(), sym) == wanted.end()) wanted.push_back(sym);
  }
  if (wanted.empty()) return keys;
  const ServerKeymap map = read_server_keymap();
  // An assignment someone else undid or overwrote is ours no longer.
  std::erase_if(spare_for_, [&](const auto& entry) { return map.at(entry.second, 0) != entry.first; });
  std::vector<KeySym> missing;
  for (KeySym sym : wanted) {
    if (auto it = spare_for_.find(sym); it != spare_for_.end()) {
      keys[sym] = KeyChoice{it->second, false};
    } else if (std::optional<KeyChoice> key = mapped_key(map, sym)) {
      keys[sym] = *key;
    } else {
      missing.push_back(sym);
    }
  }
  if (missing.empty()) return keys;
  if (spares_.empty()) find_spare_keys(map);
  std::set<KeyCode> used_now;
  for (const auto& [sym, key] : keys) used_now.insert(key.code);
  bool assigned = false;
  for (KeySym sym : missing) {
    const auto ours = [&](KeyCode code) {
      return std::any_of(spare_for_.begin(), spare_for_.end(), [&](const auto& entry) { return entry.second == code; });
    };
    auto slot = std::find_if(spare_order_.begin(), spare_order_.end(), [&](KeyCode code) {
      return !used_now.contains(code) && (ours(code) || map.empty_at(code));
    });
    if (slot == spare_order_.end()) break;
    const KeyCode code = *slot;
    spare_order_.erase(slot);
    spare_order_.push_back(code);
    std::erase_if(spare_for_, [&](const auto& entry) { return entry.second == code; });
    if (ours(code)) wait_for_readers();
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(display_, code, 2, both, 1);
    spare_for_[sym] = code;
    keys[sym] = KeyChoice{code, false};
    used_now.insert(code);
    assigned = true;
  }
  XSync(display_, False);
  // The window in front is pinged once it has the map's change in its queue: its answer says it has read
  // the change, so a key on a new code cannot reach it before its map has that code (a character typed
  // through a new code was seen lost that way).
  if (assigned) {
    note_reader(keys);
    wait_for_readers();
  }
  return keys;
}

void SpareKeyCodes::find_spare_keys(const ServerKeymap& map) {
  const int codes = map.per_code > 0 ? int(map.syms.size()) / map.per_code : 0;
  // From the top: the low codes are the ones real keyboards use.
  for (int i = codes - 1; i >= 0 && spares_.size() < 32; --i) {
    const KeyCode code = KeyCode(map.min_code + i);
    if (map.empty_at(code)) spares_.push_back(code);
  }
  spare_order_ = spares_;
}

// Each code goes back to no symbol unless another client has put something else on it since.
void SpareKeyCodes::restore() {
  if (spare_for_.empty()) return;
  wait_for_readers();
  const ServerKeymap map = read_server_keymap();
  for (const auto& [sym, code] : spare_for_) {
    if (map.at(code, 0) != sym) continue;
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display_, code, 2, none, 1);
  }
  spare_for_.clear();
  XSync(display_, False);
}

// An application reads the keyboard map when it gets round to its key events, not when they were sent:
// a code put back to no symbol before then reaches it as no character at all. The windows that got
// keys on assigned codes are pinged (_NET_WM_PING) before an assignment is undone; a window answers
// once it has read every event sent to it before the ping.
void SpareKeyCodes::note_reader(const std::map<KeySym, KeyChoice>& keys) {
  const bool spare = std::any_of(keys.begin(), keys.end(), [&](const auto& entry) {
    return std::any_of(spare_for_.begin(), spare_for_.end(), [&](const auto& s) { return s.second == entry.second.code; });
  });
  if (!spare) return;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  // The focus may rest on a child of the window that speaks the window-manager protocols.
  XErrorTrap trap(display_);
  const Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
  for (Window at = focus; at != 0 && at != PointerRoot && at != root_;) {
    Atom* list = nullptr;
    int count = 0;
    bool answers = false;
    if (XGetWMProtocols(display_, at, &list, &count) != 0) {
      answers = std::find(list, list + count, ping) != list + count;
      XFree(list);
    }
    if (answers) {
      if (std::find(key_readers_.begin(), key_readers_.end(), at) == key_readers_.end()) key_readers_.push_back(at);
      return;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display_, at, &root, &parent, &children, &n) == 0) return;
    if (children != nullptr) XFree(children);
    at = parent;
  }
}

void SpareKeyCodes::wait_for_readers() {
  if (key_readers_.empty()) return;
  std::vector<Window> readers = std::move(key_readers_);
  key_readers_.clear();
  // Answers come to the root window; a connection of its own listens there, so that this one never
  // fills with the root's events.
  auto listener = open_x_display(display_name_, "key mapping listener");
  if (!listener) return;
  Display* const listen = (*listener)->get();
  const Window root = DefaultRootWindow(listen);
  XSelectInput(listen, root, SubstructureNotifyMask);
  const Atom protocols = XInternAtom(listen, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(listen, "_NET_WM_PING", False);
  std::set<Window> waiting;
  const long first = long(ping_serial_ + 1);
  for (Window window : readers) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(ping);
    event.xclient.data.l[1] = long(++ping_serial_);
    event.xclient.data.l[2] = long(window);
    // A window gone since answers nothing; its error must not end the wait. Its end, should it go before
    // it answers, ends the wait for it too.
    XErrorTrap trap(listen);
    XSelectInput(listen, window, StructureNotifyMask);
    XSendEvent(listen, window, False, NoEventMask, &event);
    if (!trap.failed()) waiting.insert(window);
  }
  // The answer is what counts, however long a loaded machine takes to give it: the limit is only for a
  // window that stopped answering at all.
  const auto deadline = clock_->monotonic_now() + release_wait_;
  while (!waiting.empty()) {
    while (!waiting.empty() && XPending(listen) > 0) {
      XEvent event{};
      XNextEvent(listen, &event);
      if (event.type == ClientMessage && event.xclient.message_type == protocols &&
          Atom(event.xclient.data.l[0]) == ping && event.xclient.data.l[1] >= first) {
        waiting.erase(Window(event.xclient.data.l[2]));
      } else if (event.type == DestroyNotify) {
        waiting.erase(event.xdestroywindow.window);
      }
    }
    if (waiting.empty() || (*listener)->lost()) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_->monotonic_now());
    if (left.count() <= 0) break;
    pollfd readable{ConnectionNumber(listen), POLLIN, 0};
    (void)::poll(&readable, 1, int(std::min<std::int64_t>(left.count(), INT_MAX)));
  }
}

}  // namespace tavrin::platform::x11
