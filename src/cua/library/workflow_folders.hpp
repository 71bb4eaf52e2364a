// The saved workflows as folders of the profile's skills folder, as the library writes them: the import
// record of a workflow that came from a bundle, a new folder published with one rename, a free name for
// a copy, the file-name slug, the typed load of `workflow.json`, and the copy of a workflow under a new
// name. Failures are computer-use errors ("agent error: …", "io error: …", "json error: …").
//
//   TAVRIN_ASSIGN_OR_RETURN(std::string name, save_workflow_copy(workflow, "Weekly report", "report"));
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "cua/bundle/provenance.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua::library {

// `.tavrin/imported.json` is the bundle import's record (cua/bundle/provenance).
using cua::ImportProvenance;
using cua::import_provenance_path;
using cua::import_provenance_text;
using cua::parse_import_provenance;
using cua::read_import_provenance;
using cua::write_import_provenance;

// workflow_dir with its failures as agent errors.
[[nodiscard]] Result<std::filesystem::path> library_workflow_dir(std::string_view name);
// The workflow of `workflow.json` with the SHA-256 of its bytes; none when the file is missing or
// unreadable, and none with one standard-error line when it does not parse.
struct LoadedWorkflow {
  ReplayWorkflow workflow;
  std::string digest;
};
[[nodiscard]] Result<std::optional<LoadedWorkflow>> load_library_workflow(std::string_view name);
// The workflow of `name`'s stored workflow.json text; none when it does not parse, which is said on
// standard error as load_library_workflow says it (a replay then falls back to the agent).
std::optional<ReplayWorkflow> parse_library_workflow(std::string_view name, std::string_view text);
// The saved workflow as the editor reads it: every step's lowConfidence judged anew (the stored flag is
// not kept) and the digest of workflow.json's bytes. None as load_library_workflow answers none; fails
// only for an invalid name.
struct WorkflowSidecar {
  ReplayWorkflow workflow;
  std::string digest;
};
[[nodiscard]] Result<std::optional<WorkflowSidecar>> load_workflow_sidecar(std::string_view name);

// Fills a hidden staging folder (steps.txt with its header, workflow.json, imported.json holding
// `import_record` when given) and renames it into place; refuses a destination that exists. Nothing is
// left behind on failure.
[[nodiscard]] Result<std::filesystem::path> create_workflow_folder(std::string_view name, std::string_view steps,
                                                                   const ReplayWorkflow& workflow,
                                                                   const std::optional<std::string>& import_record);

// A name free now, from the title (or the fallback when the title is blank): characters outside
// A-Z a-z 0-9 - . _ become "-", dashes and dots trimmed off both ends, cut to 60, "workflow" when
// empty; then base, base-2 … base-999, then base-<the clock's Unix nanoseconds>.
std::string unique_workflow_name(std::string_view title, std::string_view fallback,
                                 const tavrin::Clock& clock = real_clock());
// Lower-case ASCII letters and digits, one "-" between runs of anything else, at most 64; may be empty.
std::string slugify_workflow_text(std::string_view text);
// Saves `workflow` as a new workflow named after `title` (else the source's name): displayTitle the
// trimmed title or the source name, forkedFrom the source, the source's import record passed on.
[[nodiscard]] Result<std::string> save_workflow_copy(ReplayWorkflow workflow, std::string_view title,
                                                     std::string_view source_name,
                                                     const tavrin::Clock& clock = real_clock());
// Hands the chosen steps to the step agent (kind agent, promotedFrom their old kind), skipping indices
// past the end, "clear_document" steps and steps already agent.
void promote_steps_to_agent(ReplayWorkflow& workflow, const std::vector<std::uint64_t>& indices);

// The workflow the last replay adaptation produced, for "save adjusted workflow". Filled by the
// adaptation, read (never cleared) by the library; one per process, registered at start-up.
class LastAdjustedWorkflow {
 public:
  void set(std::string name, ReplayWorkflow workflow);
  std::optional<ReplayWorkflow> workflow() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, ReplayWorkflow>> slot_;  // guarded by mutex_
};

}  // namespace tavrin::cua::library
