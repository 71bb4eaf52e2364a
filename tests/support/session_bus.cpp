#include "support/session_bus.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/eventually.hpp"
#include "support/peer.hpp"

namespace tavrin::test {
namespace {

// The socket file appears when the daemon binds it, a moment before it listens: only a connection that
// goes through says the bus takes clients.
bool accepts_connections(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof(address.sun_path)) return std::filesystem::exists(socket);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

std::optional<std::string> SessionBus::missing() { return missing_program({{"dbus-daemon", "dbus"}}); }

SessionBus::SessionBus(const std::filesystem::path& folder, std::optional<std::map<std::string, std::string>> env) {
  const std::filesystem::path socket = folder / "bus";
  address_ = "unix:path=" + socket.string();
  platform::ProcessOptions options{.program = "dbus-daemon",
                                   .args = {"--session", "--nofork", "--address=" + address_},
                                   .env = std::move(env)};
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = options.stderr_mode = platform::Stdio::null;
  options.death_signal = SIGKILL;
  auto daemon = platform::spawn_process(options);
  if (!daemon) {
    failure_ = "start dbus-daemon: " + daemon.error().message();
    return;
  }
  daemon_.emplace(std::move(*daemon));
  if (!eventually([&] { return accepts_connections(socket); })) {
    failure_ = "the session bus did not come up";
    return;
  }
  ready_ = true;
}

SessionBus::~SessionBus() { stop(); }

void SessionBus::stop() {
  ready_ = false;
  if (!daemon_) return;
  (void)daemon_->kill_group(SIGKILL);
  // Gone, services and all, before the test goes on.
  (void)eventually([&] { return !daemon_->group_active(); });
  daemon_.reset();
}

}  // namespace tavrin::test
