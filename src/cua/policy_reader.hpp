// The signed-in account's computer-use policy as agent turns read it, once per turn: the file is read
// again only when its folder, presence or modification time changed since the last read.
//
//   auto policy = std::make_shared<cua::ComputerUsePolicyReader>();   // one per program
//   if (policy->enabled()) ...
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

namespace tavrin::cua {

class ComputerUsePolicyReader {
 public:
  // True without an account or policy file; false when the file cannot be read or is not a policy.
  bool enabled();

 private:
  enum class FileState { error, present, absent };

  std::mutex mutex_;
  // The last read, guarded by mutex_.
  std::optional<std::filesystem::path> path_;
  FileState state_ = FileState::absent;
  std::filesystem::file_time_type modified_{};
  bool enabled_ = true;
};

}  // namespace tavrin::cua
