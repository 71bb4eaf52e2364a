// The program's own recent writes of page files, by which the vault watcher tells the echo of a write
// from a change another program made. One record per memory runtime, shared by its page writes, scans
// and watcher through their vault handle.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace tavrin::memory::vault {

// The program's last write of a file: when, and the SHA-256 (hex) of the text written.
struct RecentWrite {
  std::chrono::steady_clock::time_point at;
  std::string sha256;
};

class RecentWrites {
 public:
  // `clock` times the writes; the watcher reads the same clock to tell their echoes.
  explicit RecentWrites(std::shared_ptr<const tavrin::Clock> clock = shared_real_clock()) : clock_(std::move(clock)) {}
  const tavrin::Clock& clock() const { return *clock_; }
  // Records the program's write of `path` (keyed by its canonical form, the path itself when that fails).
  void mark(const std::filesystem::path& path, std::string_view text);
  // The last recorded write of `path`, if any.
  std::optional<RecentWrite> find(const std::filesystem::path& path) const;
  // Drops the records older than `before`.
  void prune(std::chrono::steady_clock::time_point before);

 private:
  const std::shared_ptr<const tavrin::Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, RecentWrite> entries_;  // guarded by mutex_
};

}  // namespace tavrin::memory::vault
