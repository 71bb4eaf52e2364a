// Importing a workflow made elsewhere: a `.tavrinworkflow` bundle, an Agent Skills package folder (its
// `SKILL.md`, optionally with `.tavrin/workflow.json`, `steps.txt` and `manifest.json`), a folder that
// wraps one, or a file inside one. The new workflow gets a free name, is staged in a hidden folder of
// the library with its unacknowledged import record and appears with one exclusive rename, so it is
// never visible (nor replayable) without that record. Paths of the other machine (`sourceHashes`,
// `sourceStats`, `teachingContext`) do not come along.
//
//   TAVRIN_ASSIGN_OR_RETURN(ImportedWorkflow imported, import_workflow_package("/tmp/w.tavrinworkflow"));
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::cua {

inline constexpr std::size_t kMaxBundleEntries = 4096;
inline constexpr std::uint64_t kMaxBundleBytes = 67'108'864;
// What an import reads of a package: SKILL.md and `.tavrin/steps.txt`, `.tavrin/workflow.json`, and
// `.tavrin/manifest.json`. Larger files are refused. A link or anything but a regular file is never read:
// as SKILL.md it refuses the package, as one of the others it counts as missing.
inline constexpr std::size_t kMaxSkillDocumentBytes = 1'048'576;
inline constexpr std::size_t kMaxWorkflowSidecarBytes = 16'777'216;
inline constexpr std::size_t kMaxManifestBytes = 65'536;
// Steps of a package's `workflow.json`: far more than a recording holds, and few enough that the copy is
// read and written back in well under a second.
inline constexpr std::size_t kMaxImportedSteps = 10'000;
// And what the whole file may hold: no array longer than the steps may be (loops, groups, variables...),
// and no more values in all than so many steps need, each with a rich selector, guard and slot.
inline constexpr std::size_t kMaxImportedArrayItems = kMaxImportedSteps;
inline constexpr std::size_t kMaxImportedValues = kMaxImportedSteps * 64;

struct ImportedWorkflow {
  std::string stem{};
  bool deterministic = false;
};
// {"stem", "deterministic"} in that order.
nlohmann::ordered_json to_json(const ImportedWorkflow& imported);

// Unpacks the bundle into `folder` (which it creates). Counts entries from the central directory and
// the bytes decompression really produces; absolute names and names with ".." are skipped.
[[nodiscard]] Status unpack_workflow_bundle(const std::filesystem::path& bundle, const std::filesystem::path& folder);

// The name a SKILL.md's front matter gives ("name:" at the start of a line), or empty.
std::string skill_front_matter_name(std::string_view skill);
// The steps of SKILL.md's "## Procedure" section (or of its whole body), one per line.
std::string skill_procedure_steps(std::string_view skill);

[[nodiscard]] Result<ImportedWorkflow> import_workflow_package(const std::filesystem::path& path);
// The same, answered as {"stem", "deterministic"}.
[[nodiscard]] Result<nlohmann::ordered_json> import_workflow_bundle(const std::filesystem::path& path);

}  // namespace tavrin::cua
