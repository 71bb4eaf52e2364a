// Workflow bundles: one `.tavrinworkflow` ZIP per saved workflow, holding `.tavrin/manifest.json`, the
// sanitized `.tavrin/workflow.json` (when the folder has one) and a `SKILL.md` any model-driven runner
// can follow. Every entry is written the same way whatever the machine or the hour (Deflate 6,
// 1980-01-01 00:00, MS-DOS host, mode 0644), so one workflow always packs into the same bytes.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto path, export_skill_bundle("note-sum", "/tmp/note-sum.tavrinworkflow", {}));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "cua/export_view.hpp"
#include "cua/sanitize.hpp"

namespace tavrin::cua {

inline constexpr std::string_view kBundleMimeType = "application/vnd.tavrin.workflow+zip";

// The generated SKILL.md of a (sanitized) workflow view; `folder_name` stands in for a blank title.
std::string render_skill_document(const ExportView& view, std::string_view folder_name);
// displayTitle, else name (the first not blank, as stored), else the folder name.
std::string export_title(const ExportView& view, std::string_view folder_name);

// Exports the saved workflow `name` with the user's redactions to `destination` (overwritten, its folder
// created); answers the destination. Errors: the name rule, "io error: …", "json error: …",
// "agent error: zip entry: …", "agent error: finish bundle: …".
[[nodiscard]] Result<std::filesystem::path> export_skill_bundle(std::string_view name,
                                                                const std::filesystem::path& destination,
                                                                const std::vector<Redaction>& redactions);

// "<slug>.tavrinworkflow" of the stored (not sanitized) workflow, titled as the export titles it.
[[nodiscard]] Result<std::string> suggested_bundle_name(std::string_view name);

// A scratch folder that goes, with everything in it, when its holder does (whether the work succeeded
// or not; a failure to remove it is ignored).
class ScratchFolder {
 public:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~ScratchFolder();
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
// A new, empty folder ".tmp" + six random letters or digits under the profile's cache/tmp.
[[nodiscard]] Result<ScratchFolder> workflow_scratch_dir();

}  // namespace tavrin::cua
