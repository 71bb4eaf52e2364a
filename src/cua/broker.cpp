#include "cua/broker.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "platform/account_context.hpp"

namespace tavrin::cua {
namespace {

Result<std::filesystem::path> profile_dir() {
  TAVRIN_ASSIGN_OR_RETURN(auto id, platform::current_account_id());
  return platform::profile_dir_for_user(id);
}

std::optional<ComputerUsePolicy> policy_from(const nlohmann::json& doc) {
  const nlohmann::json* version = nullptr;
  const nlohmann::json* enabled = nullptr;
  if (doc.is_object()) {
    auto v = doc.find("version");
    auto e = doc.find("enabled");
    if (v == doc.end() || e == doc.end()) return std::nullopt;
    version = &*v;
    enabled = &*e;
  } else if (doc.is_array() && doc.size() == 2) {
    version = &doc[0];
    enabled = &doc[1];
  } else {
    return std::nullopt;
  }
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xFFFFFFFFull || !enabled->is_boolean()) {
    return std::nullopt;
  }
  return ComputerUsePolicy{1, enabled->get<bool>()};
}

}  // namespace

std::shared_ptr<ComputerUseBrokerState> new_computer_use_broker_state() {
  return std::make_shared<ComputerUseBrokerState>();
}

Result<std::filesystem::path> computer_use_dir() {
  auto profile = profile_dir();
  if (!profile) return fail("Tavrin home is unavailable");
  return *profile / "data" / "computer-use";
}

Result<ComputerUsePolicy> read_computer_use_policy_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ComputerUsePolicy{};
  TAVRIN_ASSIGN_OR_RETURN(auto text, read_state_file(path, 1 << 20));
  std::string error;
  try {
    auto doc = nlohmann::json::parse(text);
    if (auto policy = policy_from(doc)) return *policy;
    error = doc.is_object() ? "missing or invalid field `version` or `enabled`"
                            : "invalid type: " + std::string(doc.type_name()) + ", expected struct ComputerUsePolicy";
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
  }
  return fail("invalid Computer Use policy " + path.string() + ": " + error);
}

Status load_computer_use_policy(ComputerUseBrokerState& state) {
  auto dir = computer_use_dir();
  Result<ComputerUsePolicy> policy =
      dir ? read_computer_use_policy_file(*dir / "policy.json") : Result<ComputerUsePolicy>(std::unexpected(dir.error()));
  std::lock_guard lock(state.mutex);
  state.policy = policy ? *policy : ComputerUsePolicy{1, false};
  if (!policy) return std::unexpected(policy.error());
  return {};
}

Status start_computer_use_broker(const std::shared_ptr<ComputerUseBrokerState>& /*state*/,
                                 const platform::framework::AppHandle& /*app*/) {
  return fail("the Computer Use broker is not available yet");
}

void stop_computer_use_broker(ComputerUseBrokerState& state) { state.stopping.store(true); }

std::string_view session_kind_name(WorkflowSessionKind kind) {
  return kind == WorkflowSessionKind::record ? "record" : "replay";
}

std::optional<std::filesystem::path> session_control_dir() {
  auto profile = profile_dir();
  if (!profile) return std::nullopt;
  return *profile / "cache" / "ipc";
}

std::filesystem::path session_lock_path(const std::filesystem::path& control_dir, WorkflowSessionKind kind) {
  return control_dir / ("tavrin-" + std::string(session_kind_name(kind)) + "-active.lock");
}

std::filesystem::path session_stop_path(const std::filesystem::path& control_dir, WorkflowSessionKind kind) {
  return control_dir / ("tavrin-" + std::string(session_kind_name(kind)) + "-stop");
}

Status request_workflow_session_stop(WorkflowSessionKind kind) {
  auto dir = session_control_dir();
  if (!dir) return fail("Sign in before controlling a workflow");
  TAVRIN_RETURN_IF_ERROR(ensure_private_dir(*dir));
  return atomic_write_file(session_stop_path(*dir, kind), std::string_view("stop"));
}

}  // namespace tavrin::cua
