#include "cua/recording_draft/publish.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/workflows.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSlugLength = 64;
constexpr std::size_t kPublishSlugLength = 27;

bool is_regular_file_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Removes the temporary folder on every way out unless the rename took it.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {}
  TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;
  ~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

Result<TemporaryFolder> make_temporary_folder(const fs::path& skills) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_name_suffix());
    fs::path candidate = skills / (".recording-" + suffix);
    if (::mkdir(candidate.c_str(), 0700) == 0) return TemporaryFolder(std::move(candidate));
    if (errno != EEXIST) return std::unexpected(storage_io_error(std::strerror(errno)));
  }
  return std::unexpected(storage_io_error(std::strerror(EEXIST)));
}

// rename(2) that never replaces what is at `to`.
Status rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (Status moved = tavrin::rename_without_replacing({.from = from, .to = to}); !moved) {
    return std::unexpected(storage_io_error(system_reason(moved.error())));
  }
  return {};
}

}  // namespace

std::string slugify(std::string_view text) {
  std::string slug;
  bool gap = false;
  for (char c : text) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    const bool digit = c >= '0' && c <= '9';
    if (!lower && !upper && !digit) {
      gap = true;
      continue;
    }
    if (gap && !slug.empty()) slug.push_back('-');
    gap = false;
    slug.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (slug.size() > kMaxSlugLength) {
    slug.resize(kMaxSlugLength);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
  }
  return slug;
}

std::string workflow_slug(std::string_view title, std::string_view fallback) {
  if (std::string slug = slugify(title); !slug.empty()) return slug;
  if (std::string slug = slugify(fallback); !slug.empty()) return slug;
  return "workflow";
}

std::string recording_publish_name(std::string_view preview_name, std::string_view draft_id) {
  std::string slug = workflow_slug(preview_name, "workflow");
  if (slug.size() > kPublishSlugLength) slug.resize(kPublishSlugLength);
  return slug + "-" + std::string(draft_id);
}

std::string published_steps_text(std::string_view name, std::string_view recorded_at, std::string_view body) {
  std::string text = "Workflow: ";
  text.append(name).append("\nRecorded at ").append(recorded_at).append("\n\n").append(body);
  return text;
}

Result<bool> publish_check(std::string_view draft_id, std::string_view name) {
  auto folder = workflow_dir(name);
  if (!folder) return std::unexpected(as_storage_agent_error(folder.error()));
  const fs::path data = *folder / ".tavrin";
  if (!is_regular_file_at(data / "steps.txt") || !is_regular_file_at(data / "workflow.json")) return false;
  auto id = read_state_file(data / "recording-draft-id");
  return id && *id == draft_id;
}

Status publish_recording_draft(std::string_view draft_id, std::string_view name, std::string_view body,
                               const ReplayWorkflow& workflow) {
  auto destination = workflow_dir(name);
  if (!destination) return std::unexpected(as_storage_agent_error(destination.error()));
  struct stat existing {};
  if (::lstat(destination->c_str(), &existing) == 0) {
    TAVRIN_ASSIGN_OR_RETURN(bool ours, publish_check(draft_id, name));
    if (ours) return {};
    return std::unexpected(storage_agent_error("The workflow destination already exists"));
  }

  auto skills = skills_dir();
  if (!skills) return std::unexpected(as_storage_agent_error(skills.error()));
  if (auto made = ensure_private_dir(*skills); !made) return std::unexpected(storage_io_error(made.error().what()));
  TAVRIN_ASSIGN_OR_RETURN(TemporaryFolder temporary, make_temporary_folder(*skills));
  const fs::path data = temporary.path() / ".tavrin";
  if (::mkdir(data.c_str(), 0700) != 0) return std::unexpected(storage_io_error(std::strerror(errno)));
  TAVRIN_RETURN_IF_ERROR(write_file_atomically(data / "steps.txt", published_steps_text(name, workflow.recorded_at, body)));
  TAVRIN_RETURN_IF_ERROR(write_file_atomically(data / "workflow.json", workflow_json_text(workflow)));
  // The id goes last: a folder with it is a finished one.
  TAVRIN_RETURN_IF_ERROR(write_file_atomically(data / "recording-draft-id", draft_id));
  TAVRIN_RETURN_IF_ERROR(rename_without_replacing(temporary.path(), *destination));
  temporary.keep();
  // Published once renamed: a failed flush must not report the draft as unpublished.
  ignore_error(fsync_directory(*skills), "the folder is in place; the flush only makes the rename outlast a power cut");
  return {};
}

}  // namespace tavrin::cua
