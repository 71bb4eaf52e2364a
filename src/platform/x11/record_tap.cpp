#include "platform/x11/record_tap.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XKB.h>
#include <X11/extensions/record.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>
#undef Status

#include <cstring>
#include <map>
#include <set>

#include "platform/x11/display/x_display.hpp"

namespace tavrin::platform::x11 {
namespace {

// XInput 2's grab requests (XI2proto.h), and Xorg's master keyboard.
constexpr unsigned char kXIGrabDevice = 51;
constexpr unsigned char kXIUngrabDevice = 52;
constexpr std::uint16_t kMasterKeyboard = 3;

struct Datum {
  int category = 0;
  XID client = 0;
  std::vector<unsigned char> bytes;
};

std::uint16_t read16(const std::vector<unsigned char>& b, std::size_t at) {
  std::uint16_t v = 0;
  if (at + 2 <= b.size()) std::memcpy(&v, b.data() + at, 2);
  return v;
}

std::uint32_t read32(const std::vector<unsigned char>& b, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

class XRecordTapImpl final : public XRecordTap {
 public:
  XRecordTapImpl(std::unique_ptr<XDisplay> control, std::unique_ptr<XDisplay> data)
      : control_(std::move(control)), data_(std::move(data)) {}

  ~XRecordTapImpl() override {
    Display* c = control_->get();
    if (context_ != 0) {
      XErrorTrap trap(c);
      XRecordDisableContext(c, context_);
      XRecordFreeContext(c, context_);
      XSync(c, False);
    }
    // The data connection hands what it still holds to the callback as it closes: dropped.
    closing_ = true;
    data_.reset();
    if (state_ != nullptr) xkb_state_unref(state_);
    if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
    if (xkb_ != nullptr) xkb_context_unref(xkb_);
  }

  Status start() {
    Display* c = control_->get();
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(c, &major, &minor)) return std::unexpected(Error("the X server has no RECORD extension"));
    xcb_ = XGetXCBConnection(c);
    if (!xkb_x11_setup_xkb_extension(xcb_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
      return std::unexpected(Error("the X server has no XKB extension"));
    }
    device_ = xkb_x11_get_core_keyboard_device_id(xcb_);
    xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (xkb_ == nullptr || device_ < 0 || !load_keymap()) return std::unexpected(Error("cannot read the X keymap"));

    root_ = DefaultRootWindow(c);
    active_atom_ = XInternAtom(c, "_NET_ACTIVE_WINDOW", False);
    pid_atom_ = XInternAtom(c, "_NET_WM_PID", False);
    wm_state_atom_ = XInternAtom(c, "WM_STATE", False);
    // At least one client hears of the root's property changes, so that the context records them.
    XSelectInput(c, root_, PropertyChangeMask);
    active_ = read_active();

    int event = 0, error = 0;
    int xkb_major = 0, xi_major = 0;
    XQueryExtension(c, "XKEYBOARD", &xkb_major, &event, &error);
    const bool xi = XQueryExtension(c, "XInputExtension", &xi_major, &event, &error);
    xkb_major_ = xkb_major;
    xi_major_ = xi ? xi_major : -1;

    std::vector<XRecordRange*> ranges;
    const auto range = [&ranges] {
      XRecordRange* r = XRecordAllocRange();
      ranges.push_back(r);
      return r;
    };
    XRecordRange* input = range();
    input->device_events.first = KeyPress;
    input->device_events.last = ButtonPress;
    input->delivered_events.first = input->delivered_events.last = PropertyNotify;
    input->core_requests.first = X_GrabKeyboard;
    input->core_requests.last = X_UngrabKeyboard;
    input->core_replies.first = input->core_replies.last = X_GrabKeyboard;
    XRecordRange* mapping = range();
    mapping->delivered_events.first = mapping->delivered_events.last = MappingNotify;
    mapping->core_requests.first = mapping->core_requests.last = X_ChangeKeyboardMapping;
    for (const unsigned short request : {X_kbSetMap, X_kbGetKbdByName, X_kbLatchLockState}) {
      XRecordRange* r = range();
      r->ext_requests.ext_major.first = r->ext_requests.ext_major.last = static_cast<unsigned char>(xkb_major);
      r->ext_requests.ext_minor.first = r->ext_requests.ext_minor.last = request;
    }
    if (xi) {
      XRecordRange* r = range();
      r->ext_requests.ext_major.first = r->ext_requests.ext_major.last = static_cast<unsigned char>(xi_major);
      r->ext_requests.ext_minor.first = kXIGrabDevice;
      r->ext_requests.ext_minor.last = kXIUngrabDevice;
      r->ext_replies.ext_major.first = r->ext_replies.ext_major.last = static_cast<unsigned char>(xi_major);
      r->ext_replies.ext_minor.first = r->ext_replies.ext_minor.last = kXIGrabDevice;
    }
    XRecordClientSpec clients = XRecordAllClients;
    {
      XErrorTrap trap(c);
      context_ = XRecordCreateContext(c, 0, &clients, 1, ranges.data(), static_cast<int>(ranges.size()));
      if (trap.failed()) context_ = 0;
    }
    for (XRecordRange* r : ranges) XFree(r);
    if (context_ == 0) return std::unexpected(Error("cannot create a RECORD context"));
    XSync(c, False);
    // No trap and no XSync here: from now on the data connection only carries the context's stream.
    if (!XRecordEnableContextAsync(data_->get(), context_, &XRecordTapImpl::intercept, reinterpret_cast<XPointer>(this))) {
      return std::unexpected(Error("cannot enable the RECORD context"));
    }
    return {};
  }

  std::vector<RecordedInput> poll() override {
    XRecordProcessReplies(data_->get());
    // The root's property changes this connection selected only to have them recorded.
    Display* c = control_->get();
    while (XPending(c) > 0) {
      XEvent discarded;
      XNextEvent(c, &discarded);
    }
    std::vector<RecordedInput> out;
    std::vector<Datum> taken = std::move(pending_);
    pending_.clear();
    for (const Datum& datum : taken) handle(datum, out);
    return out;
  }

  std::optional<std::uint32_t> window_pid(std::uint32_t window) override {
    if (window == 0) return std::nullopt;
    const std::vector<unsigned long> values = cardinals(window, pid_atom_, XA_CARDINAL);
    if (values.empty() || values.front() == 0) return std::nullopt;
    return static_cast<std::uint32_t>(values.front());
  }

  std::uint32_t active_window() override { return read_active(); }

  bool lost() const override { return control_->lost() || data_->lost(); }

 private:
  static void intercept(XPointer closure, XRecordInterceptData* data) {
    auto* self = reinterpret_cast<XRecordTapImpl*>(closure);
    if (self->closing_) {
      XRecordFreeData(data);
      return;
    }
    Datum datum;
    datum.category = data->category;
    datum.client = data->id_base;
    if (data->data != nullptr && data->data_len > 0) {
      datum.bytes.assign(data->data, data->data + std::size_t(data->data_len) * 4);
    }
    XRecordFreeData(data);
    self->pending_.push_back(std::move(datum));
  }

  void handle(const Datum& datum, std::vector<RecordedInput>& out) {
    if (datum.category == XRecordClientDied) {
      grabs_.erase(datum.client);
      asked_.erase(datum.client);
      return;
    }
    if (datum.bytes.empty()) return;
    const unsigned char type = datum.bytes[0];
    if (datum.category == XRecordFromClient) {
      client_request(datum, type);
      return;
    }
    if (datum.category != XRecordFromServer) return;
    if (type == X_Reply) {
      grab_reply(datum);
      return;
    }
    switch (type & 0x7f) {
      case KeyPress: key_down(datum.bytes[1], out); break;
      case KeyRelease:
        down_.erase(datum.bytes[1]);
        if (state_ != nullptr) xkb_state_update_key(state_, datum.bytes[1], XKB_KEY_UP);
        break;
      case ButtonPress:
        if (datum.bytes[1] == Button1) {
          const auto x = static_cast<std::int16_t>(read16(datum.bytes, 20));
          const auto y = static_cast<std::int16_t>(read16(datum.bytes, 22));
          out.emplace_back(RecordedClick{x, y, client_at(x, y)});
        }
        break;
      case PropertyNotify:
        // xPropertyEvent: window at 4, atom at 8. One copy for every client that hears of it.
        if (read32(datum.bytes, 4) == root_ && read32(datum.bytes, 8) == active_atom_) {
          const std::uint32_t now = read_active();
          if (now != active_) {
            active_ = now;
            out.emplace_back(RecordedActivation{now});
          }
        }
        break;
      case MappingNotify:
        keymap_stale_ = true;
        break;
      default:
        break;
    }
  }

  void client_request(const Datum& datum, unsigned char major) {
    const std::vector<unsigned char>& b = datum.bytes;
    if (major == X_GrabKeyboard) {
      asked_[datum.client] = Asked::core;
    } else if (major == X_UngrabKeyboard) {
      grabs_.erase(datum.client);
    } else if (major == X_ChangeKeyboardMapping && b.size() >= 8) {
      // The core mapping as asked for, taken now: by the time the notify comes round the client may have
      // put the key back already (xdotool types a character on a spare key and then clears it).
      const unsigned count = b[1];
      const unsigned first = b[4];
      const unsigned per = b[5];
      for (unsigned k = 0; k < count; ++k) {
        std::vector<std::uint32_t> syms;
        for (unsigned level = 0; level < per; ++level) syms.push_back(read32(b, 8 + 4 * (k * per + level)));
        overrides_[first + k] = std::move(syms);
      }
      keymap_stale_ = true;
    } else if (int(major) == xkb_major_ && b.size() >= 10 && b[1] == X_kbLatchLockState) {
      // A layout switched by a request (a desktop's layout indicator) rather than by a key: the keys after
      // it read in that layout. xkbLatchLockState: lockGroup at 8, groupLock at 9.
      if (b[8] != 0 && state_ != nullptr) {
        xkb_state_update_mask(state_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                              xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                              xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                              xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_DEPRESSED),
                              xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_LATCHED), b[9]);
      }
    } else if (int(major) == xkb_major_) {
      // A whole new keymap (setxkbmap): the core requests seen so far are part of what it replaces.
      overrides_.clear();
      keymap_stale_ = true;
    } else if (int(major) == xi_major_ && b.size() >= 2) {
      if (b[1] == kXIGrabDevice && read16(b, 16) == kMasterKeyboard) {
        asked_[datum.client] = Asked::xi;
      } else if (b[1] == kXIGrabDevice) {
        asked_.erase(datum.client);
      } else if (b[1] == kXIUngrabDevice && read16(b, 8) == kMasterKeyboard) {
        grabs_.erase(datum.client);
      }
    }
  }

