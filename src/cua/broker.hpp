// The computer-use broker's shared state and its policy file, and the control files through which
// the desktop asks a workflow record or replay session process to stop. The broker itself is not
// built yet: starting it reports that it is unavailable.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::cua {

struct ComputerUsePolicy {
  std::uint32_t version = 1;
  bool enabled = true;
  friend bool operator==(const ComputerUsePolicy&, const ComputerUsePolicy&) = default;
};

struct ComputerUseBrokerState {
  std::mutex mutex;  // the session registry mutex
  ComputerUsePolicy policy;          // guarded by mutex
  bool session_active = false;       // guarded by mutex
  std::atomic<bool> stopping{false};
};

std::shared_ptr<ComputerUseBrokerState> new_computer_use_broker_state();

// <profile>/data/computer-use of the signed-in account.
[[nodiscard]] Result<std::filesystem::path> computer_use_dir();

// The default policy when the file's metadata cannot be read; the read error's text when it cannot be
// read; "invalid Computer Use policy <path>: <error>" when it is not a policy (an object with `version`
// and `enabled`, or an array of the two). A stored version is read as 1.
[[nodiscard]] Result<ComputerUsePolicy> read_computer_use_policy_file(const std::filesystem::path& path);
// Reads the account's policy into the state ({1, false} after any error) and answers the error.
[[nodiscard]] Status load_computer_use_policy(ComputerUseBrokerState& state);
[[nodiscard]] Status start_computer_use_broker(const std::shared_ptr<ComputerUseBrokerState>& state,
                                               const platform::framework::AppHandle& app);
void stop_computer_use_broker(ComputerUseBrokerState& state);

enum class WorkflowSessionKind { record, replay };
std::string_view session_kind_name(WorkflowSessionKind kind);

// <profile>/cache/ipc of the signed-in account; none without one.
std::optional<std::filesystem::path> session_control_dir();
// "tavrin-<kind>-active.lock" and "tavrin-<kind>-stop" in the session control folder.
std::filesystem::path session_lock_path(const std::filesystem::path& control_dir, WorkflowSessionKind kind);
std::filesystem::path session_stop_path(const std::filesystem::path& control_dir, WorkflowSessionKind kind);
// Writes "stop" (owner-only, replaced atomically) to the kind's stop-request file.
[[nodiscard]] Status request_workflow_session_stop(WorkflowSessionKind kind);

}  // namespace tavrin::cua
