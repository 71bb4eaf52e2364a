#include "platform/file_dialogs.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/opener.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace tavrin::platform {

std::string save_dialog_program(BuildKind build, const char* override_program) {
  if (build == BuildKind::development && override_program != nullptr && override_program[0] != '\0') {
    return override_program;
  }
  return "zenity";
}

Result<std::optional<std::string>> show_save_dialog(const SaveDialogRequest& request) {
  const std::string program = save_dialog_program(compiled_build_kind(), std::getenv("TAVRIN_SAVE_DIALOG"));
  std::vector<std::string> args = {program, "--file-selection", "--save", "--confirm-overwrite",
                                   "--filename=" + request.default_name,
                                   "--file-filter=" + request.filter_name + " | *." + request.extension};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno_error("save dialog pipe", errno));
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) return fail(errno_error("start the save dialog " + program, rc));
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return fail("the save dialog stopped unexpectedly");
  // zenity: 0 chosen, 1 dismissed; anything else is a dialog that could not run.
  if (WEXITSTATUS(status) == 1) return std::optional<std::string>{};
  if (WEXITSTATUS(status) != 0) return fail("the save dialog failed with status " + std::to_string(WEXITSTATUS(status)));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(out));
}

Status show_file_in_file_manager(const std::filesystem::path& file) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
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