  void grab_reply(const Datum& datum) {
    auto asked = asked_.find(datum.client);
    if (asked == asked_.end()) return;
    const std::size_t at = asked->second == Asked::core ? 1 : 8;
    if (at < datum.bytes.size() && datum.bytes[at] == GrabSuccess) grabs_.insert(datum.client);
    asked_.erase(asked);
  }

  void key_down(std::uint32_t keycode, std::vector<RecordedInput>& out) {
    if (keymap_stale_) {
      reload_keymap();
      keymap_stale_ = false;
    }
    if (state_ == nullptr) return;
    RecordedKey key;
    key.keycode = keycode;
    key.shift = xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE) > 0;
    key.control = xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0;
    key.alt = xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_ALT, XKB_STATE_MODS_EFFECTIVE) > 0;
    const bool caps = xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_CAPS, XKB_STATE_MODS_EFFECTIVE) > 0;
    if (auto found = overrides_.find(keycode); found != overrides_.end()) {
      translate_core(found->second, caps, key);
    } else {
      key.keysym = xkb_state_key_get_one_sym(state_, keycode);
      const xkb_layout_index_t layout = xkb_state_key_get_layout(state_, keycode);
      const xkb_keysym_t* syms = nullptr;
      if (layout != XKB_LAYOUT_INVALID && xkb_keymap_key_get_syms_by_level(keymap_, keycode, layout, 0, &syms) > 0) {
        key.base_keysym = syms[0];
      }
      if (!is_latin_letter(key.base_keysym)) key.latin_keysym = latin_letter_of(keycode);
      char text[64] = {};
      const int n = xkb_state_key_get_utf8(state_, keycode, text, sizeof text);
      if (n > 0) key.text.assign(text, std::size_t(std::min<int>(n, int(sizeof text) - 1)));
    }
    xkb_state_update_key(state_, keycode, XKB_KEY_DOWN);
    down_.insert(keycode);
    key.grabbed = !grabs_.empty();
    key.active_window = active_;
    out.emplace_back(std::move(key));
  }

  static bool is_latin_letter(std::uint32_t sym) {
    return (sym >= XKB_KEY_a && sym <= XKB_KEY_z) || (sym >= XKB_KEY_A && sym <= XKB_KEY_Z);
  }

  // The key's first level in the first layout that makes it a Latin letter; 0 when none does.
  std::uint32_t latin_letter_of(std::uint32_t keycode) const {
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_, keycode);
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap_, keycode, layout, 0, &syms) > 0 && is_latin_letter(syms[0])) {
        return syms[0];
      }
    }
    return 0;
  }

  // A key given its keysyms by a core request: the core protocol's rules for its first two levels.
  void translate_core(const std::vector<std::uint32_t>& syms, bool caps, RecordedKey& key) {
    const std::uint32_t lower = syms.empty() ? 0 : syms[0];
    std::uint32_t upper = syms.size() > 1 ? syms[1] : 0;
    if (upper == 0) upper = xkb_keysym_to_upper(lower);
    const bool letter = xkb_keysym_to_lower(lower) != xkb_keysym_to_upper(lower);
    const bool shifted = key.shift != (caps && letter);
    key.base_keysym = lower;
    key.keysym = shifted ? upper : lower;
    if (key.keysym == 0) return;
    char text[16] = {};
    const int n = xkb_keysym_to_utf8(key.keysym, text, sizeof text);
    if (n <= 1) return;
    key.text.assign(text, std::size_t(n - 1));
    // As xkbcommon does for the keys it knows: Control turns the character into its control code.
    if (key.control && key.text.size() == 1 && key.text[0] >= '@' && key.text[0] <= '~') {
      key.text = std::string(1, char(key.text[0] & 0x1f));
    }
  }

  // The server's modifiers now are not those of the keys still to be read: the new state is rebuilt from
  // the keys this stream has seen go down, with the locks (Caps Lock, the layout) kept.
  void reload_keymap() {
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(xkb_, xcb_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap == nullptr) return;
    xkb_state* state = xkb_state_new(keymap);
    if (state == nullptr) {
      xkb_keymap_unref(keymap);
      return;
    }
    for (std::uint32_t keycode : down_) xkb_state_update_key(state, keycode, XKB_KEY_DOWN);
    if (state_ != nullptr) {
      xkb_state_update_mask(state, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                            xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                            xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED), 0, 0,
                            xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_LOCKED));
      xkb_state_unref(state_);
    }
    if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = state;
  }

  bool load_keymap() {
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(xkb_, xcb_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap == nullptr) return false;
    xkb_state* state = xkb_x11_state_new_from_device(keymap, xcb_, device_);
    if (state == nullptr) {
      xkb_keymap_unref(keymap);
      return false;
    }
    if (state_ != nullptr) xkb_state_unref(state_);
    if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = state;
    return true;
  }

  // A property's 32-bit values of that type (AnyPropertyType: whatever it holds); none when it is not set,
  // or `present` false.
  std::vector<unsigned long> cardinals(Window window, Atom property, Atom type, bool* present = nullptr) {
    Display* c = control_->get();
    XErrorTrap trap(c);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    const bool read =
        XGetWindowProperty(c, window, property, 0, 64, False, type, &actual, &format, &count, &after, &data) == Success;
    if (read && data != nullptr && format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      out.assign(values, values + count);
    }
    if (data != nullptr) XFree(data);
    const bool failed = trap.failed();
    if (present != nullptr) *present = read && actual != None && !failed;
    if (failed) return {};
    return out;
  }

  std::uint32_t read_active() {
    const std::vector<unsigned long> values = cardinals(root_, active_atom_, XA_WINDOW);
    return values.empty() ? 0 : static_cast<std::uint32_t>(values.front());
  }

  bool has_wm_state(Window window) {
    bool present = false;
    cardinals(window, wm_state_atom_, AnyPropertyType, &present);
    return present;
  }

  // The managed client window (the one with WM_STATE) of the top-level under the point.
  std::uint32_t client_at(int x, int y) {
    Display* c = control_->get();
    XErrorTrap trap(c);
    Window child = 0;
    int wx = 0, wy = 0;
    if (!XTranslateCoordinates(c, root_, root_, x, y, &wx, &wy, &child) || child == 0 || trap.failed()) return 0;
    // The window manager's frame holds the client a level or two down.
    std::vector<Window> level{child};
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
      std::vector<Window> next;
      for (Window w : level) {
        if (has_wm_state(w)) return static_cast<std::uint32_t>(w);
        Window root_return = 0, parent = 0;
        Window* kids = nullptr;
        unsigned int n = 0;
        if (XQueryTree(c, w, &root_return, &parent, &kids, &n) && kids != nullptr) {
          next.insert(next.end(), kids, kids + n);
        }
        if (kids != nullptr) XFree(kids);
      }
      level = std::move(next);
    }
    return 0;
  }

  enum class Asked { core, xi };

  // Constant after start.
  const std::unique_ptr<XDisplay> control_;  // requests of ours
  std::unique_ptr<XDisplay> data_;  // the context's stream, nothing else; closed first
  bool closing_ = false;
  xcb_connection_t* xcb_ = nullptr;
  std::int32_t device_ = -1;
  xkb_context* xkb_ = nullptr;
  XRecordContext context_ = 0;
  Window root_ = 0;
  Atom active_atom_ = 0, pid_atom_ = 0, wm_state_atom_ = 0;
  int xkb_major_ = -1, xi_major_ = -1;

  // Touched only by the thread that polls.
  std::vector<Datum> pending_;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  bool keymap_stale_ = false;
  std::set<std::uint32_t> down_;  // keycodes down, as the stream tells
  std::map<std::uint32_t, std::vector<std::uint32_t>> overrides_;  // keycode → core keysyms
  std::map<XID, Asked> asked_;  // clients waiting for the answer to a keyboard grab
  std::set<XID> grabs_;         // clients holding one
  std::uint32_t active_ = 0;
};

}  // namespace

Result<std::unique_ptr<XRecordTap>> XRecordTap::open(const XRecordTapOptions& options) {
  auto control = open_x_display(options.display, "recorder input tap");
  if (!control) return std::unexpected(control.error());
  auto data = open_x_display(options.display, "recorder input tap");
  if (!data) return std::unexpected(data.error());
  auto tap = std::make_unique<XRecordTapImpl>(std::move(*control), std::move(*data));
  if (auto started = tap->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<XRecordTap>(std::move(tap));
}

}  // namespace tavrin::platform::x11
