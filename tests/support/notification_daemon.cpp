#include "support/notification_daemon.hpp"

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"

namespace tavrin::test {

namespace {

namespace fs = std::filesystem;

// dunst's history holds each field as {"type": ..., "data": ...}.
std::string history_text(const nlohmann::json& entry, const char* field) {
  auto it = entry.find(field);
  if (it == entry.end() || !it->is_object()) return {};
  auto data = it->find("data");
  return data != it->end() && data->is_string() ? data->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> NotificationDaemon::missing() {
  if (auto why = Xvfb::missing()) return why;
  return missing_program({{"dbus-daemon", "dbus"}, {"dbus-send", "dbus"}, {"dunst", "dunst"}, {"dunstctl", "dunst"}});
}

NotificationDaemon::NotificationDaemon() {
  if (server_.display().empty()) {
    failure_ = "Xvfb did not start";
    return;
  }
  const fs::path run = root_.path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  fs::create_directories(root_.path() / "home");
  fs::create_directories(root_.path() / "config");
  bus_address_ = "unix:path=" + (run / "bus").string();
  bus_.emplace(run, environment());
  if (!bus_->ready()) {
    failure_ = bus_->failure();
    return;
  }
  if (!start(dunst_, "dunst", {})) return;
  // dunst answers its own interface once it owns the notification service's name.
  const std::map<std::string, std::optional<std::string>> env{{"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
  if (!eventually([&] { return run_program("dunstctl", {"is-paused"}, env).status == 0; })) {
    failure_ = "dunst did not take the notification service";
    return;
  }
  ready_ = true;
}

NotificationDaemon::~NotificationDaemon() { stop(); }

void NotificationDaemon::stop() {
  dunst_.reset();
  bus_.reset();
  ready_ = false;
}

std::map<std::string, std::string> NotificationDaemon::environment() const {
  std::map<std::string, std::string> env = process_environment();
  env["DISPLAY"] = server_.display();
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  env["HOME"] = (root_.path() / "home").string();
  env["XDG_CONFIG_HOME"] = (root_.path() / "config").string();
  env["XDG_RUNTIME_DIR"] = (root_.path() / "run").string();
  return env;
}

bool NotificationDaemon::start(std::optional<platform::ChildProcess>& slot, const std::string& program,
                               std::vector<std::string> args) {
  platform::ProcessOptions options{.program = program, .args = std::move(args), .env = environment()};
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = options.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn_process(options);
  if (!child) {
    failure_ = "start " + program + ": " + child.error().what();
    return false;
  }
  slot.emplace(std::move(*child));
  return true;
}

Result<std::vector<ReceivedNotification>> NotificationDaemon::received() const {
  const std::map<std::string, std::optional<std::string>> env{{"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
  if (ProgramRun closed = run_program("dunstctl", {"close-all"}, env); closed.status != 0) {
    return fail("dunstctl close-all: " + closed.err);
  }
  ProgramRun history = run_program("dunstctl", {"history"}, env);
  if (history.status != 0) return fail("dunstctl history: " + history.err);
  const nlohmann::json parsed = nlohmann::json::parse(history.out, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_array()) {
    return fail("dunstctl history is not its JSON: " + history.out);
  }
  std::vector<ReceivedNotification> received;
  for (const auto& list : parsed["data"]) {
    if (!list.is_array()) continue;
    // Newest first in the history.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      received.push_back({history_text(*it, "appname"), history_text(*it, "summary"), history_text(*it, "body")});
    }
  }
  return received;
}

}  // namespace tavrin::test
