#include "cua/record/tap.hpp"

#include <map>

#include <pthread.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/x11/record_tap.hpp"

namespace tavrin::cua::record {

std::uint32_t tap_event_pid(const TapEvent& event) {
  return std::visit([](const auto& e) { return e.pid; }, event);
}

bool TapQueue::push(TapEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
  return true;
}

void TapQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<TapEvent> TapQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !events_.empty(); });
  if (events_.empty()) return std::nullopt;
  TapEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<TapEvent> TapQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  TapEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool TapQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

namespace {

std::optional<std::string> shortcut_word(std::uint32_t sym, bool shift) {
  const std::uint32_t lower = sym >= 'A' && sym <= 'Z' ? sym + ('a' - 'A') : sym;
  if (shift) {
    if (lower == XKB_KEY_s) return "ctrl+shift+s";
    if (lower == XKB_KEY_z) return "ctrl+shift+z";
    return std::nullopt;
  }
  switch (lower) {
    case XKB_KEY_BackSpace: return "ctrl+backspace";
    case XKB_KEY_End: case XKB_KEY_KP_End: return "ctrl+end";
    case XKB_KEY_Home: case XKB_KEY_KP_Home: return "ctrl+home";
    case XKB_KEY_Left: case XKB_KEY_KP_Left: return "ctrl+left";
    case XKB_KEY_Up: case XKB_KEY_KP_Up: return "ctrl+up";
    case XKB_KEY_Right: case XKB_KEY_KP_Right: return "ctrl+right";
    case XKB_KEY_Down: case XKB_KEY_KP_Down: return "ctrl+down";
    case XKB_KEY_Delete: case XKB_KEY_KP_Delete: return "ctrl+delete";
    case XKB_KEY_a: return "ctrl+a";
    case XKB_KEY_c: return "ctrl+c";
    case XKB_KEY_v: return "ctrl+v";
    case XKB_KEY_x: return "ctrl+x";
    case XKB_KEY_s: return "ctrl+s";
    case XKB_KEY_z: return "ctrl+z";
    default: return std::nullopt;
  }
}

std::optional<std::string> named_key(std::uint32_t sym) {
  switch (sym) {
    case XKB_KEY_BackSpace: return "backspace";
    case XKB_KEY_Tab: case XKB_KEY_ISO_Left_Tab: case XKB_KEY_KP_Tab: return "tab";
    case XKB_KEY_Return: case XKB_KEY_KP_Enter: return "return";
    case XKB_KEY_Escape: return "escape";
    case XKB_KEY_Left: case XKB_KEY_KP_Left: return "left";
    case XKB_KEY_Up: case XKB_KEY_KP_Up: return "up";
    case XKB_KEY_Right: case XKB_KEY_KP_Right: return "right";
    case XKB_KEY_Down: case XKB_KEY_KP_Down: return "down";
    case XKB_KEY_Delete: case XKB_KEY_KP_Delete: return "delete";
    default: return std::nullopt;
  }
}

bool has_printable(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, at, length);
    if (c && *c >= 0x20 && !(*c >= 0x7F && *c <= 0x9F)) return true;
    at += length == 0 ? 1 : length;
  }
  return false;
}

}  // namespace

KeyReading read_key(const KeyStroke& key) {
  KeyReading out;
  // A keypad key is named by what Num Lock makes of it, every other key by its first level.
  const bool keypad = key.base_keysym >= XKB_KEY_KP_Space && key.base_keysym <= XKB_KEY_KP_9;
  const std::uint32_t sym = keypad && key.keysym != 0 ? key.keysym : key.base_keysym;
  out.enter = sym == XKB_KEY_Return || sym == XKB_KEY_KP_Enter;
  // Shortcuts named by a letter work whatever layout is in force, the stop shortcut first of all: under
  // a Cyrillic or Greek layout a key is known by its Latin letter from another layout.
  const std::uint32_t letter = key.latin_keysym != 0 ? key.latin_keysym : sym;
  if ((letter == XKB_KEY_i || letter == XKB_KEY_I) && key.control && key.alt) {
    out.stop = true;
    return out;
  }
  if (key.control && !key.alt) out.key_word = shortcut_word(letter, key.shift);
  if (!out.key_word) out.key_word = named_key(sym);
  if (out.key_word) return out;
  if (!has_printable(key.text)) return out;
  // Ctrl without Alt makes a shortcut of every other key that types (Ctrl+1, Ctrl+=, Ctrl+,): nothing is
  // typed with it but a space.
  if (key.control && !key.alt && key.text != " ") return out;
  if (key.grabbed) {
    out.secure = true;
    out.text = std::string();
  } else {
    out.text = key.text;
  }
  return out;
}

