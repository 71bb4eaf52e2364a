// Linked into every test program.
// - Before each test the process-wide runtime (and the OpenMP pool) stops and its threads end (the test's first use starts it
//   again), so a test program run whole behaves as one run suite by suite: each test may set its
//   environment alone. Stopped before the next test rather than after the last one, it still runs for what
//   a suite's or the program's tear-down ends on it (a shared world's router, say).
// - At the end of each test, a report that the sanitizers wrote for a program the test started (the
//   desktop program, a helper run of the test program, a fake) fails the test, with the report. The
//   programs write them into the test program's private folder (loopback_only_environment.cpp).
// - At the end of each suite (after its tear-down) the runtime stops again, and a thread or a child
//   process still running fails the program, naming the suite: the next suite would run beside it, as
//   only a whole run of the program shows, and the thread reads the environment the next test sets.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/global_runtime.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;

// Stops the process-wide runtime, and the OpenMP pool that Tesseract's recognition starts on the main
// thread (threads that libgomp otherwise keeps for as long as that thread lives); their next use starts
// them again. The OpenMP runtime is looked up: only the programs that recognise text carry it.
void stop_process_pools() {
  tavrin::stop_global_runtime();
  using Pause = int (*)(int);
  static const auto pause = reinterpret_cast<Pause>(::dlsym(RTLD_DEFAULT, "omp_pause_resource_all"));
  constexpr int kPauseHard = 2;  // omp_pause_hard
  if (pause != nullptr) (void)pause(kPauseHard);
}

// The children of this process still running (a zombie has ended and waits only to be reaped), each as
// its pid and command line.
std::vector<std::string> running_children() {
  std::vector<std::string> children;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces and parentheses, the last ')' ends it.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent != self || state == "Z" || state == "X") continue;
    std::ifstream cmdline(it->path() / "cmdline");
    std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    for (char& c : command) c = c == '\0' ? ' ' : c;
    children.push_back(pid + " " + command);
  }
  return children;
}

class AroundEachTest final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    stop_process_pools();
    if (folder_) return;
    folder_ = fs::path();
    // Only the program that owns the private folder reads it: a child of the same program (a death
    // test's, a helper run) reports into it too.
    const char* root = std::getenv("TAVRIN_TEST_PRIVATE_ROOT");
    const char* owner = std::getenv("TAVRIN_TEST_PRIVATE_ROOT_OWNER");
    if (root == nullptr || owner == nullptr || std::to_string(::getpid()) != owner) return;
    folder_ = fs::path(root) / "sanitizer";
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    stop_process_pools();
    // A thread or child that was just ended may stay listed for a moment: a few more looks first. What an
    // earlier suite left and was reported for is not reported again.
    auto left = [this] {
      std::vector<std::string> now = tavrin::test::other_thread_names();
      for (std::string& child : running_children()) now.push_back("child " + child);
      std::sort(now.begin(), now.end());
      std::vector<std::string> added;
      std::set_difference(now.begin(), now.end(), reported_.begin(), reported_.end(), std::back_inserter(added));
      return std::pair(now, added);
    };
    auto [now, added] = left();
    for (int look = 0; look < 200 && !added.empty(); ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::tie(now, added) = left();
    }
    if (added.empty()) return;
    std::string list;
    for (const std::string& each : added) list += "\n  " + each;
    ADD_FAILURE() << "the suite " << suite.name() << " left running what later suites would run beside:" << list;
    reported_ = std::move(now);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (!folder_ || folder_->empty()) return;
    std::error_code ec;
    for (fs::directory_iterator it(*folder_, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream file(it->path());
      const std::string report((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      ADD_FAILURE() << "a program this test started reported to the sanitizers (" << it->path().filename().string()
                    << "):\n"
                    << report;
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }

 private:
  std::optional<fs::path> folder_;
  // The threads (by name) and children an earlier suite was failed for, sorted.
  std::vector<std::string> reported_;
};

[[maybe_unused]] const int g_around_each_test = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new AroundEachTest);
  return 0;
}();

}  // namespace
