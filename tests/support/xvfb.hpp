// An X server of a test's own: Xvfb on a display number it picks itself (so parallel tests never meet),
// stopped and reaped when the object goes. Tests skip when Xvfb or xdotool is not installed.
//
//   if (!test::Xvfb::available()) GTEST_SKIP() << test::Xvfb::kMissing;
//   test::Xvfb server;  server.key("Escape");
#pragma once

#include <sys/types.h>

#include <string>

namespace tavrin::test {

class Xvfb {
 public:
  static constexpr const char* kMissing = "Xvfb and xdotool are not installed";
  static bool available();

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
