// What the agent's computer-use and recorded-workflow tools ask of computer use. Computer use comes
// later in the build order: the process's start-up hands its own to the tools in their ToolEnv
// (cua::agent_computer_use_host), tests hand theirs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/process.hpp"

namespace tavrin::mcp {

// Held while a tool-started replay runs; dropping it frees the desktop for other automations.
class ReplayLeaseHold {
 public:
  virtual ~ReplayLeaseHold() = default;
};

class ComputerUseHost {
 public:
  virtual ~ComputerUseHost() = default;

  // One request to the signed-in account's broker: its result, or the broker's or the client's error text.
  virtual Task<Result<nlohmann::json>> broker_call(std::string session_id, std::string tool_name,
                                                   nlohmann::json arguments) const = 0;
  // Whether the account has a broker to ask: its computer-use folder holds broker.json.
  virtual bool broker_present() const = 0;
  // Asks the replay session of this account to stop, the way the tray does; a failure is only that no
  // replay listened.
  virtual void request_replay_stop() const = 0;
  // Asks the tool-started replay of the run `run_id`, in whichever process holds its lease, to stop; a
  // failure is only that no replay runs that run.
  virtual void request_run_stop(std::int64_t run_id) const = 0;

  // The account's folder of saved workflows.
  virtual Result<std::filesystem::path> skills_dir() const = 0;
  // The saved workflows below `skills_folder`, in ascending byte order; none when the folder is missing.
  virtual Result<std::vector<std::string>> list_workflow_folders(const std::filesystem::path& skills_folder) const = 0;
  // The title a saved workflow shows; none when it has no readable one.
  virtual std::optional<std::string> workflow_display_title(const std::string& stem) const = 0;
  // The display title of the saved workflow `name` below `skills_folder`, as stored, when its workflow.json
  // reads whole as a workflow; none when the file is missing, unreadable or not a workflow, or has no title.
  virtual std::optional<std::string> saved_workflow_title(const std::filesystem::path& skills_folder,
                                                          const std::string& name) const = 0;
  virtual Status remove_workflow_folder(const std::string& name) const = 0;
  // The refusal of a recording while another of this process runs.
  virtual Error recording_in_progress_error() const = 0;
  // The name a finished recording printed, or why there is no saved workflow.
  virtual Result<std::string> require_recorded_workflow(std::optional<std::string> printed) const = 0;

  // The desktop lease of the tool-started run `run_id`; `stop_requested` is cancelled when a stop is
  // asked for that run from elsewhere.
  virtual Result<std::unique_ptr<ReplayLeaseHold>> hold_replay_lease(std::int64_t run_id, CancelToken stop_requested,
                                                                     Executor executor) const = 0;
  // Starts a recording or replay session process through computer use's spawn gate.
  virtual Result<platform::ChildProcess> spawn_session_process(const platform::ProcessOptions& options) const = 0;
};

}  // namespace tavrin::mcp
