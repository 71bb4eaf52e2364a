// Linked into every test program.
// - Before each test the process-wide runtime stops and its threads end (the test's first use starts it
//   again), so a test program run whole behaves as one run suite by suite: each test may set its
//   environment alone. Stopped before the next test rather than after the last one, it still runs for what
//   a suite's or the program's tear-down ends on it (a shared world's router, say).
// - At the end of each test, a report that the sanitizers wrote for a program the test started (the
//   desktop program, a helper run of the test program, a fake) fails the test, with the report. The
//   programs write them into the test program's private folder (loopback_only_environment.cpp).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "core/global_runtime.hpp"

namespace {

namespace fs = std::filesystem;

class AroundEachTest final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    tavrin::stop_global_runtime();
    if (folder_) return;
    folder_ = fs::path();
    // Only the program that owns the private folder reads it: a child of the same program (a death
    // test's, a helper run) reports into it too.
    const char* root = std::getenv("TAVRIN_TEST_PRIVATE_ROOT");
    const char* owner = std::getenv("TAVRIN_TEST_PRIVATE_ROOT_OWNER");
    if (root == nullptr || owner == nullptr || std::to_string(::getpid()) != owner) return;
    folder_ = fs::path(root) / "sanitizer";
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
};

[[maybe_unused]] const int g_around_each_test = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new AroundEachTest);
  return 0;
}();

}  // namespace
