// The X clipboard (the CLIPBOARD selection) owned and read by this process. A connection and thread of
// its own ("cua-clipboard") answer other clients' requests for as long as we own the selection, fetch the
// owner's text when asked (incremental transfers included) and count owner changes (XFixes).
//
//   auto clipboard = X11Clipboard::open(":0", {});
//   co_await clipboard->write("héllo");
//   auto text = co_await clipboard->read();    // "could not read clipboard: timed out" after 5 s
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::platform::x11 {

struct ClipboardTimings {
  std::chrono::milliseconds read_timeout{5000};
};

class X11Clipboard {
 public:
  // `clock` measures the read time-out.
  [[nodiscard]] static Result<std::shared_ptr<X11Clipboard>> open(const std::string& display, ClipboardTimings timings,
                                                                 std::shared_ptr<const Clock> clock = shared_real_clock());
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // The text of the clipboard ("" when it holds none). Errors are the whole message:
  // "could not read clipboard: …", "clipboard text was not UTF-8: …". Once the X display is lost the
  // clipboard's thread has ended and both fail with "could not read clipboard: the X display was lost" or
  // "could not write clipboard: the X display was lost".
  Task<Result<std::string>> read();
  Task<Status> write(std::string text);
  // Owner changes seen so far, starting at 1; 0 without XFixes.
  std::uint32_t sequence() const { return sequence_.load(); }

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  // False once the thread has ended for a lost display: the job never runs.
  Task<bool> post(std::function<void()> job);

  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint32_t> sequence_{0};
  std::thread thread_;
};

}  // namespace tavrin::platform::x11
