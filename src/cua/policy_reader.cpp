#include "cua/policy_reader.hpp"

#include <system_error>

#include "cua/broker.hpp"

namespace tavrin::cua {

bool ComputerUsePolicyReader::enabled() {
  Result<std::filesystem::path> folder = computer_use_dir();
  if (!folder) return true;
  const std::filesystem::path path = *folder / "policy.json";
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  FileState state = FileState::present;
  std::filesystem::file_time_type modified{};
  if (error || !std::filesystem::exists(status)) {
    state = error && error != std::errc::no_such_file_or_directory ? FileState::error : FileState::absent;
  } else {
    modified = std::filesystem::last_write_time(path, error);
    if (error) state = FileState::error;
  }
  std::lock_guard lock(mutex_);
  if (path_ == path && state_ == state &&
      (state == FileState::error || (state == FileState::present && modified_ == modified))) {
    return enabled_;
  }
  Result<ComputerUsePolicy> policy = read_computer_use_policy_file(path);
  path_ = path;
  state_ = state;
  modified_ = modified;
  enabled_ = policy ? policy->enabled : false;
  return enabled_;
}

}  // namespace tavrin::cua
