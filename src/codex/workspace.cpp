#include "codex/workspace.hpp"

#include "core/optional_text.hpp"
#include "core/text.hpp"
#include "database/app/artifacts.hpp"
#include "database/storage/storage_path.hpp"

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
  // The final path of the folder actually opened: a folder removed meanwhile has none.
  TAVRIN_ASSIGN_OR_RETURN(fs::path final_path, database::storage::resolve_final_path(artifacts->fd()));
  return keep_mapped_drive_path(final_path, final_path);
}

fs::path keep_mapped_drive_path(const fs::path& /*given*/, const fs::path& resolved) { return resolved; }

}  // namespace tavrin::codex
