// The saved recorded workflows as the agent sees them, the loose matching of a workflow name the agent
// passes to a replay, the reading of what a record or replay process printed on standard output, and the
// "[cua] " lines the workflow and computer-use tools write to standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "mcp/computer_use_host.hpp"
#include "mcp/replay_outcome.hpp"

namespace tavrin::mcp {

// A workflow's name in the library (its folder's name) and the title a person reads: the saved display
// title as stored, or the stem when there is none or it is blank.
struct SavedWorkflowEntry {
  std::string stem;
  std::string title;
};
nlohmann::json saved_workflow_json(const SavedWorkflowEntry& entry);  // {"stem", "title"}

// Reads the JSON the replay process prints after its outcome marker.
[[nodiscard]] Result<WorkflowReplayOutcome> read_outcome_json(std::string_view text);

inline constexpr std::string_view kFailedMarker = "@@TAVRIN_FAILED@@ ";
inline constexpr std::string_view kOutcomeMarker = "@@TAVRIN_OUTCOME@@ ";
inline constexpr std::string_view kStoppedMarker = "@@TAVRIN_STOPPED@@";
inline constexpr std::string_view kWorkflowNameMarker = "@@TAVRIN_WORKFLOW_NAME@@ ";

// Every saved workflow, in listing order; one whose file cannot be read is listed under its stem.
// The names and the titles come from computer use's library (`host`).
[[nodiscard]] Result<std::vector<SavedWorkflowEntry>> list_saved_workflows(const std::filesystem::path& skills_folder,
                                                                          const ComputerUseHost& host);

// The stem of the one saved workflow `name` designates (exact stem, then stem or title without regard to
// ASCII case, then by slug), or a text telling the agent what to do instead.
[[nodiscard]] Result<std::string> resolve_replay_workflow(const std::filesystem::path& skills_folder,
                                                          std::string_view name, const ComputerUseHost& host);
// The same on a listing already made (its failure is returned before the name is looked at).
[[nodiscard]] Result<std::string> resolve_replay_workflow_in(const Result<std::vector<SavedWorkflowEntry>>& listing,
                                                             std::string_view name);

// Lower-case ASCII letters and digits, with white space and , - . / : _ as single inner hyphens; every other
// character dropped.
std::string workflow_name_slug(std::string_view text);

// The outcome a replay process printed (`lines` without their line ends, in printed order): its last failure
// marker wins, then its last outcome marker, then a stop marker; `context` only decides the run mode of a
// stopped replay.
[[nodiscard]] Result<WorkflowReplayOutcome> parse_replay_outcome_markers(const std::vector<std::string>& lines,
                                                                         std::string_view context);

// The rest of the last line that begins with `prefix`; none when no line does.
std::optional<std::string> last_line_with_prefix(const std::vector<std::string>& lines, std::string_view prefix);

// A workflow run's progress line, written to standard error as "[cua] " and the line.
void cua_log_line(std::string line);

// The log callback a computer-use tool call keeps: each message becomes one cua_log_line, whole, from
// any thread.
using ComputerUseLogSink = std::function<void(std::string)>;
ComputerUseLogSink computer_use_log_sink();

}  // namespace tavrin::mcp
