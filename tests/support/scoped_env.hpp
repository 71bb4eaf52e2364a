// Test fixtures for the process environment and the file system: an environment variable set for the
// life of an object, and a private temporary folder removed with everything in it (or, in a death test's
// child, at its exit).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::test {

// Sets (or, with nothing, unsets) an environment variable and restores the old state at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tavrin-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    // A test may have narrowed the folder's own permissions; removal needs them back.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// For the child of a "threadsafe" death test, which ends with exit() and never runs its fixture's
// destructors: `folder` goes once the exit handlers registered after this call have run.
inline void remove_at_exit(std::filesystem::path folder) {
  static auto* folders = new std::vector<std::filesystem::path>;  // outlives every exit handler
  if (folders->empty()) {
    std::atexit([] {
      for (const auto& each : *folders) {
        std::error_code ec;
        std::filesystem::remove_all(each, ec);
      }
    });
  }
  folders->push_back(std::move(folder));
}

}  // namespace tavrin::test
