#include "cua/agent_tool_host.hpp"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "cua/broker.hpp"
#include "cua/broker_client.hpp"
#include "cua/runs/replay_lease.hpp"
#include "cua/subprocess.hpp"
#include "cua/workflow_model.hpp"
#include "cua/workflows.hpp"

namespace tavrin::cua {

namespace {

class HeldReplayLease final : public mcp::ReplayLeaseHold {
 public:
  explicit HeldReplayLease(ReplayLease lease) : lease_(std::move(lease)) {}
  ~HeldReplayLease() override { release_replay_lease(lease_); }
  HeldReplayLease(const HeldReplayLease&) = delete;
  HeldReplayLease& operator=(const HeldReplayLease&) = delete;

 private:
  ReplayLease lease_;
};

class AccountComputerUse final : public mcp::ComputerUseHost {
 public:
  Task<Result<nlohmann::json>> broker_call(std::string session_id, std::string tool_name,
                                           nlohmann::json arguments) const override {
    return cua::broker_call(std::move(session_id), std::move(tool_name), std::move(arguments));
  }

  bool broker_present() const override {
    Result<std::filesystem::path> path = broker_config_path();
    std::error_code error;
    return path && std::filesystem::exists(*path, error);
  }

  void request_replay_stop() const override {
    ignore_error(request_session_stop(WorkflowSessionKind::replay),
                 "asked again on the next poll; a replay that never listens ends on its own");
  }

  void request_run_stop(std::int64_t run_id) const override {
    (void)cua::request_replay_stop(run_id);  // false: no replay holds the lease for that run
  }

  Result<std::filesystem::path> skills_dir() const override { return cua::skills_dir(); }

  Result<std::vector<std::string>> list_workflow_folders(const std::filesystem::path& skills_folder) const override {
    return list_workflow_folders_in(skills_folder);
  }

  std::optional<std::string> workflow_display_title(const std::string& stem) const override {
    Result<std::string> title = cua::workflow_display_title(stem);
    if (!title) return std::nullopt;
    return std::move(*title);
  }

  std::optional<std::string> saved_workflow_title(const std::filesystem::path& skills_folder,
                                                  const std::string& name) const override {
    Result<std::string> text = read_file(skills_folder / name / ".tavrin" / "workflow.json");
    if (!text) return std::nullopt;
    // Read as the replay reads it: a record it refuses gives no title either. A listing says nothing of
    // the refusal; the replay that would use the file does.
    Result<ReplayWorkflow> workflow = parse_replay_workflow(*text);
    if (!workflow) return std::nullopt;
    return std::move(workflow->display_title);
  }

  Status remove_workflow_folder(const std::string& name) const override { return cua::remove_workflow_folder(name); }

  Error recording_in_progress_error() const override { return cua::recording_in_progress_error(); }

  Result<std::string> require_recorded_workflow(std::optional<std::string> printed) const override {
    return cua::require_recorded_workflow(std::move(printed));
  }

  Result<std::unique_ptr<mcp::ReplayLeaseHold>> hold_replay_lease(std::int64_t run_id, CancelToken stop_requested,
                                                                  Executor executor) const override {
    Result<ReplayLease> lease = acquire_replay_lease(run_id, std::move(stop_requested), std::move(executor));
    if (!lease) return std::unexpected(std::move(lease).error());
    return std::make_unique<HeldReplayLease>(std::move(*lease));
  }

  Result<platform::ChildProcess> spawn_session_process(const platform::ProcessOptions& options) const override {
    return spawn_cua_subprocess(options);
  }
};

}  // namespace

std::shared_ptr<const mcp::ComputerUseHost> agent_computer_use_host() {
  return std::make_shared<const AccountComputerUse>();
}

}  // namespace tavrin::cua