namespace {

void tap_thread(platform::x11::XRecordTap& x, TapContext* context, std::chrono::milliseconds interval, TapQueue& queue,
                const SharedFlag& stop_requested, const SharedFlag& shutdown, std::mutex& mutex,
                std::condition_variable& woken, bool& wake) {
  const auto pid_of = [&x](std::uint32_t window) { return x.window_pid(window).value_or(0); };
  // The processor handles a key later than it came, when the dialog it was typed into may be gone: the
  // tap tells whether it was one, asking once per window.
  std::map<std::uint32_t, std::optional<bool>> chooser_windows;
  const auto in_file_dialog = [&](std::uint32_t window) -> std::optional<bool> {
    if (context == nullptr || window == 0) return std::nullopt;
    auto known = chooser_windows.find(window);
    if (known == chooser_windows.end()) known = chooser_windows.emplace(window, context->is_file_chooser_window(window)).first;
    return known->second;
  };
  for (;;) {
    if (shutdown->load() || stop_requested->load()) break;
    for (platform::x11::RecordedInput& input : x.poll()) {
      // A fault while one input is read loses that input alone: the recording goes on with the next.
      try {
        if (const auto* click = std::get_if<platform::x11::RecordedClick>(&input)) {
          TapClick event{
              .target = std::nullopt, .x = double(click->x), .y = double(click->y), .pid = pid_of(click->window)};
          if (context != nullptr) event.target = context->click_target(event.x, event.y, event.pid, click->window);
          const std::uint32_t pid = event.pid;
          queue.push(std::move(event));
          if (context != nullptr) {
            if (auto path = context->foreground_dialog_path()) queue.push(TapDialogPath{std::move(*path), pid});
          }
        } else if (const auto* key = std::get_if<platform::x11::RecordedKey>(&input)) {
          const KeyReading reading = read_key({.base_keysym = key->base_keysym,
                                               .keysym = key->keysym,
                                               .latin_keysym = key->latin_keysym,
                                               .text = key->text, .shift = key->shift,
                                               .control = key->control, .alt = key->alt, .grabbed = key->grabbed});
          if (reading.stop) {
            stop_requested->store(true);
            continue;
          }
          const std::uint32_t pid = pid_of(key->active_window);
          // Asked before the key's own event goes out, while the chooser still shows what Enter confirmed.
          std::optional<std::string> path;
          if (reading.enter && context != nullptr) path = context->foreground_dialog_path();
          if (reading.key_word) {
            queue.push(TapKey{*reading.key_word, pid, in_file_dialog(key->active_window)});
          } else if (reading.text) {
            queue.push(TapText{*reading.text, pid, reading.secure, in_file_dialog(key->active_window)});
          }
          if (path) queue.push(TapDialogPath{std::move(*path), pid});
        } else if (const auto* activation = std::get_if<platform::x11::RecordedActivation>(&input)) {
          if (const std::uint32_t pid = pid_of(activation->window); pid != 0) queue.push(TapForegroundChanged{pid});
        }
      } catch (const std::exception& e) {
        log_line(LogLevel::warn, "recording-event-tap: ", std::string("an input was skipped: ") + e.what());
      } catch (...) {
        log_line(LogLevel::warn, "recording-event-tap: ", "an input was skipped");
      }
    }
    // Without the display nothing more can be recorded: the recording stops as its shortcut stops it.
    if (x.lost()) {
      stop_requested->store(true);
      break;
    }
    if (shutdown->load() || stop_requested->load()) break;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, interval, [&wake] { return wake; });
    wake = false;
  }
  queue.close();
}

}  // namespace

Result<std::unique_ptr<RecordingTap>> RecordingTap::start(TapOptions options, std::shared_ptr<TapQueue> queue,
                                                          SharedFlag stop_requested, SharedFlag shutdown) {
  auto x = platform::x11::XRecordTap::open({.display = options.display});
  if (!x) {
    queue->close();
    return std::unexpected(Error("recording-event-tap: " + x.error().message()));
  }
  std::unique_ptr<RecordingTap> tap(new RecordingTap);
  RecordingTap* self = tap.get();
  tap->thread_ = std::thread([self, x = std::move(*x), options, queue = std::move(queue),
                              stop_requested = std::move(stop_requested), shutdown = std::move(shutdown)] {
    pthread_setname_np(pthread_self(), "recording-event");  // the kernel keeps 15 characters
    try {
      tap_thread(*x, options.context, options.poll_interval, *queue, stop_requested, shutdown, self->mutex_,
                 self->woken_, self->wake_);
    } catch (const std::exception& e) {
      // A fault ends the tap alone, not the program: the processor drains what came before it.
      queue->close();
      log_line(LogLevel::warn, "recording-event-tap: ", std::string("the input tap failed: ") + e.what());
    } catch (...) {
      queue->close();
      log_line(LogLevel::warn, "recording-event-tap: ", "the input tap failed");
    }
  });
  return tap;
}

RecordingTap::~RecordingTap() { join(); }

void RecordingTap::wake() {
  {
    std::lock_guard lock(mutex_);
    wake_ = true;
  }
  woken_.notify_all();
}

void RecordingTap::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavrin::cua::record
