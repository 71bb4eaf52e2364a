#include "cua/broker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "database/storage/private_storage.hpp"
#include "platform/account_context.hpp"
#include "platform/owner_only.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

// The policy, or the reader's message naming what is wrong (in field order: `version`, then `enabled`).
Result<ComputerUsePolicy> policy_from(const nlohmann::json& doc) {
  const nlohmann::json* version = nullptr;
  const nlohmann::json* enabled = nullptr;
  if (doc.is_object()) {
    auto v = doc.find("version");
    if (v == doc.end()) return fail(std::string("missing field `version`"));
    auto e = doc.find("enabled");
    if (e == doc.end()) return fail(std::string("missing field `enabled`"));
    version = &*v;
    enabled = &*e;
  } else if (doc.is_array()) {
    if (doc.size() != 2) {
      return fail("invalid length " + std::to_string(doc.size()) + ", expected struct ComputerUsePolicy with 2 elements");
    }
    version = &doc[0];
    enabled = &doc[1];
  } else {
    return fail("invalid type: " + std::string(doc.type_name()) + ", expected struct ComputerUsePolicy");
  }
  if (!version->is_number_integer()) {
    return fail("invalid type: " + std::string(version->type_name()) + ", expected u32");
  }
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xFFFFFFFFull) {
    return fail("invalid value: integer `" + version->dump() + "`, expected u32");
  }
  if (!enabled->is_boolean()) {
    return fail("invalid type: " + std::string(enabled->type_name()) + ", expected a boolean");
  }
  return ComputerUsePolicy{1, enabled->get<bool>()};
}

}  // namespace

std::shared_ptr<ComputerUseBrokerState> new_computer_use_broker_state(std::shared_ptr<OwnedThreads> threads) {
  return std::make_shared<ComputerUseBrokerState>(threads);
}

Result<fs::path> computer_use_dir() {
  auto profile = platform::current_profile_dir();
  if (!profile) return fail("Tavrin home is unavailable");
  return *profile / "data" / "computer-use";
}

Result<fs::path> broker_config_path() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path dir, computer_use_dir());
  return dir / "broker.json";
}

Result<fs::path> captures_session_dir(std::string_view session_key) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path dir, computer_use_dir());
  const std::string digest = sha256_hex(byte_view(session_key));
  const fs::path folder = dir / "captures" / digest.substr(0, 32);
  // Made beneath the profile folder without following a link: the user's screenshots must not land in
  // a folder a linked data or computer-use folder leads to.
  const fs::path profile = dir.parent_path().parent_path();
  if (auto made = ensure_private_dir_through_link(profile); !made) return fail(std::move(made).error());
  platform::UniqueFd root(::open(profile.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(errno_error(profile.string(), errno));
  if (auto made = platform::make_dirs_beneath(root.get(), folder.lexically_relative(profile)); !made) {
    if (made.error().code() != "refused_path_type") return fail(made.error());
    return fail(folder.string() + ": a folder on its path is a symbolic link, which is not followed; replace it "
                                  "with a real folder");
  }
  TAVRIN_RETURN_IF_ERROR(ensure_private_dir(folder));
  return folder;
}

Result<ComputerUsePolicy> read_computer_use_policy_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is not there means "never switched off"; a folder we cannot look into must not
    // turn computer use on behind the user's back.
    if (errno == ENOENT) return ComputerUsePolicy{};
    return fail(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
  }
  TAVRIN_ASSIGN_OR_RETURN(auto text, read_state_file(path, 1 << 20));
  std::string error;
  if (auto doc = parse_json(text); !doc) {
    error = doc.error().message();
  } else if (auto policy = policy_from(*doc)) {
    return *policy;
  } else {
    error = policy.error().message();
  }
  return fail("invalid Computer Use policy " + path.string() + ": " + error);
}

