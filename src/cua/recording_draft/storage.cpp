#include "cua/recording_draft/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "platform/account_context.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

Error storage_errno(int err) { return storage_io_error(std::strerror(err)); }

// A failed system call says the system's reason alone, as every other step of the replacement does; a
// folder refused for what it is (a link, another user's) keeps its own sentence.
Error storage_folder_error(const Error& error) {
  if (error.code().starts_with("errno:")) return storage_errno(std::atoi(error.code().c_str() + 6));
  return storage_io_error(error.what());
}

Result<fs::path> profile_relative_path(std::string_view relative) {
  auto profile = platform::current_profile_dir();
  if (!profile) return std::unexpected(as_storage_agent_error(profile.error()));
  return *profile / fs::path(relative);
}

}  // namespace

Error storage_agent_error(std::string_view message) {
  return Error("agent error: " + std::string(message), std::string(kStorageAgentErrorCode));
}
Error storage_io_error(std::string_view message) {
  return Error("io error: " + std::string(message), std::string(kStorageIoErrorCode));
}
Error storage_json_error(std::string_view message) {
  return Error("json error: " + std::string(message), std::string(kStorageJsonErrorCode));
}
Error as_storage_agent_error(const Error& error) {
  if (error.code() == kStorageAgentErrorCode) return error;
  return storage_agent_error(error.what());
}

Result<fs::path> draft_file_path() { return profile_relative_path("workflow-drafts/current.json"); }
Result<fs::path> batch_cache_dir() { return profile_relative_path("cache/batch"); }
Result<fs::path> conversation_dir() { return profile_relative_path("conversation"); }
Result<fs::path> share_cache_dir() { return profile_relative_path("cache/share"); }

Result<std::string> random_name_suffix() {
  auto suffix = random_name(6);
  if (!suffix) return std::unexpected(storage_io_error(suffix.error().what()));
  return suffix;
}

namespace storage_detail {

Status replace_in_folder(int dir, const fs::path& target, std::string_view bytes) {
  using Step = FolderReplaceFailure::Step;
  FolderReplaceOptions options;
  options.temporary_name = []() -> Result<std::string> {
    TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_name_suffix());
    return ".tmp" + suffix;
  };
  auto replaced = tavrin::replace_in_folder(dir, target.filename().string(), byte_view(bytes), options);
  if (replaced) return {};
  const FolderReplaceFailure& failure = replaced.error();
  if (failure.step == Step::name) return std::unexpected(failure.cause);
  return std::unexpected(storage_errno(failure.error));
}

}  // namespace storage_detail

Status write_file_atomically(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.parent_path();
  if (folder.empty() || !target.has_filename()) return std::unexpected(storage_agent_error("Missing storage directory"));
  if (auto made = ensure_private_dir(folder); !made) return std::unexpected(storage_folder_error(made.error()));
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(storage_errno(errno));
  return storage_detail::replace_in_folder(dir.get(), target, bytes);
}

}  // namespace tavrin::cua
