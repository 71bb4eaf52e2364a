// The program's own recent writes of page files, by which the vault watcher tells the echo of a write
// from a change another program made. One record per memory runtime, shared by its page writes, scans
// and watcher through their vault handle.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::memory::vault {

// The program's last write of a file: when, and the SHA-256 (hex) of the text written.
struct RecentWrite {
  std::chrono::steady_clock::time_point at;
  std::string sha256;
};

class RecentWrites {
 public:
  // Records the program's write of `path` (keyed by its canonical form, the path itself when that fails).
  void mark(const std::filesystem::path& path, std::string_view text);
  // The last recorded write of `path`, if any.
  std::optional<RecentWrite> find(const std::filesystem::path& path) const;
  // Drops the records older than `before`.
  void prune(std::chrono::steady_clock::time_point before);

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, RecentWrite> entries_;  // guarded by mutex_
};

}  // namespace tavrin::memory::vault
