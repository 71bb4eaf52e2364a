// The recorder's input taps: the thread "recording-event-tap" reads the desktop's input from the X server's
// RECORD stream (platform/x11/record_tap) every 20 ms, turns each left click, key and change of the active
// window into a `TapEvent` and puts it into the recording's queue, which the processor drains. Input is
// seen after the applications got it and is never held back, so the stop shortcut Ctrl+Alt+I is read from
// the stream too (no grab), and a click's element is asked for once the application has reacted to it.
//
//   auto queue = std::make_shared<TapQueue>();
//   auto tap = RecordingTap::start({.display = "", .context = &ui_context}, queue, stop_requested, shutdown);
//   while (auto event = queue->pop()) process(*event);   // ends once the tap thread is gone
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/error.hpp"
#include "platform/computer_desktop.hpp"

namespace tavrin::cua::record {

// What a click hit, found once the click was delivered.
struct ClickTarget {
  std::string role;   // role word ("Button", "TextField", …); empty when unreadable
  std::string label;  // the element's name, else its value, else empty
  platform::AccessibleRef element;
  platform::AccessibleRef app_element;  // the clicked window's top-level element
};

// Every variant carries `pid`, the process of the window the input concerns (0: unknown).
struct TapClick {
  std::optional<ClickTarget> target;
  double x = 0;  // screen pixels, integral
  double y = 0;
  std::uint32_t pid = 0;  // the window under the point
};

struct TapText {
  // The characters a key produced (never control characters). Empty when `secure`.
  std::string text;
  std::uint32_t pid = 0;  // the foreground window
  // Typed while another client held the keyboard (a passphrase or polkit prompt): the characters are
  // not kept, only that something was typed.
  bool secure = false;
  // Whether the foreground window was a file chooser when the key came; none when the tap could not tell.
  std::optional<bool> in_file_dialog = std::nullopt;
};

struct TapKey {
  std::string key;  // "ctrl+s", "return", …
  std::uint32_t pid = 0;
  std::optional<bool> in_file_dialog = std::nullopt;  // as for TapText
};

struct TapDialogPath {
  std::string path;  // what the foreground file chooser is about to open or save
  std::uint32_t pid = 0;
};

struct TapForegroundChanged {
  std::uint32_t pid = 0;  // never 0
};

using TapEvent = std::variant<TapClick, TapText, TapKey, TapDialogPath, TapForegroundChanged>;

std::uint32_t tap_event_pid(const TapEvent& event);

// The unbounded queue between the tap thread (one producer) and the processor (one consumer). A push
// never waits; once closed, pushes are dropped and `pop` answers none when the queue has run empty.
class TapQueue {
 public:
  // False when the queue is closed (the event is dropped).
  bool push(TapEvent event);
  void close();
  // Waits for an event; none once the queue is closed and empty.
  std::optional<TapEvent> pop();
  std::optional<TapEvent> try_pop();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  // Guarded by mutex_.
  std::deque<TapEvent> events_;
  bool closed_ = false;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// What the taps ask of the desktop's accessibility when a click or Enter came. Recorder queries never
// fail: an unanswerable question gives none.
class TapContext {
 public:
  virtual ~TapContext() = default;
  // The actionable element at the point in that window (climbing from what was hit, six elements at most).
  virtual std::optional<ClickTarget> click_target(double x, double y, std::uint32_t pid, std::uint32_t window) = 0;
  // When the foreground window is a file chooser: the path it shows.
  virtual std::optional<std::string> foreground_dialog_path() = 0;
  // Whether that top-level window is a file chooser; none when it cannot be told.
  virtual std::optional<bool> is_file_chooser_window(std::uint32_t /*window*/) { return std::nullopt; }
};

// How a key press reads, from the key's name and the text it produced.
struct KeyStroke {
  std::uint32_t base_keysym = 0;  // the key's first level
  // The key with the modifiers in force (0: unknown, taken as the first level). A keypad key is what
  // Num Lock makes of it: an arrow or Delete with it off, a digit with it on.
  std::uint32_t keysym = 0;
  // The key's Latin letter in another layout when the one in force has none there (0: none).
  std::uint32_t latin_keysym = 0;
  std::string text;               // UTF-8 with the modifiers in force
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool grabbed = false;  // another client held the keyboard
};

struct KeyReading {
  bool stop = false;                    // Ctrl+Alt+I: nothing is recorded
  std::optional<std::string> key_word;  // a shortcut or named key
  std::optional<std::string> text;      // characters (none when only control characters)
  bool secure = false;                  // `text` is withheld: typed under another client's grab
  bool enter = false;                   // the key was Enter (a file chooser may be confirming)
};

KeyReading read_key(const KeyStroke& key);

struct TapOptions {
  std::string display;  // empty: $DISPLAY
  std::chrono::milliseconds poll_interval{20};
  // None: clicks carry no target and no dialog paths are sent. Must outlive the tap.
  TapContext* context = nullptr;
};

// The tap thread. It ends when `stop_requested` or `shutdown` is set (Ctrl+Alt+I sets `stop_requested`),
// noticed within one poll; ending closes the queue after the events already in it.
class RecordingTap {
 public:
  // Fails when the X server cannot be read (no display, no RECORD or XKB extension); nothing is started.
  [[nodiscard]] static Result<std::unique_ptr<RecordingTap>> start(TapOptions options,
                                                                   std::shared_ptr<TapQueue> queue,
                                                                   SharedFlag stop_requested, SharedFlag shutdown);
  ~RecordingTap();  // sets nothing; waits for the thread (set a flag first)
  RecordingTap(const RecordingTap&) = delete;
  RecordingTap& operator=(const RecordingTap&) = delete;

  // Cuts the thread's current wait short, so a flag just set is seen at once.
  void wake();
  // Waits for the thread to end.
  void join();

 private:
  RecordingTap() = default;

  std::mutex mutex_;
  std::condition_variable woken_;
  bool wake_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tavrin::cua::record
