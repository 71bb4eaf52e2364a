#include "platform/file_dialogs.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "platform/session_bus.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::platform {

std::string save_dialog_program(BuildKind build, const char* override_program) {
  if (build == BuildKind::development && override_program != nullptr && override_program[0] != '\0') {
    return override_program;
  }
  return "zenity";
}

namespace {

struct PortalAnswer {
  bool done = false;
  bool portal_gone = false;  // the portal left the bus before it answered
  guint32 response = 2;
  std::optional<std::string> path;
};

void on_portal_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
  if (new_owner != nullptr && new_owner[0] != '\0') return;
  auto* answer = static_cast<PortalAnswer*>(data);
  answer->portal_gone = true;
  answer->done = true;
}

// The bus itself went (its daemon stopped): no answer can come any more.
void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* answer = static_cast<PortalAnswer*>(data);
  answer->portal_gone = true;
  answer->done = true;
}

// Whether a failed SaveFile call means that no portal serves file choosers here (none on the bus, none
// that could start, or one without the file chooser), so that the dialog program is asked instead; any
// other failure is the portal's own.
bool no_file_chooser(const GError* error) {
  if (error == nullptr || error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

constexpr const char* kPortalStopped = "the save dialog's portal stopped before it answered";

void on_portal_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
  auto* answer = static_cast<PortalAnswer*>(data);
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &answer->response, &results);
  const gchar** uris = nullptr;
  if (results != nullptr && g_variant_lookup(results, "uris", "^a&s", &uris)) {
    if (uris != nullptr && uris[0] != nullptr) {
      // A local file is answered as its path; any other location (another host, another scheme) as the URI
      // itself, which the caller refuses: a file of another host must not become the local path of that name.
      gchar* host = nullptr;
      gchar* file = g_filename_from_uri(uris[0], &host, nullptr);
      answer->path = file != nullptr && (host == nullptr || g_ascii_strcasecmp(host, "localhost") == 0)
                         ? std::string(file)
                         : std::string(uris[0]);
      g_free(file);
      g_free(host);
    }
    g_free(uris);
  }
  if (results != nullptr) g_variant_unref(results);
  answer->done = true;
}

// Closes the dialog of a request the portal still holds; the portal's answer to that does not matter.
void close_portal_request(GDBusConnection* bus, const std::string& handle) {
  GVariant* closed = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", handle.c_str(),
                                                 "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (closed != nullptr) g_variant_unref(closed);
}

