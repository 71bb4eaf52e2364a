#include "support/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "support/peer.hpp"
#include "support/run_program.hpp"

extern char** environ;

namespace tavrin::test {

std::optional<std::string> Xvfb::missing() { return missing_program({{"Xvfb", "xvfb"}, {"xdotool", "xdotool"}}); }

Xvfb::Xvfb(const std::string& screen) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Xvfb writes the display number it took to descriptor 3 once it accepts clients.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (pid_ > 0) {
    std::string pending;
    if (auto line = read_line(fds[0], pending)) display_ = ":" + *line;
  }
  ::close(fds[0]);
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool Xvfb::key(const std::string& keys) const {
  return run_program("/usr/bin/env", {"xdotool", "key", keys}, {{"DISPLAY", display_}}).status == 0;
}

}  // namespace tavrin::test
