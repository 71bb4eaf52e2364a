// A notification service of the test's own: Xvfb, a private session bus and dunst on both, with a private
// home and configuration; everything stopped and removed when the object goes. Tests read back what dunst
// was given through `dunstctl history`. Tests skip (fail under CI) when a program is missing.
//
//   if (auto why = test::NotificationDaemon::missing()) TAVRIN_PEER_MISSING(*why);
//   test::NotificationDaemon daemon;   ASSERT_TRUE(daemon.ready()) << daemon.failure();
//   env["DBUS_SESSION_BUS_ADDRESS"] = daemon.bus_address();
//   auto got = daemon.received();      // oldest first
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/session_bus.hpp"
#include "support/xvfb.hpp"

namespace tavrin::test {

struct ReceivedNotification {
  std::string app;
  std::string summary;
  std::string body;
  friend bool operator==(const ReceivedNotification&, const ReceivedNotification&) = default;
};

class NotificationDaemon {
 public:
  static std::optional<std::string> missing();

  NotificationDaemon();
  ~NotificationDaemon();
  NotificationDaemon(const NotificationDaemon&) = delete;
  NotificationDaemon& operator=(const NotificationDaemon&) = delete;

  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  // "unix:path=<private folder>/bus".
  const std::string& bus_address() const { return bus_address_; }
  const std::string& display() const { return server_.display(); }

  // Every notification dunst was given so far, oldest first (those on screen are closed into its history).
  Result<std::vector<ReceivedNotification>> received() const;
  // Ends dunst and the bus (the service going away under a client).
  void stop();

 private:
  // The environment of the bus and dunst.
  std::map<std::string, std::string> environment() const;
  bool start(std::optional<platform::ChildProcess>& slot, const std::string& program, std::vector<std::string> args);

  TempDir root_{"tavrin-notifications"};
  Xvfb server_;
  std::string bus_address_;
  std::optional<SessionBus> bus_;
  std::optional<platform::ChildProcess> dunst_;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace tavrin::test
