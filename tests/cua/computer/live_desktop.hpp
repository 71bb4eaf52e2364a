// A desktop of the test's own: Xvfb, a session bus, the accessibility bus and openbox, with a private home
// for the applications the test starts (mousepad, gnome-calculator, xterm). Everything it started is
// killed and reaped when it goes, its folders removed. Tests skip (fail under CI) when a program is missing.
// The programs it starts get its variables (the display, the buses, the home) in their own environment;
// this process's gets them too unless the test asks for them to stay out of it.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cua/computer/live.hpp"
#include "platform/process.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "cua/computer/pyatspi_reader.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/session_bus.hpp"
#include "support/window_manager.hpp"
#include "support/xvfb.hpp"

namespace tavrin::cua::computer::testing {

class LiveDesktop {
 public:
  // Where the desktop's variables go besides the programs it starts. Into this process's environment, for
  // code under test that reads them there: the desktop is then made before any thread of the process runs,
  // and one a process, since GLib's threads that read them outlive it. Or nowhere else: the test hands
  // them (`session_variables`, `bus_address`) to the programs it starts itself, and this process's
  // environment stays as it is, whatever threads run.
  enum class Variables { process_too, programs_only };

  // Why the desktop cannot be made here; none when it can.
  static std::optional<std::string> missing() {
    // What is installed stays so while the tests run: looked for once, not at each test's start.
    static const std::optional<std::string> why = look_for_missing();
    return why;
  }

  static std::optional<std::string> look_for_missing() {
    auto program = test::missing_program({{"Xvfb", "xvfb"}, {"xdotool", "xdotool"}, {"dbus-daemon", "dbus"},
                                          {"openbox", "openbox"}, {"mousepad", "mousepad"},
                                          {"gnome-calculator", "gnome-calculator"}, {"xclip", "xclip"},
                                          {"/usr/libexec/at-spi-bus-launcher", "at-spi2-core"},
                                          {"/usr/bin/python3", "python3-pyatspi"}});
    if (program) return program;
    if (test::run_program("/usr/bin/python3", {"-c", "import pyatspi"}).status != 0) {
      return test::peer_missing("python3's pyatspi", test::setup_step::debian("python3-pyatspi"));
    }
    return std::nullopt;
  }

  explicit LiveDesktop(Variables where = Variables::process_too) : root_("tavrin-live-desktop"), server_("1280x1024x24") {
    if (server_.display().empty()) {
      fail("Xvfb did not start");
      return;
    }
    const std::filesystem::path run = root_ / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "config" / "glib-2.0" / "settings");
    // The calculator must not go to the network for currency rates. Mousepad must not take the unsaved text
    // of an editor still open (kept for it once its autosave timer ran) for a session that ended badly: a
    // second editor would open on a question whether to restore it, with no text field behind.
    std::ofstream(root_ / "config" / "glib-2.0" / "settings" / "keyfile")
        << "[org/gnome/calculator]\nrefresh-interval=0\n\n[org/xfce/mousepad/preferences/file]\nsession-restore='never'\n";
    // No notification service on this desktop: the bus would start the installed one (dunst), whose
    // pop-ups would lie over the windows the tests drive. This service file, first in the bus's search,
    // refuses instead.
    std::filesystem::create_directories(run / "dbus-1" / "services");
    std::ofstream(run / "dbus-1" / "services" / "org.freedesktop.Notifications.service")
        << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n";
    bus_address_ = "unix:path=" + (run / "bus").string();
    variables_ = session_variables();
    variables_.insert({{"XDG_RUNTIME_DIR", run.string()},
                       {"HOME", (root_ / "home").string()},
                       {"XDG_CONFIG_HOME", (root_ / "config").string()},
                       {"XDG_CACHE_HOME", (root_ / "cache").string()}});
    if (where == Variables::process_too) {
      for (const auto& [name, value] : variables_) env_.push_back(std::make_unique<test::ScopedEnv>(name.c_str(), value));
    }

