// This test executable started again as a child that runs one test (the test skips itself unless the
// given variable is set), with its standard output on a pipe: for scenarios that need a second
// process or one that is killed midway.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace tavrin::memory::testing {

struct TestChild {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output
};

inline TestChild spawn_test_child(const std::string& test, const std::string& variable, const std::string& value) {
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string filter = "--gtest_filter=" + test;
  std::string setting = variable + "=" + value;
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), filter.data(), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(setting.data());
  envp.push_back(nullptr);
  TestChild child;
  if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  child.out = pipe_fds[0];
  return child;
}

}  // namespace tavrin::memory::testing
