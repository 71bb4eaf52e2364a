#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace tavrin::test {
namespace {

void drain(platform::UniqueFd& fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

Result<platform::ChildProcess> spawn_logging_to(platform::ProcessOptions options, const std::filesystem::path& err) {
  options.stdout_mode = platform::Stdio::null;
  int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error("open " + err.string(), errno));
  options.stderr_mode = platform::Stdio::fd;
  options.stdio_fds[2] = fd;
  auto child = platform::spawn_process(options);
  ::close(fd);
  return child;
}

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env, const std::string& input) {
  std::map<std::string, std::string> full_env = process_environment();
  for (const auto& [key, value] : env) {
    if (value) {
      full_env[key] = *value;
    } else {
      full_env.erase(key);
    }
  }
  platform::ProcessOptions options{.program = program, .args = args};
  options.env = std::move(full_env);
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  auto child = platform::spawn_process(options);
  if (!child) throw std::runtime_error("start " + program.string() + ": " + child.error().what());

  ProgramRun run;
  std::thread out_reader([&] { drain(child->stdout_pipe(), run.out); });
  std::thread err_reader([&] { drain(child->stderr_pipe(), run.err); });
  if (!input.empty()) {
    [[maybe_unused]] auto written = ::write(child->stdin_pipe().get(), input.data(), input.size());
  }
  child->stdin_pipe().reset();
  out_reader.join();
  err_reader.join();
  run.status = child->wait();
  return run;
}

void run_this_test_alone(const std::vector<std::string>& launcher,
                         const std::map<std::string, std::optional<std::string>>& env) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(test, nullptr);
  auto self = platform::current_executable();
  ASSERT_TRUE(self) << self.error().what();
  std::vector<std::string> args = launcher;
  args.push_back(self->string());
  args.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  const std::filesystem::path program = args.front();
  args.erase(args.begin());
  const ProgramRun run = run_program(program, args, env);
  EXPECT_EQ(run.status, 0u) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

bool in_fresh_process() {
  constexpr const char* kFresh = "TAVRIN_TEST_FRESH_PROCESS";
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return false;
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  if (const char* fresh = std::getenv(kFresh); fresh != nullptr && name == fresh) return true;
  run_this_test_alone({}, {{kFresh, name}});
  return false;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const std::string folders = path;
  for (std::size_t start = 0; start <= folders.size();) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

ProcessMarker::ProcessMarker() {
  std::random_device random;
  value_ = std::to_string(::getpid()) + "-" + std::to_string(random()) + std::to_string(random());
}

ProcessMarker::~ProcessMarker() {
  for (pid_t pid : running()) ::kill(pid, SIGKILL);
}

std::vector<pid_t> ProcessMarker::running() const {
  const std::string entry = std::string(kName) + "=" + value_;
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* item = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(item->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream file("/proc/" + std::string(item->d_name) + "/environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < environment.size();) {
      const std::size_t next = environment.find('\0', at);
      const std::size_t stop = next == std::string::npos ? environment.size() : next;
      if (environment.compare(at, stop - at, entry) == 0) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
      at = stop + 1;
    }
  }
  ::closedir(proc);
  return found;
}

std::filesystem::path built_program(const std::string& name) {
  // Test executables and programs are built into the same folder.
  auto self = platform::current_executable();
  if (!self) throw std::runtime_error("locate the test executable: " + self.error().what());
  return self->parent_path() / name;
}

Result<std::string> read_line(int fd, std::string& pending) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    if (auto newline = pending.find('\n'); newline != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no line within the test's deadline");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return fail("the stream ended");
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace tavrin::test