// The portal's answer; none when no portal takes the request (no bus, no portal, no file chooser). A portal
// that goes before it answers (before its reply or its response) fails the dialog.
std::optional<Result<std::optional<std::string>>> portal_save_dialog(const SaveDialogRequest& request,
                                                                    const std::string& bus_address,
                                                                    std::stop_token stop) {
  if (bus_address.empty() || stop.stop_requested()) return std::nullopt;
  // A context of this call's own: the answer comes as a signal, dispatched to the context that was the
  // thread's default when the connection was made.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const auto leave_context = [&] {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  };
  // A stop cancels a call under way and wakes the wait for the answer.
  GCancellable* cancellable = g_cancellable_new();
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  on_stop.emplace(stop, std::function<void()>([cancellable, context] {
    g_cancellable_cancel(cancellable);
    g_main_context_wakeup(context);
  }));
  const auto done = [&] {
    on_stop.reset();
    g_object_unref(cancellable);
    leave_context();
  };
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &error);
  if (bus == nullptr) {
    if (error) g_error_free(error);
    done();
    return std::nullopt;
  }
  // The request's object path is known ahead, so that an answer sent at once is not missed.
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
  for (char& c : sender) c = c == '.' ? '_' : c;
  const std::string token = "tavrin" + std::to_string(::getpid());
  std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  PortalAnswer answer;
  const auto subscribe = [&](const std::string& path) {
    return g_dbus_connection_signal_subscribe(bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request",
                                              "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                              on_portal_response, &answer, nullptr);
  };
  guint subscription = subscribe(handle);
  // A portal that dies with the dialog open never answers: its leaving the bus ends the wait.
  const guint owner_watch = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      "org.freedesktop.portal.Desktop", G_DBUS_SIGNAL_FLAGS_NONE, on_portal_owner_changed, &answer, nullptr);
  const gulong closed_watch = g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), &answer);

  GVariantBuilder filters;
  g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
  const std::string pattern = "*." + request.extension;
  g_variant_builder_add_parsed(&filters, "(%s, [(uint32 0, %s)])", request.filter_name.c_str(), pattern.c_str());
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(request.default_name.c_str()));
  g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&filters));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser",
      "SaveFile", g_variant_new("(ss@a{sv})", "", "Save", g_variant_builder_end(&options)), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &error);
  std::optional<Result<std::optional<std::string>>> result;
  if (stop.stop_requested()) {
    // Closed before the user answered: as dismissed, and the portal's dialog goes too.
    if (reply != nullptr) {
      const gchar* path = nullptr;
      g_variant_get(reply, "(&o)", &path);
      if (path != nullptr) handle = path;
    }
    if (reply != nullptr || !answer.done) close_portal_request(bus, handle);
    result = std::optional<std::string>{};
    if (reply != nullptr) g_variant_unref(reply);
    if (error) g_error_free(error);
  } else if (reply != nullptr) {
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    // An older portal names the request its own way.
    if (path != nullptr && handle != path) {
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      handle = path;
      subscription = subscribe(handle);
    }
    g_variant_unref(reply);
    while (!answer.done && !stop.stop_requested()) g_main_context_iteration(context, TRUE);
    // 0: chosen, 1: dismissed; anything else is a dialog that could not be shown.
    if (!answer.done) {
      close_portal_request(bus, handle);
      result = std::optional<std::string>{};
    } else if (answer.portal_gone) {
      result = fail(kPortalStopped);
    } else if (answer.response == 0) {
      result = answer.path ? Result<std::optional<std::string>>(answer.path)
                           : fail("the save dialog answered with no location");
    } else if (answer.response == 1) {
      result = std::optional<std::string>{};
    } else {
      result = fail("the save dialog failed with response " + std::to_string(answer.response));
    }
  } else if (error) {
    // A portal that took the call and went before its reply is a failed dialog, not a missing one: asking
    // the dialog program then would show the user a second dialog as if nothing had happened.
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
      result = fail(kPortalStopped);
    } else if (!no_file_chooser(error)) {
      g_dbus_error_strip_remote_error(error);
      result = fail(std::string("the save dialog's portal failed: ") + error->message);
    }
    g_error_free(error);
  }
  g_signal_handler_disconnect(bus, closed_watch);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_dbus_connection_signal_unsubscribe(bus, owner_watch);
  // The last reference closes it (a close of its own would queue a "closed" signal that nothing runs
  // and that keeps the connection alive for good).
  g_object_unref(bus);
  done();
  return result;
}

