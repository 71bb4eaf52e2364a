// Test fixtures for the process environment and the file system: an environment variable set for the
// life of an object, and a private temporary folder removed with everything in it (or, in a death test's
// child, at its exit).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/sanitizers.hpp"

namespace tavrin::test {

// A ScopedEnv fails its test when another thread of the process runs as it sets or restores the variable:
// glibc's setenv races every getenv of another thread (a crash, or a value half read). A fixture sets its
// folders before it starts any thread and ends its threads before it restores them; a value that code on
// a running thread needs comes to it in its options, or in the environment of the program it starts.
// Naming the check (OtherThreads::fail) is the same as leaving it out.
enum class OtherThreads { fail };

// The threads of this process other than the calling one, by name ("tavrin-runtime", …); empty when it
// runs alone. Left out are the threads that never read the environment: ThreadSanitizer's own, which it
// starts with the program's first (the one other thread that carries the program's own name), and the
// process's child spawner and reaper, which start with its first child and stay (the spawner forks with
// the environment its caller prepared, the reaper only waits for children), and GLib's D-Bus worker and
// worker context ("gdbus", "gmain"), which start with the process's first bus connection and stay for
// its life (GLib has no way to end them): they carry the bus's messages and sources, and GLib reads
// its environment on the thread that first connects; and GLib's shared worker pool ("pool",
// "pool-spawner", "pool-<program>"), whose idle threads it keeps for the next asynchronous file or bus
// call and which run only the jobs such a call queues.
inline std::vector<std::string> other_thread_names() {
  std::vector<std::string> names;
  const std::string self = std::to_string(::gettid());
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == self) continue;
    std::ifstream comm(it->path() / "comm");
    std::string name;
    // A thread that has ended may still be listed while it is reaped; its name can no longer be read.
    if (!std::getline(comm, name)) continue;
    if (name == "tavrin-spawner" || name == "tavrin-child-re" || name == "gdbus" || name == "gmain") continue;
    if (name == "pool" || name.starts_with("pool-")) continue;
    names.push_back(name.empty() ? "thread " + it->path().filename().string() : name);
  }
#if defined(TAVRIN_THREAD_SANITIZED)
  std::ifstream program("/proc/self/comm");
  std::string own;
  std::getline(program, own);
  if (auto sanitizer = std::find(names.begin(), names.end(), own); sanitizer != names.end()) names.erase(sanitizer);
#endif
  std::sort(names.begin(), names.end());
  return names;
}

// Sets (or, with nothing, unsets) an environment variable and restores the old state at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value, OtherThreads = OtherThreads::fail) : name_(name) {
    expect_alone("set");
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (kept_) return;
    expect_alone("restored");
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Leaves the variable as set for the rest of the process: for threads that outlive the object, read the
  // variable and end only with the process (GLib's), when the process serves this one use of it.
  void keep() { kept_ = true; }

 private:
  void expect_alone(const char* what) const {
    std::vector<std::string> others = other_thread_names();
    // A thread stays listed for a moment after its join returned (the kernel wakes the joiner before it
    // unlists the thread): a few more looks before a thread counts as running.
    for (int look = 0; look < 100 && !others.empty(); ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      others = other_thread_names();
    }
    if (others.empty()) return;
    std::string list;
    for (const std::string& each : others) list += (list.empty() ? "" : ", ") + each;
    ADD_FAILURE() << name_ << " " << what << " while " << others.size() << " other threads run: " << list;
  }

  // Owned: a caller's name may be a temporary's text.
  std::string name_;
  std::optional<std::string> old_;
  bool kept_ = false;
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
