// Per-test folders and XDG variables for the platform tests, so that nothing touches the real home.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace tavrin::platform_test {

// A fresh temporary folder with HOME and the XDG variables pointing into it; all restored afterwards.
// Made before a test starts any thread, and gone after its threads have ended.
class ScopedHome {
 public:
  ScopedHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-platform-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    set("HOME", root_ / "home");
    set("XDG_DATA_HOME", root_ / "data");
    set("XDG_CONFIG_HOME", root_ / "config");
    set("XDG_RUNTIME_DIR", root_ / "run");
    set("TAVRIN_OPENER", std::nullopt);
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
  }
  ~ScopedHome() {
    // Last set, first put back: a variable set twice ends with the value from before the first.
    while (!env_.empty()) env_.pop_back();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Sets (none: unsets) a variable until the home goes.
  void set(const char* name, const std::optional<std::filesystem::path>& value) {
    env_.push_back(std::make_unique<test::ScopedEnv>(
        name, value ? std::optional<std::string>(value->string()) : std::nullopt));
  }

 private:
  std::filesystem::path root_;
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
};

// Reads one line from a pipe, byte by byte so that nothing after it is consumed.
inline std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace tavrin::platform_test
