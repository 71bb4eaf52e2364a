#include "codex/workspace.hpp"

#include "core/optional_text.hpp"
#include "core/text.hpp"
#include "database/app/artifacts.hpp"

namespace tavrin::codex {

namespace fs = std::filesystem;

Result<fs::path> resolve_run_workspace(std::string_view chat_thread_id, const std::optional<std::string>& workspace) {
  if (has_text(workspace)) {
    const std::string trimmed(trim_unicode_space(*workspace));
    const fs::path given(trimmed);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(given, error);
    if (error || !fs::is_directory(status)) return fail("workspace folder does not exist: " + trimmed);
    fs::path canonical = fs::canonical(given, error);
    if (error) return fail("resolve workspace folder: " + error.message());
    return keep_mapped_drive_path(given, canonical);
  }
  Result<database::storage::StorageDir> artifacts = database::app::open_thread_artifacts_dir(chat_thread_id, true);
  if (!artifacts) return std::unexpected(artifacts.error());
  std::error_code error;
  const fs::path final_path = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(artifacts->fd()), error);
  if (error) return fail("resolve artifacts folder: " + error.message());
  return keep_mapped_drive_path(final_path, final_path);
}

fs::path keep_mapped_drive_path(const fs::path& /*given*/, const fs::path& resolved) { return resolved; }

}  // namespace tavrin::codex