namespace {

// The entry's own last-write time (a link's, not its target's); none when it is gone.
std::optional<fs::file_time_type> written_at(int dir_fd, const std::string& name, struct stat& st) {
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const std::chrono::sys_time<std::chrono::nanoseconds> at{std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  return std::chrono::time_point_cast<fs::file_time_type::duration>(fs::file_time_type::clock::from_sys(at));
}

}  // namespace

void prune_computer_use_captures(const fs::path& profile, fs::file_time_type cutoff) {
  // Walked from the profile folder without following a link: a data or computer-use folder replaced by a
  // link to the user's pictures must not have its old pictures deleted.
  platform::UniqueFd root(::open(profile.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return;
  auto folder = platform::open_beneath(root.get(), fs::path("data") / "computer-use", O_RDONLY | O_DIRECTORY);
  if (!folder) return;
  struct stat st {};
  if (platform::UniqueFd captures(::openat(folder->get(), "captures", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      captures) {
    for (const std::string& name : platform::folder_entry_names(captures.get())) {
      const auto written = written_at(captures.get(), name, st);
      if (written && S_ISDIR(st.st_mode) && *written < cutoff) (void)platform::remove_tree_at(captures.get(), name);
    }
  }
  for (const std::string& name : platform::folder_entry_names(folder->get())) {
    if (fs::path(name).extension() != ".jpg") continue;
    const auto written = written_at(folder->get(), name, st);
    if (written && *written < cutoff) (void)::unlinkat(folder->get(), name.c_str(), 0);
  }
}

Status init_computer_use_policy(ComputerUseBrokerState& state) {
  auto dir = computer_use_dir();
  Result<ComputerUsePolicy> policy =
      dir ? read_computer_use_policy_file(*dir / "policy.json") : Result<ComputerUsePolicy>(std::unexpected(dir.error()));
  {
    std::lock_guard lock(state.mutex);
    state.policy = policy ? *policy : ComputerUsePolicy{1, false};
  }
  if (dir) {
    prune_computer_use_captures(dir->parent_path().parent_path(),  // the profile folder
                                fs::file_time_type::clock::from_sys(state.clock->system_now()) -
                                    std::chrono::seconds(2'592'000));
  }
  if (!policy) return std::unexpected(policy.error());
  return {};
}

std::string computer_use_policy_json(std::uint32_t version, bool enabled) {
  return "{\"version\":" + std::to_string(version) + ",\"enabled\":" + (enabled ? "true" : "false") + "}";
}

Status write_computer_use_policy(const ComputerUsePolicy& policy) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path dir, computer_use_dir());
  nlohmann::ordered_json doc;
  doc["version"] = policy.version;
  doc["enabled"] = policy.enabled;
  return database::storage::write_private_file(dir / "policy.json", doc.dump(2));
}

namespace {

// The old and the new policy once the new one is written and stored.
Result<std::pair<ComputerUsePolicy, ComputerUsePolicy>> store_computer_use_enabled(ComputerUseBrokerState& state,
                                                                                  bool enabled) {
  // Held across the write so that the stored policy always equals the last file written.
  std::lock_guard lock(state.mutex);
  const ComputerUsePolicy old_policy = state.policy;
  const ComputerUsePolicy new_policy{old_policy.version, enabled};
  TAVRIN_RETURN_IF_ERROR(write_computer_use_policy(new_policy));
  state.policy = new_policy;
  return std::pair{old_policy, new_policy};
}

}  // namespace

Task<Result<std::string>> set_computer_use_enabled(std::shared_ptr<ComputerUseBrokerState> state, bool enabled,
                                                   std::function<Task<Status>()> reload) {
  Result<std::pair<ComputerUsePolicy, ComputerUsePolicy>> stored = store_computer_use_enabled(*state, enabled);
  if (!stored) co_return fail(stored.error());
  const auto [old_policy, new_policy] = *stored;
  if (new_policy.enabled != old_policy.enabled && reload) {
    auto reloading = reload();
    Status reloaded = co_await std::move(reloading);
    if (!reloaded) {
      print_stderr_line("cua::broker: could not apply the Computer Use setting to Codex: " + reloaded.error().what());
    }
  }
  co_return computer_use_policy_json(new_policy.version, new_policy.enabled);
}

std::string get_computer_use_policy(ComputerUseBrokerState& state) {
  std::lock_guard lock(state.mutex);
  return computer_use_policy_json(state.policy.version, state.policy.enabled);
}

std::string_view session_kind_name(WorkflowSessionKind kind) {
  return kind == WorkflowSessionKind::record ? "record" : "replay";
}

std::optional<fs::path> session_control_dir() {
  auto profile = platform::current_profile_dir();
  if (!profile) return std::nullopt;
  return *profile / "cache" / "ipc";
}

fs::path session_lock_path(const fs::path& control_dir, WorkflowSessionKind kind) {
  return control_dir / ("tavrin-" + std::string(session_kind_name(kind)) + "-active.lock");
}

fs::path session_stop_path(const fs::path& control_dir, WorkflowSessionKind kind) {
  return control_dir / ("tavrin-" + std::string(session_kind_name(kind)) + "-stop");
}

Status request_session_stop(WorkflowSessionKind kind) {
  auto dir = session_control_dir();
  if (!dir) return fail("Sign in before controlling a workflow");
  return database::storage::write_private_file(session_stop_path(*dir, kind), std::string_view("stop"));
}

namespace {
std::optional<std::string> stop_failure(WorkflowSessionKind kind) {
  Status requested = request_session_stop(kind);
  if (requested) return std::nullopt;
  return requested.error().what();
}
}  // namespace

std::optional<std::string> request_replay_session_stop() { return stop_failure(WorkflowSessionKind::replay); }
std::optional<std::string> request_record_session_stop() { return stop_failure(WorkflowSessionKind::record); }

}  // namespace tavrin::cua