    bus_.emplace(run, environment());
    if (!bus_->ready()) { fail(bus_->failure()); return; }
    if (!start(accessibility_, "/usr/libexec/at-spi-bus-launcher", {"--launch-immediately"})) return;
    const std::string number = server_.display().substr(1);
    if (!test::eventually([&] { return std::filesystem::exists(run / "at-spi" / ("bus_" + number)); })) {
      { fail("the accessibility bus did not come up"); return; }
    }
    if (!start(window_manager_, "openbox", {"--sm-disable"})) return;
    if (auto why = test::wait_for_window_manager(server_.display(), *window_manager_, test::kEventuallyLimit)) {
      // Whether the server is still there tells a display that cannot be reached from one that went away.
      const std::optional<std::string> ended = server_.ended();
      fail("openbox: " + *why + (ended ? " (" + *ended + ")" : std::string(" (Xvfb still running)")));
      return;
    }
    platform::x11::X11DesktopOptions options;
    options.display = server_.display();
    options.accessibility_buses = platform::atspi::AtspiBuses{.session = bus_address_};
    // A drive sends its input once its window is in front; on a loaded machine the window manager may take
    // longer than a user's second to get it there.
    options.timings.activation_wait = std::chrono::duration_cast<std::chrono::milliseconds>(test::kEventuallyLimit);
    auto desktop = platform::x11::open_x11_desktop(options);
    if (!desktop) { fail(desktop.error().what()); return; }
    context.desktop = std::move(*desktop);
    ready_ = true;
  }

  ~LiveDesktop() {
    // Programs the tools launched are not our children: their windows name them.
    if (context.desktop) {
      if (auto windows = context.desktop->list_windows()) {
        for (const auto& window : *windows) {
          if (window.pid && *window.pid > 1 && pid_t(*window.pid) != ::getpid()) ::kill(pid_t(*window.pid), SIGKILL);
        }
      }
    }
    context.desktop.reset();
    reader_.reset();
    apps_.clear();
    compositor_.reset();
    window_manager_.reset();
    accessibility_.reset();
    bus_.reset();
    // GLib's threads (the accessibility client's bus connection) outlive the desktop and read these
    // variables: while they run, the variables stay as set, and go with the process. A process makes one
    // desktop (a suite's, or its one test's), so no later desktop changes them under those threads.
    if (!test::other_thread_names().empty()) {
      for (const auto& each : env_) each->keep();
    }
  }

  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  const std::string& display() const { return server_.display(); }
  const std::filesystem::path& root() const { return root_.path(); }
  // "unix:path=<root>/run/bus"; the runtime folder <root>/run holds it as "bus".
  const std::string& bus_address() const { return bus_address_; }

  // What a program needs to work on this desktop: its display and session bus, settings in files, and
  // accessibility as the buses offer it (nothing that would point it elsewhere or turn it off). A value of
  // none removes the variable. GTK 4 applications (the calculator) draw with cairo: on Xvfb their default
  // OpenGL renderer is Mesa's software one, whose shader compiles and drawing threads took a quarter of a
  // desktop test's processor time, for the same pixels.
  std::map<std::string, std::optional<std::string>> session_variables() const {
    return {{"DISPLAY", server_.display()},   {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"GSETTINGS_BACKEND", "keyfile"}, {"AT_SPI_BUS_ADDRESS", std::nullopt},
            {"NO_AT_BRIDGE", std::nullopt},   {"GTK_A11Y", std::nullopt},
            {"GSK_RENDERER", "cairo"}};
  }
  // The session's variables written over `env`, for a program the test starts with an environment of its own.
  void add_session_to(std::map<std::string, std::string>& env) const { put(env, session_variables()); }
  // This process's environment with the desktop's variables over it (the session's, its runtime folder
  // and the home of its applications), and `extra` over those.
  std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env = test::process_environment();
    put(env, variables_);
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  // Starts a program of the test on this desktop, with `extra` in its environment; its process id.
  std::optional<pid_t> start_app(const std::string& program, std::vector<std::string> args = {},
                                 const std::map<std::string, std::string>& extra = {}) {
    std::optional<platform::ChildProcess> child;
    if (!start(child, program, std::move(args), extra)) return std::nullopt;
    const pid_t pid = child->pid();
    apps_.push_back(std::move(*child));
    return pid;
  }

