#include "codex/workspace.hpp"

#include <sys/stat.h>

#include <array>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "core/text.hpp"
#include "database/app/artifacts.hpp"

namespace tavrin::codex {

namespace fs = std::filesystem;

Result<fs::path> resolve_run_workspace(std::string_view chat_thread_id, const std::optional<std::string>& workspace) {
  if (workspace && !trim_unicode_space(*workspace).empty()) {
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

namespace {

bool skipped_name(const std::string& name) {
  static constexpr std::array<std::string_view, 9> kSkipped{".git", ".versions", "dist",  "build",       ".next",
                                                            ".venv", "target",   ".turbo", "node_modules"};
  if (name.starts_with(".tavrin-inputs-") || name.starts_with(".tavrin-write-")) return true;
  for (std::string_view skipped : kSkipped) {
    if (name == skipped) return true;
  }
  return false;
}

}  // namespace

void walk_workspace_files(const fs::path& root, const fs::path& folder, WorkspaceSnapshot& files) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (skipped_name(name)) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      walk_workspace_files(root, entry.path(), files);
    } else if (S_ISREG(info.st_mode)) {
      const std::string rel = entry.path().lexically_relative(root).generic_string();
      files[rel] = WorkspaceFileState{static_cast<std::uint64_t>(info.st_size),
                                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
    }
  }
}

std::optional<std::string> read_artifact_text_limited(const fs::path& root, const std::string& rel_path,
                                                      std::uint64_t recorded_size) {
  if (recorded_size > kArtifactTextLimit) return std::nullopt;
  const int fd = ::open((root / rel_path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[65536];
  bool too_long = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kArtifactTextLimit) {
      too_long = true;
      break;
    }
  }
  ::close(fd);
  if (too_long || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

WorkspaceSnapshot snapshot_workspace_files(const fs::path& folder) {
  WorkspaceSnapshot files;
  walk_workspace_files(folder, folder, files);
  return files;
}

TextSnapshot snapshot_text_contents(const fs::path& folder, const WorkspaceSnapshot& snapshot) {
  TextSnapshot texts;
  for (const auto& [rel, state] : snapshot) {
    if (state.size > kArtifactTextLimit) continue;
    if (auto text = read_artifact_text_limited(folder, rel, state.size)) texts.emplace(rel, std::move(*text));
  }
  return texts;
}

}  // namespace tavrin::codex
