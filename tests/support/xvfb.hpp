// An X server of a test's own: Xvfb on a display number it picks itself (so parallel tests never meet),
// stopped and reaped when the object goes. Tests skip (fail under CI) when Xvfb or xdotool is not installed.
//
//   if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
//   test::Xvfb server;  server.key("Escape");
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/peer.hpp"

namespace tavrin::test {

class Xvfb {
 public:
  // Why Xvfb cannot be had here (see support/peer.hpp), or nothing.
  static std::optional<std::string> missing();

  // `screen` as Xvfb's -screen 0 takes it.
  explicit Xvfb(const std::string& screen = "640x480x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>", empty when the server did not start.
  const std::string& display() const { return display_; }
  // Presses and releases keys as xdotool names them ("Escape", "shift+Escape"); false when xdotool failed.
  bool key(const std::string& keys) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tavrin::test