  // The window of that process, once it is listed.
  std::optional<ComputerWindow> wait_for_window_of(pid_t pid) {
    std::optional<ComputerWindow> found;
    test::eventually([&] {
      auto windows = context.desktop->list_windows();
      if (!windows) return false;
      for (const auto& window : *windows) {
        if (window.pid != std::uint32_t(pid)) continue;
        auto listed = find_target_window(context, window.id, std::nullopt);
        if (listed) found = *listed;
        return listed.has_value();
      }
      return false;
    }, std::chrono::seconds(60));
    return found;
  }

  bool start_compositor() { return start(compositor_, "xcompmgr", {}); }
  void stop_compositor() { compositor_.reset(); }

  // The first listed window whose process is `process`, once one is there.
  std::optional<ComputerWindow> wait_for_window(const std::string& process) {
    std::optional<ComputerWindow> found;
    test::eventually([&] {
      auto windows = list_desktop_windows(context);
      if (!windows) return false;
      for (const ComputerWindow& window : *windows) {
        if (window.process == process) {
          found = window;
          return true;
        }
      }
      return false;
    }, std::chrono::seconds(60));
    return found;
  }

  test::ProgramRun run(const std::string& program, const std::vector<std::string>& args, const std::string& input = {}) {
    return test::run_program(program, args, variables_, input);
  }

  // The text of the application's first editable text as pyatspi reads it (of that process, when given);
  // none when it has none.
  std::optional<std::string> pyatspi_field(const std::string& app, std::optional<pid_t> pid = std::nullopt) {
    nlohmann::json question{{"text", app}};
    if (pid) question["pid"] = *pid;
    auto reply = reader().ask(question);
    if (!reply || !reply->value("found", false)) return std::nullopt;
    return reply->value("text", "");
  }
  // The same, empty when there is none.
  std::string pyatspi_text(const std::string& app, std::optional<pid_t> pid = std::nullopt) {
    return pyatspi_field(app, pid).value_or("");
  }
  // Each editable text of the process as pyatspi reads it: whether it is showing, and its whole text.
  std::vector<std::pair<bool, std::string>> pyatspi_editors(pid_t pid) {
    std::vector<std::pair<bool, std::string>> out;
    auto reply = reader().ask({{"editors", pid}});
    if (!reply) return out;
    for (const nlohmann::json& editor : reply->value("editors", nlohmann::json::array())) {
      if (editor.is_array() && editor.size() == 2) out.emplace_back(editor[0].get<bool>(), editor[1].get<std::string>());
    }
    return out;
  }
  // The reader behind those, started by the first of them.
  PyatspiReader& reader() {
    if (!reader_) reader_.emplace(environment());
    return *reader_;
  }

  DesktopContext context;

 private:
  void fail(std::string why) { failure_ = std::move(why); }

  static void put(std::map<std::string, std::string>& env, const std::map<std::string, std::optional<std::string>>& variables) {
    for (const auto& [name, value] : variables) {
      if (value) {
        env[name] = *value;
      } else {
        env.erase(name);
      }
    }
  }

  bool start(std::optional<platform::ChildProcess>& slot, const std::string& program, std::vector<std::string> args,
             const std::map<std::string, std::string>& extra = {}) {
    platform::ProcessOptions options{.program = program, .args = std::move(args), .env = environment(extra)};
    options.stdin_mode = platform::Stdio::null;
    options.stdout_mode = options.stderr_mode = platform::Stdio::null;
    options.death_signal = SIGKILL;
    auto child = platform::spawn_process(options);
    if (!child) {
      fail("start " + program + ": " + child.error().what());
      return false;
    }
    slot.emplace(std::move(*child));
    return true;
  }

  test::TempDir root_;
  test::Xvfb server_;
  std::string bus_address_;
  std::map<std::string, std::optional<std::string>> variables_;
  // Only when the variables went into this process's environment too.
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
  std::optional<test::SessionBus> bus_;
  std::optional<platform::ChildProcess> accessibility_;
  std::optional<platform::ChildProcess> window_manager_;
  std::optional<platform::ChildProcess> compositor_;
  std::vector<platform::ChildProcess> apps_;
  // Before the buses it reads: it goes first.
  std::optional<PyatspiReader> reader_;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace tavrin::cua::computer::testing
