#include "models/routing/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "database/storage/private_storage.hpp"
#include "local_tls/local_tls.hpp"
#include "platform/account_context.hpp"
#include "platform/process.hpp"
#include "platform/process_guard.hpp"
#include "platform/process_tree.hpp"
#include "platform/runtime_command.hpp"
#include "platform/system.hpp"
#include "platform/tree_containment.hpp"


namespace tavrin::models::routing {
namespace {

namespace fs = std::filesystem;

Result<fs::path> supervisor_program(const LocalLaunchOptions& launch) {
  if (launch.supervisor_program) return *launch.supervisor_program;
  auto self = platform::executable_for_child();
  if (!self) return fail("resolve model supervisor: " + self.error().what());
  return *self;
}

// Why the log could not be opened, in the system's words: the open's own message repeats the path the
// launch's text already names.
std::string log_open_cause(const Error& error) {
  if (error.code().starts_with("errno:")) return std::strerror(std::atoi(error.code().c_str() + 6));
  if (error.code() == "not_regular_file") return "not a regular file";
  return error.message();
}

Result<fs::path> account_profile_dir() {
  TAVRIN_ASSIGN_OR_RETURN(std::string account, platform::current_account_id());
  return platform::profile_dir_for_user(account);
}

void add_cache_settings(std::map<std::string, std::string>& env, LocalServerRole role, std::vector<std::string>& args) {
  // The prompt cache in RAM would keep every conversation of every user of the machine in memory.
  env["LLAMA_ARG_CACHE_RAM"] = "0";
  args.insert(args.end(), {"--cache-ram", "0"});
  if (role == LocalServerRole::chat) args.insert(args.end(), {"--sleep-idle-seconds", "300"});
}

Result<platform::ChildProcess> spawn_sidecar(const platform::ProcessOptions& options, std::string_view label,
                                             std::string_view role) {
  TAVRIN_ASSIGN_OR_RETURN(platform::SpawnLockHold gate, platform::take_process_spawn_lock());
  TAVRIN_RETURN_IF_ERROR(platform::check_sidecar_spawn_allowed());
  auto child = platform::spawn_process(options);
  if (!child) return fail(fmt::format("failed to spawn {}-{}: {}", label, role, child.error().what()));
  return child;
}

// The servers' key and certificate files end every PEM line with CR LF: the same bytes on every platform.
std::string pem_with_crlf(std::string_view pem) {
  std::string out;
  out.reserve(pem.size() + pem.size() / 64 + 2);
  for (std::size_t i = 0; i < pem.size(); ++i) {
    if (pem[i] == '\n' && (i == 0 || pem[i - 1] != '\r')) out.push_back('\r');
    out.push_back(pem[i]);
  }
  return out;
}

}  // namespace

std::optional<LocalServerRole> managed_role(std::string_view role) {
  if (role == "chat" || role == "serve") return LocalServerRole::chat;
  if (role == "embed") return LocalServerRole::embed;
  if (role == "asr") return LocalServerRole::asr;
  return std::nullopt;
}

std::string launch_banner(std::string_view label, std::string_view role, std::int64_t epoch_ns) {
  const std::int64_t fraction = epoch_ns % 1'000'000'000;
  int digits = 0;
  if (fraction != 0) digits = fraction % 1'000'000 == 0 ? 3 : (fraction % 1'000 == 0 ? 6 : 9);
  return fmt::format("\n=== {}-{} started at {} ===\n", label, role,
                     format_rfc3339_ns(epoch_ns, digits, UtcSuffix::offset));
}

Status prepare_llama_credentials(std::vector<std::string>& args, const fs::path& profile_dir,
                                 PreparedCredentials& prepared_folders) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(profile_dir, ec);
  if (ec) return fail("resolve model profile: " + ec.message());
  std::lock_guard lock(prepared_folders.mutex);
  const bool prepared = prepared_folders.folders.contains(absolute);
  const auto& tls = local_tls::local_tls_material().model_server;
  struct CredentialFile {
    const char* name;
    const char* flag;
    std::string bytes;
  };
  const CredentialFile files[] = {
      {"llama-api-key", "--api-key-file", local_api_key()},
      {"llama-tls-key.pem", "--ssl-key-file", pem_with_crlf(tls.private_key_pem)},
      {"llama-tls-cert.pem", "--ssl-cert-file", pem_with_crlf(tls.certificate_pem)},
  };
  for (const CredentialFile& file : files) {
    const fs::path path = absolute / "ipc" / file.name;
    if (!prepared) TAVRIN_RETURN_IF_ERROR(database::storage::write_private_file(path, std::string_view(file.bytes)));
    args.push_back(file.flag);
    args.push_back(path.string());
  }
  prepared_folders.folders.insert(absolute);
  return {};
}

Result<ServerProcess> launch_llama_server(std::vector<std::string> args, const fs::path& llama_bin, std::string_view role,
                                          std::string_view label, const LocalLaunchOptions& launch,
                                          const EnvList& extra_env) {
  std::error_code ec;
  if (!fs::exists(fs::status(llama_bin, ec)) || ec) {
    return fail(fmt::format("{} not found at {} \u2014 install hasn't completed", label, llama_bin.string()));
  }
  TAVRIN_ASSIGN_OR_RETURN(fs::path profile, account_profile_dir());

  // The servers write what they were asked into these logs: the folder is the user's alone. A folder
  // that cannot be made so is the log open's to report.
  ignore_error(ensure_private_dir(profile / "logs"), "the log open that follows reports an unusable folder");
  const fs::path log_path = profile / "logs" / fmt::format("{}-{}.log", label, role);
  Result<int> opened = open_regular_file_for_writing(log_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!opened) return fail(fmt::format("open {} log {}: {}", label, log_path.string(), log_open_cause(opened.error())));
  platform::UniqueFd log(*opened);
  const std::string banner = launch_banner(label, role, now_epoch_ns(*launch.timings.clock));
  (void)!::write(log.get(), banner.data(), banner.size());
  platform::UniqueFd log_copy(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
  if (!log_copy) return fail(fmt::format("clone {} log handle: {}", label, std::strerror(errno)));

  if (auto refused = verify_runtime_binary(llama_bin, launch.runtime_digest)) return fail(std::move(*refused));
  const auto server_role = managed_role(role);
  if (!server_role) return fail("Unknown managed model role");
  const std::uint16_t port = local_server_port_number(*server_role);
  TAVRIN_RETURN_IF_ERROR(prepare_llama_credentials(args, profile, *launch.prepared));

  TAVRIN_ASSIGN_OR_RETURN(platform::ProcessOptions server, platform::runtime_command(llama_bin));
  TAVRIN_ASSIGN_OR_RETURN(fs::path own_program, supervisor_program(launch));
  platform::ProcessOptions supervisor{.program = own_program};
  supervisor.args = {"--model-supervisor", server.program.string()};
  auto env = std::move(server.env).value_or(std::map<std::string, std::string>{});
  env.erase("LLAMA_API_KEY");
  env.erase("LLAMA_ARG_API_KEY_FILE");
  for (const auto& [name, value] : extra_env) env[name] = value;
  add_cache_settings(env, *server_role, args);
  supervisor.args.insert(supervisor.args.end(), args.begin(), args.end());
  // The server's tree is written down under the profile; its keeper ends, beside the server's start, what
  // an earlier crash left there and says so in the server's log.
  const fs::path records = profile / "process-trees";
  env[std::string(platform::kTreeRecordsVariable)] = records.string();
  supervisor.env = std::move(env);
  supervisor.cwd = profile;
  supervisor.stdin_mode = platform::Stdio::pipe;
  supervisor.stdout_mode = platform::Stdio::fd;
  supervisor.stderr_mode = platform::Stdio::fd;
  supervisor.stdio_fds[1] = log.get();
  supervisor.stdio_fds[2] = log_copy.get();
  // When this process dies the supervisor is told with SIGTERM, which it handles by stopping the
  // server's whole tree (SIGKILL would leave the server's own orphans to nobody).
  supervisor.death_signal = SIGTERM;

  TAVRIN_ASSIGN_OR_RETURN(platform::ChildProcess child, spawn_sidecar(supervisor, label, role));
  platform::UniqueFd owner_pipe = std::move(child.stdin_pipe());
  record_local_endpoint(*server_role, port);
  return ServerProcess(std::move(child), std::move(owner_pipe), true, launch.timings.poll);
}

}  // namespace tavrin::models::routing
