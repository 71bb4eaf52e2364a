// A session bus of the test's own: dbus-daemon as this process's child, in the foreground (no fork of its
// own, so the test is the one that reaps it), listening at <folder>/bus. The daemon and every service it
// started for a client (the accessibility bus launcher, say) are one process group, killed and reaped
// when the object goes. Programs a test starts on a display of its own get its address: with none they
// would start a bus of their own (dbus-launch) that outlives the test.
//
//   if (auto why = test::SessionBus::missing()) TAVRIN_PEER_MISSING(*why);
//   test::SessionBus bus(root / "run");   ASSERT_TRUE(bus.ready()) << bus.failure();
//   env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace tavrin::test {

class SessionBus {
 public:
  static std::optional<std::string> missing();

  // `folder` exists; the socket `bus` is made in it. `env`, when given, is the daemon's whole environment
  // (what the services it starts inherit).
  explicit SessionBus(const std::filesystem::path& folder,
                      std::optional<std::map<std::string, std::string>> env = std::nullopt);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  // "unix:path=<folder>/bus".
  const std::string& address() const { return address_; }
  // Ends the daemon and its services now.
  void stop();

 private:
  std::string address_;
  std::optional<platform::ChildProcess> daemon_;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace tavrin::test
