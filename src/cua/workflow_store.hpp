// Storing a workflow in the library (`skills/<name>/.tavrin/workflow.json` and `steps.txt`), choosing a
// free name, and the record session's run that turns a stopped recording into a saved workflow.
// Failures are computer-use errors (cua/tool_error.hpp), shown as "agent error: …", "io error: …" or
// "json error: …".
//
//   auto saved = co_await finish_recorded_workflow(std::move(lock), parts, std::nullopt, context, print_line);
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/harness/context.hpp"
#include "cua/recording_draft/recorded_action.hpp"
#include "platform/file_lock.hpp"

namespace tavrin::cua {

// The clock's local time now as "%Y-%m-%d %H:%M:%S".
std::string local_time_text(const tavrin::Clock& clock = real_clock());

// True when the folder's `.tavrin` holds steps.txt or workflow.json; false for an invalid name.
bool workflow_exists(std::string_view name);
// The name, else name-2 … name-999, the first under which no workflow exists; the name itself when all
// are taken.
std::string unique_workflow_name(std::string_view name);
// "Workflow: <name>\nRecorded at <local time>\n\n<steps>".
std::string workflow_steps_text(std::string_view name, std::string_view steps,
                                const tavrin::Clock& clock = real_clock());

// workflow.json through workflow.json.tmp and one rename; answers its path.
[[nodiscard]] Result<std::filesystem::path> save_workflow(std::string_view name,
                                                          const nlohmann::ordered_json& workflow);
// One read-modify-write of a stored workflow.json, in turn with every other rewrite of the workflow's
// files (save_workflow, store_workflow_files; in this process or another), so that none lands between
// the read and the write: `change` gets the stored text and answers what to save instead, or none to
// leave it. False when nothing was written: no workflow.json is stored (nothing is created then), or
// `change` answered none.
[[nodiscard]] Result<bool> rewrite_workflow(
    std::string_view name, const std::function<std::optional<nlohmann::ordered_json>(const std::string& stored)>& change);
// steps.txt through steps.txt.tmp and one rename, in turn with the other rewrites; answers its path.
[[nodiscard]] Result<std::filesystem::path> write_workflow_steps_text(std::string_view name, std::string_view steps);
// Both files at once: each goes to a temporary beside it, and only once both are written are they
// renamed into place, so a failure never leaves half a workflow nor touches a stored one. A folder this
// call created is removed again on failure; an existing one is left as it was.
[[nodiscard]] Status store_workflow_files(std::string_view name, const nlohmann::ordered_json& workflow,
                                          std::string_view steps);

using ProgressSink = std::function<void(const std::string&)>;

struct SynthesizedWorkflow {
  std::string suggested_name;
  std::string steps;
  nlohmann::ordered_json workflow;  // members in the order they are saved
};

// What the run needs of the recorder and the synthesis agent.
struct RecordSessionParts {
  std::function<Task<void>()> stop_recorder;
  // A copy of the recorder's actions, taken once it has finished.
  std::function<std::vector<RecordedAction>()> take_actions;
  std::function<Task<Result<SynthesizedWorkflow>>(
      std::vector<RecordedAction> actions, std::string context, HarnessAgentState agent_seed, ProgressSink progress)>
      synthesize;
};

// Finishes the recorder, frees the screen, synthesises (from a fresh automation-agent seed) and stores
// the workflow; answers its name. With no `name` the suggested one is made unique; "agent error: no
// free workflow name for <name>" when every numbered variant is taken.
Task<Result<std::string>> finish_recorded_workflow(std::optional<platform::FileLock> desktop_lock,
                                                   RecordSessionParts parts,
                                                   std::optional<std::string> name, std::string context,
                                                   ProgressSink progress);

}  // namespace tavrin::cua
