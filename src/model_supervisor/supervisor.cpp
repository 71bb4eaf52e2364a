#include "model_supervisor/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <memory>

#include <fmt/format.h>

#include "core/log.hpp"
#include "model_supervisor/timings.hpp"
#include "platform/process.hpp"
#include "platform/process_guard.hpp"
#include "platform/process_tree.hpp"
#include "platform/system.hpp"

namespace tavrin::model_supervisor {
namespace {

// What the stop signal handler shares with the supervising loop. A signal handler reaches nothing but
// process-wide objects, and may touch only lock-free atomics there, so this one record stays global.
struct SignalHandlerShared {
  // Set by a stop signal; the supervising loop polls it.
  std::atomic<bool> stop_signalled{false};
  // The server's process group, for the handler to forward a stop signal to.
  std::atomic<pid_t> server_group{-1};
};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);
SignalHandlerShared g_signal_handler_shared;

void on_stop_signal(int signal) {
  const pid_t group = g_signal_handler_shared.server_group.load();
  if (group > 0) ::kill(-group, signal);
  g_signal_handler_shared.stop_signalled.store(true);
}

// SIGTERM arrives when the owner dies (the death signal it armed for us); SIGINT and SIGHUP from a
// terminal. Each is passed on to the server and then ends the supervision like the owner's going.
void install_stop_signals() {
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  // Writes to a log on a full disk or a closed pipe must fail, not kill the supervisor.
  ::signal(SIGPIPE, SIG_IGN);
}

// Where the launcher wants the server's tree written down, so that its next start can end what a crash
// of the desktop, this supervisor and the keeper at once left running.
std::optional<std::filesystem::path> records_folder() {
  const char* folder = std::getenv(std::string(platform::kTreeRecordsVariable).c_str());
  if (folder == nullptr || *folder == '\0') return std::nullopt;
  return std::filesystem::path(folder);
}

void print_line(const std::string& line) {
  print_stderr_line(line);
}

}  // namespace

Status OwnerWatch::start(int owner_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::string("owner watch pipe: ") + std::strerror(errno));
  wake_read_.reset(fds[0]);
  wake_write_.reset(fds[1]);
  return thread_.start("model-owner-watch", [this, owner_fd](std::stop_token stop) {
    std::stop_callback wake(stop, [fd = wake_write_.get()] {
      const char byte = 0;
      (void)!::write(fd, &byte, 1);  // a full pipe is readable already
    });
    std::array<pollfd, 2> watched{pollfd{.fd = owner_fd, .events = POLLIN, .revents = 0},
                                  pollfd{.fd = wake_read_.get(), .events = POLLIN, .revents = 0}};
    char buffer[256];
    for (;;) {
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watched[1].revents != 0 || stop.stop_requested()) return;
      if (watched[0].revents == 0) continue;
      const ssize_t n = ::read(owner_fd, buffer, sizeof buffer);
      if (n > 0) continue;  // bytes from the owner mean nothing
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;
    }
    owner_gone_.store(true);
  });
}

std::string exit_status_text(std::uint32_t status) {
  if (status & platform::kSignalledBit) {
    const std::uint32_t signal = status & ~platform::kSignalledBit;
    if (signal < 128) return fmt::format("signal: {}", signal);
  }
  if (status & 0x80000000u) return fmt::format("exit code: {:#x}", status);
  return fmt::format("exit code: {}", status);
}

Task<int> supervise_model_server(std::span<const std::string> args, SupervisorTimings timings) {
  if (args.empty()) co_return 2;

  // Orphans of the server (a grandchild that left its group) come to us and are ended with the tree.
  (void)platform::become_child_subreaper();
  install_stop_signals();

  platform::ProcessOptions command{.program = args[0]};
  command.args.assign(args.begin() + 1, args.end());
  command.stdin_mode = platform::Stdio::null;
  // The records folder reaches the keeper by argument; the server gets the owner's environment without it.
  command.env = platform::process_environment();
  command.env->erase(std::string(platform::kTreeRecordsVariable));
  // Under a keeper (this program's process guard mode) whose death signal ends the server's whole tree
  // when this supervisor is killed outright.
  auto self = platform::executable_for_child();
  auto spawned = self ? platform::spawn_guarded_in_job(std::move(command),
                                                       {.program = *self,
                                                        .timings = {.eof_drain = timings.stop_descendants,
                                                                    .reap = timings.stop_descendants,
                                                                    .poll = timings.poll},
                                                        .keeper = true,
                                                        .records = records_folder()})
                      : platform::spawn_in_job(std::move(command));
  if (!spawned) {
    print_line("model supervisor spawn failed: " + spawned.error().what());
    co_return 1;
  }
  platform::OwnedProcessTree tree = std::move(*spawned);
  g_signal_handler_shared.server_group.store(tree.child->pgid());

  const platform::OwnedTreeStopLimits stop_limits{
      .descendants = timings.stop_descendants, .child = timings.stop_child, .poll = timings.poll, .whole_subtree = true};

  OwnerWatch owner;
  if (auto watching = owner.start(STDIN_FILENO); !watching) {
    print_line("model supervisor owner watch failed: " + watching.error().what());
    if (auto stopped = co_await platform::stop_owned_process_tree(tree, stop_limits); !stopped) {
      print_line("model supervisor cleanup failed: " + stopped.error().what());
    }
    co_return 1;
  }

  // The server's exit or the owner's going, whichever comes first.
  for (;;) {
    if (auto status = tree.child->try_wait()) {
      if (*status != 0) print_line("supervised model exited with " + exit_status_text(*status));
      break;
    }
    if (owner.owner_gone() || g_signal_handler_shared.stop_signalled.load()) break;
    co_await sleep_for(timings.poll);
  }

  const Status stopped = co_await platform::stop_owned_process_tree(tree, stop_limits);
  g_signal_handler_shared.server_group.store(-1);
  if (!stopped) {
    print_line("model supervisor cleanup failed: " + stopped.error().what());
    co_return 1;
  }
  co_return 0;
}

int model_supervisor_main(std::span<const std::string> args, const SupervisorTimings& timings) {
  try {
    return run_current_thread(supervise_model_server(args, timings));
  } catch (const std::exception& error) {
    print_line(std::string("model supervisor runtime failed: ") + error.what());
    return 1;
  }
}

}  // namespace tavrin::model_supervisor
