// A log output that keeps the lines logged while it is installed, for tests that check what was logged:
//
//   auto capture = std::make_shared<test::LogCapture>();
//   ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {capture}}));
//   ...
//   shutdown_logging();
//   EXPECT_EQ(capture->lines(), ...);
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace tavrin::test {

class LogCapture : public LogWriter {
 public:
  void write(LogLevel, std::chrono::system_clock::time_point, std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tavrin::test
