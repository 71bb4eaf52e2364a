// Swapping the source document of a workflow for another: finding what belongs to the old source (the
// step that attached or read it, the fields copied from it, the typed documents built from it), naming
// the new file from what the user said, refusing a swap that would rewrite an edited step, and carrying
// the swap out by refilling every field tagged with the old source from the new file's text.
//
//   TAVRIN_ASSIGN_OR_RETURN(std::set<std::size_t> touched,
//                           co_await apply_source_swaps(context, workflow, {"source_swaps": [...]}, policy));
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/adaptation/progress.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

// Both lower-cased in A-Z only; equal, or either contains the other.
bool source_names_match(std::string_view a, std::string_view b);
// The text after the last "\" or "/" (the whole text without either).
std::string_view path_file_name(std::string_view path);

std::optional<std::size_t> find_file_step(const ReplayWorkflow& workflow, std::string_view file_name);
std::string resolve_replacement_path(std::string_view recorded_path, std::string_view replacement);
std::vector<std::size_t> steps_filled_from_source(const ReplayWorkflow& workflow, std::string_view source_name);
bool group_uses_source(const DocGroup& group, std::string_view source_name);
std::string render_document_text(const std::vector<std::string>& row_literals, std::string_view separator,
                                 const std::vector<std::vector<std::string>>& rows);
// The lowest-starting, then shortest, run [start, end) of type and tab/enter key steps typing `text`.
std::optional<std::pair<std::size_t, std::size_t>> find_typing_run(const std::vector<ReplayStep>& steps,
                                                                   std::string_view text);
[[nodiscard]] Status check_source_swap_edits(const ReplayWorkflow& workflow, std::string_view source_name);
bool is_conditional_instruction(std::string_view text);

// Which new files a model may point a run at. A path the model chose is taken only when the user's own
// request names it and it lies, "~/" expanded against `home`, inside one of `read_roots`.
struct ModelPathPolicy {
  std::string request;
  std::filesystem::path home;
  std::vector<std::filesystem::path> read_roots;
};
// The path as the run uses it ("~/" expanded), or why it is refused.
[[nodiscard]] Result<std::string> accept_model_path(const ModelPathPolicy& policy, std::string_view path);

// A source file's size and modification time, none without one after 1970.
std::optional<SourceStat> read_source_stat(const std::string& path);

// Carries out `analysis["source_swaps"]` ({"from": label, "to": path} each) on `workflow`: the fields
// tagged with the old source are rebuilt from the new file's text by the swap's field passes
// (apply_swap_passes), the step that read or attached the old file names the new one, the new file's
// hash replaces the old one's, and a date picker is set to the date the new file gives. With a policy every `to` is the
// model's and must pass it (and is trimmed); without one the paths are the run's own (changed recorded files,
// batch items) and are taken exactly as given. Answers
// the positions of the steps it rewrote; errors end the adaptation.
Task<Result<std::set<std::size_t>>> apply_source_swaps(const AdaptationContext& context, ReplayWorkflow& workflow,
                                                       nlohmann::json analysis,
                                                       std::optional<ModelPathPolicy> policy);

}  // namespace tavrin::cua