Result<std::optional<std::string>> run_save_dialog_program(const SaveDialogRequest& request,
                                                           const SaveDialogRoad& road, std::stop_token stop) {
  // Started as every child of this program is: in a group of its own that dies with the program, and
  // collected by the one reaper, which in the desktop collects every child that ends, so a wait of our
  // own would miss the dialog's status.
  ProcessOptions options{.program = road.program,
                         .args = {"--file-selection", "--save", "--confirm-overwrite",
                                  "--filename=" + request.default_name,
                                  "--file-filter=" + request.filter_name + " | *." + request.extension}};
  options.stdout_mode = Stdio::pipe;
  // Without a session bus GLib in the dialog would start one for it (dbus-launch --autolaunch), whose
  // daemon leaves its group and outlives the dialog and this program: "disabled:" says there is none to
  // start, and its settings stay in memory rather than complain about the missing bus.
  if (!session_bus_address()) {
    std::map<std::string, std::string> env = process_environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    env["GSETTINGS_BACKEND"] = "memory";
    options.env = std::move(env);
  }
  Result<ChildProcess> started = spawn_process(options);
  if (!started) return fail("the save dialog could not " + started.error().what());
  ChildProcess& child = *started;
  UniqueFd read_end = std::move(child.stdout_pipe());
  // A stop writes to this pipe, which wakes the wait for the program's answer.
  int wake_fds[2] = {-1, -1};
  const bool wakeable = ::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) == 0;
  UniqueFd wake_read(wakeable ? wake_fds[0] : -1);
  UniqueFd wake_write(wakeable ? wake_fds[1] : -1);
  std::stop_callback on_stop(stop, [fd = wake_write.get()] {
    if (fd >= 0) (void)!::write(fd, "x", 1);
  });
  // The reaper writes to this pipe when the program ends: a program that closed its output and stays is
  // still waited for together with a stop. The write end lives as long as the callback that uses it.
  int exit_fds[2] = {-1, -1};
  const bool exit_watched = ::pipe2(exit_fds, O_CLOEXEC | O_NONBLOCK) == 0;
  UniqueFd exit_read(exit_watched ? exit_fds[0] : -1);
  auto exit_write = std::make_shared<UniqueFd>(exit_watched ? exit_fds[1] : -1);
  child.on_exit([exit_write](uint32_t) {
    if (exit_write->get() >= 0) (void)!::write(exit_write->get(), "x", 1);
  });
  std::string out;
  char buffer[4096];
  bool stopped = stop.stop_requested();
  bool output_open = true;
  bool exited = false;
  // Without the exit pipe, the output's end is where the wait for the program's answer begins, as before.
  while (!stopped && !exited && (output_open || exit_watched)) {
    // An fd of -1 is passed over by poll: the output once it has ended.
    std::array<pollfd, 3> watched{pollfd{.fd = output_open ? read_end.get() : -1, .events = POLLIN, .revents = 0},
                                  pollfd{.fd = wake_read.get(), .events = POLLIN, .revents = 0},
                                  pollfd{.fd = exit_read.get(), .events = POLLIN, .revents = 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0 || stop.stop_requested()) {
      stopped = true;
      break;
    }
    if (watched[0].revents != 0) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        output_open = false;
      }
    }
    if (watched[2].revents != 0) exited = true;
  }
  // The program ended with its output still open (something it started holds it): what is there is read,
  // without waiting for more.
  while (exited && output_open) {
    pollfd ready{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 0) <= 0) break;
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (stopped) {
    // Asked to close; a dialog that does not within its grace (a frozen display, a stopped process) is
    // killed with its group, so that the caller's wait always ends.
    (void)child.kill(SIGTERM);
    if (!child.wait_for(road.stop_grace)) (void)child.kill_group(SIGKILL);
  }
  const uint32_t status = child.wait();
  if (stopped) return std::optional<std::string>{};
  if ((status & kSignalledBit) != 0) return fail("the save dialog stopped unexpectedly");
  // zenity: 0 chosen, 1 dismissed; anything else is a dialog that could not run.
  if (status == 1) return std::optional<std::string>{};
  if (status != 0) return fail("the save dialog failed with status " + std::to_string(status));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(out));
}

}  // namespace

Result<std::optional<std::string>> show_save_dialog(const SaveDialogRequest& request, const SaveDialogRoad& road,
                                                    std::stop_token stop) {
  if (auto answer = portal_save_dialog(request, road.bus_address, stop)) return std::move(*answer);
  if (stop.stop_requested()) return std::optional<std::string>{};
  return run_save_dialog_program(request, road, stop);
}

Result<std::optional<std::string>> show_save_dialog(const SaveDialogRequest& request, std::stop_token stop) {
  const char* scripted = std::getenv("TAVRIN_SAVE_DIALOG");
  const std::string program = save_dialog_program(compiled_build_kind(), scripted);
  SaveDialogRoad road{.bus_address = {}, .program = program};
  // A bus that would have to be started for the dialog is no session's: zenity asks nothing of one.
  if (program == "zenity") road.bus_address = session_bus_address().value_or("");
  return show_save_dialog(request, road, stop);
}

Status show_file_in_file_manager(const std::filesystem::path& file) {
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  if (const std::optional<std::string> address = session_bus_address()) {
    bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (bus) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (uri) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
          &error);
      g_free(uri);
      if (reply) {
        g_variant_unref(reply);
        g_object_unref(bus);
        return {};
      }
    }
    g_object_unref(bus);
  }
  if (error) g_error_free(error);
  return open_with_system_handler(file.parent_path().string());
}

}  // namespace tavrin::platform
