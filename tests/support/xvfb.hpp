// An X server of a test's own: Xvfb on a display number it claims the way X servers claim theirs (so
// parallel tests, and test runs of other checkouts beside this one, never meet), stopped and reaped when
// the object goes. Tests skip (fail under CI) when Xvfb or xdotool is not installed.
//
//   if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
//   test::Xvfb server;  server.key("Escape");
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/peer.hpp"

namespace tavrin::test {

// A display number claimed with the X lock file: `<lock_dir>/.X<n>-lock`, put in place whole and holding
// this process's id ("%10d\n"), for the first n from `first` (below `end`) that no live claim or process
// holds and no server answers on (at /tmp/.X11-unix/X<n>, or at the abstract socket of that name). The
// claim keeps an exclusive flock on its lock for as long as it lives, so a lock whose claim ended with its
// process shows as stale at once and is taken over by one taker only. The lock goes with the object.
class DisplayClaim {
 public:
  struct Places {
    std::filesystem::path lock_dir = "/tmp";
    int first = 100;  // clear of the displays of desktop sessions and of Xvfb's own choice (from 0)
    int end = 1000;
  };

  static std::optional<DisplayClaim> take(const Places& places);
  ~DisplayClaim();
  DisplayClaim(DisplayClaim&& other) noexcept;
  DisplayClaim& operator=(DisplayClaim&& other) noexcept;
  DisplayClaim(const DisplayClaim&) = delete;
  DisplayClaim& operator=(const DisplayClaim&) = delete;

  int number() const { return number_; }
  const std::filesystem::path& lock() const { return lock_; }

 private:
  DisplayClaim(int number, std::filesystem::path lock, int fd) : number_(number), lock_(std::move(lock)), fd_(fd) {}
  void release();

  int number_ = -1;
  std::filesystem::path lock_;
  int fd_ = -1;  // the lock, flocked; -1 once released or moved from
};

class Xvfb {
 public:
  // Why Xvfb cannot be had here (see support/peer.hpp), or nothing.
  static std::optional<std::string> missing();

  // `screen` as Xvfb's -screen 0 takes it; `options` go to Xvfb after it ("-extension", "Composite").
  explicit Xvfb(const std::string& screen = "640x480x24", const DisplayClaim::Places& places = {},
                const std::vector<std::string>& options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>", empty when the server did not start.
  const std::string& display() const { return display_; }
  // Ends the server at once, as a crash would, and waits for it; the destructor then has nothing to do.
  void kill();
  // How the server ended when it is gone on its own ("Xvfb ended with status 1", "Xvfb ended by signal 15"),
  // else nothing: for a test's failure text when the display cannot be reached.
  std::optional<std::string> ended();
  // Presses and releases keys as xdotool names them ("Escape", "shift+Escape"); false when xdotool failed.
  bool key(const std::string& keys) const;

 private:
  void stop(int signal);

  pid_t pid_ = -1;
  std::string display_;
  std::optional<DisplayClaim> claim_;
};

}  // namespace tavrin::test
