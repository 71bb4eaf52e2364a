#include "codex/app_server/launch.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"
#include "codex/app_server/containment.hpp"
#include "codex/app_server/process.hpp"
#include "codex/config.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "platform/owner_only.hpp"
#include "platform/runtime_command.hpp"

namespace tavrin::codex {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {
namespace launch_impl {

constexpr std::string_view kClientName = "tavrin";
constexpr std::string_view kClientTitle = "Tavrin";

// Removes the launch's router CA folder when the last holder lets go.
struct FolderGuard {
  fs::path folder;
  ~FolderGuard() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// Each launch's folder goes with its runtime, but a killed process leaves its own behind: one user runs one
// desktop process, so before that process's first launch every such folder in the home is a leftover.
void remove_router_ca_folders(const fs::path& home) {
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  // Stepped with an error code: a read that fails part-way ends the clean-up as one that cannot start.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (!entry.path().filename().string().starts_with(".router-tls-")) continue;
    std::error_code ignored;
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) fs::remove_all(entry.path(), ignored);
  }
}

// Closes a launch's client unless the launch handed it on: a launch its caller abandons (a time limit, a
// cancelled run) unwinds while the client's writer still owns the guard's input, and the runtime would run
// on with nobody left to stop it. Closing ends the writer, so the guard sees its input end and stops it.
struct CloseUnlessHandedOn {
  std::shared_ptr<AppServerClient> client;
  ~CloseUnlessHandedOn() {
    if (client) close_app_server_client(*client, "the app-server launch was abandoned");
  }
};

constexpr std::string_view kExitReason = "Tavrin is quitting";

// Lists the launch's client for the exit to close until the handshake is over; after the exit began, the
// client is closed at once, so no runtime starts behind the exit.
struct LaunchingClient {
  CodexRuntimeState& state;
  std::shared_ptr<AppServerClient> client;
  LaunchingClient(CodexRuntimeState& owner, std::shared_ptr<AppServerClient> launched)
      : state(owner), client(std::move(launched)) {
    std::lock_guard lock(state.launching_mutex);
    if (state.exiting) {
      close_app_server_client(*client, kExitReason);
    } else {
      state.launching.push_back(client);
    }
  }
  LaunchingClient(const LaunchingClient&) = delete;
  LaunchingClient& operator=(const LaunchingClient&) = delete;
  ~LaunchingClient() {
    std::lock_guard lock(state.launching_mutex);
    std::erase(state.launching, client);
  }
};

std::string random_suffix(std::size_t length) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text.push_back(kAlphabet[pick(device)]);
  return text;
}

// "exit code: <n>", in hexadecimal when the high bit is set (a signal, here).
std::string exit_status_text(uint32_t status) {
  if ((status & 0x80000000u) != 0) return fmt::format("exit code: 0x{:x}", status);
  return fmt::format("exit code: {}", status);
}

// What the watcher waits for: the guard's exit or a stop request, whichever comes first.
struct WatchSignals {
  AsyncEvent wake;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> exited{false};
  std::atomic<uint32_t> exit_status{0};
};

// Fires the stop when called, and when dropped unfired with the handle.
struct StopSender {
  explicit StopSender(std::shared_ptr<WatchSignals> watched) : signals(std::move(watched)) {}
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  std::shared_ptr<WatchSignals> signals;
  ~StopSender() { fire(); }
  void fire() const {
    signals->stop_requested = true;
    signals->wake.set();
  }
};

Task<void> forward_app_server_stderr(asio::posix::stream_descriptor input) {
  std::string pending;
  std::vector<char> buffer(8192);
  for (;;) {
    auto [ec, n] = co_await input.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    pending.append(buffer.data(), n);
    std::size_t start = 0;
    for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n', start)) {
      const std::string_view line = trim_unicode_space(std::string_view(pending).substr(start, newline - start));
      if (!line.empty()) log_line(LogLevel::info, "codex-app-server: ", lossy_utf8(line), LogReach::log_only);
      start = newline + 1;
    }
    pending.erase(0, start);
    // A runaway line is passed on in pieces rather than kept whole.
    if (pending.size() > 65536) {
      log_line(LogLevel::info, "codex-app-server: ", lossy_utf8(pending), LogReach::log_only);
      pending.clear();
    }
  }
  const std::string_view rest = trim_unicode_space(pending);
  if (!rest.empty()) log_line(LogLevel::info, "codex-app-server: ", lossy_utf8(rest), LogReach::log_only);
}

// Events that name no thread: nobody answers them later, so runtime requests are refused here at once.
Task<void> watch_config_warnings(std::shared_ptr<AppServerClient> client, AppServerEventReceiver events) {
  while (auto event = co_await events.next()) {
    if (event->method() == "configWarning") {
      log_line(LogLevel::warn, "codex::app_server: ",
               "the server rejected part of our config and fell back to defaults — requests may bypass the Tavrin "
               "router");
    } else if (event->is_request()) {
      (void)respond_error_to_app_server(*client, event->id(), -32601, "unsupported request " + event->method());
    }
  }
}

// Waits until the guard has exited or `limit` has passed; true when it exited.
Task<bool> wait_guard_exit(std::shared_ptr<WatchSignals> signals, std::chrono::milliseconds limit,
                           std::shared_ptr<const Clock> clock) {
  const auto deadline = clock->monotonic_now() + limit;
  while (!signals->exited) {
    const auto now = clock->monotonic_now();
    if (now >= deadline) co_return false;
    auto woken = signals->wake.wait();
    auto waited = co_await with_timeout(std::move(woken), deadline - now);
    (void)waited;
  }
  co_return true;
}

Task<void> stop_native_runtime(std::shared_ptr<CodexRuntimeState> state, platform::ChildProcess guard,
                               std::shared_ptr<AppServerClient> client, std::shared_ptr<WatchSignals> signals,
                               std::shared_ptr<std::optional<Status>> result_slot) {
  while (!signals->exited && !signals->stop_requested) {
    auto woken = signals->wake.wait();
    ignore_error(co_await std::move(woken), "the loop looks at the signals themselves");
  }
  Status result;
  bool read_receipt = true;
  if (signals->exited && !signals->stop_requested) {
    close_app_server_client(*client, "app-server process exited with " + exit_status_text(signals->exit_status));
  } else {
    close_app_server_client(*client, "Tavrin is stopping the native runtime");
    const bool exited = co_await wait_guard_exit(signals, state->timings.guard_exit_wait, state->services.clock);
    if (!exited) {
      result = fail("runtime guard cleanup timed out");
      read_receipt = false;
    } else {
      close_app_server_client(*client, "app-server process was stopped by Tavrin");
    }
  }
  if (read_receipt) {
    Task<Result<bool>> confirming = await_runtime_cleanup_confirmed(state->receipt_root, client->generation());
    const Result<bool> confirmed = co_await std::move(confirming);
    if (auto note = generation_end_note(state->receipt_root, client->generation())) {
      // A stop that ended the runtime's own tree as it should is detail for the log; one left unconfirmed
      // is said on standard error too.
      const bool orderly = confirmed && *confirmed;
      log_line(LogLevel::info, "codex::app_server: ", *note, orderly ? LogReach::log_only : LogReach::everywhere);
    }
    if (!confirmed) {
      result = fail(confirmed.error().what());
    } else if (!*confirmed) {
      result = fail("native runtime cleanup has not been confirmed");
    }
  }
  report_runtime_status(*state, "disconnected");
  *result_slot = std::move(result);
  (void)guard;  // kept until here: the guard broke away, so dropping it leaves it to its own end
}

std::string canonical_text(const fs::path& path, bool& ok) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  ok = !ec;
  return ok ? canonical.string() : std::string();
}

// The sweep of earlier generations, on the blocking threads: it may wait for what it froze to end.
Task<void> sweep_earlier_generations(fs::path root) {
  auto sweep = [root] { return sweep_runtime_generations(root); };
  const std::vector<std::string> notes = co_await run_blocking(std::move(sweep));
  for (const std::string& note : notes) log_line(LogLevel::warn, "codex::app_server: ", note);
}

// A runtime that started but never answered initialize: what failed and what the user can do.
std::string silent_runtime_text(std::chrono::milliseconds waited) {
  const std::string span = waited.count() % 1000 == 0 ? std::to_string(waited.count() / 1000) + " seconds"
                                                      : std::to_string(waited.count()) + " ms";
  return "the Codex app-server handshake did not finish: the runtime did not answer initialize within " + span +
         " and was stopped. Try again, or restart Tavrin; if it keeps happening, check the Codex runtime "
         "installation.";
}

// Closes the failed handshake's client and gives the guard its time to go.
Task<Error> fail_handshake(std::shared_ptr<CodexRuntimeState> state, AppServerClient& client,
                           std::shared_ptr<WatchSignals> signals, std::string text) {
  close_app_server_client(client, "native handshake failed");
  const bool exited = co_await wait_guard_exit(signals, state->timings.guard_exit_wait, state->services.clock);
  if (!exited) co_return Error("runtime guard did not exit after failed handshake");
  co_return Error(std::move(text));
}

}  // namespace launch_impl
}  // namespace

Result<std::string> build_router_ca_bundle(std::string_view router_ca_pem) {
  std::string bundle(router_ca_pem);
  const char* extra = std::getenv("CODEX_CA_CERTIFICATE");
  if (extra == nullptr) extra = std::getenv("SSL_CERT_FILE");
  if (extra != nullptr) {
    auto bytes = read_file(fs::path(extra), std::size_t{64} << 20);
    if (!bytes) {
      // The system's own words: the user named the file in one of the two variables.
      const std::string& code = bytes.error().code();
      const std::string cause =
          code.starts_with("errno:") ? std::strerror(std::atoi(code.c_str() + 6)) : bytes.error().message();
      return fail("could not read configured Codex CA bundle: " + cause);
    }
    bundle += "\n";
    bundle += *bytes;
  }
  return bundle;
}

namespace {
namespace launch_steps {

// The launch as the state has it, with the home's folders made and a managed runtime's program looked up
// again; the program must be on disk.
Result<AppServerLaunch> prepared_launch(CodexRuntimeState& state) {
  AppServerLaunch launch;
  {
    std::lock_guard lock(state.launch_mutex);
    launch = state.launch;
  }
  const fs::path home = launch.layout.root;
  TAVRIN_RETURN_IF_ERROR(ensure_home_dirs(home));
  if (launch.managed) {
    AppServerLaunch fresh = resolve_app_server_path(launch.layout, launch.router_key);
    launch.executable = fresh.executable;
    launch.path_folder = fresh.path_folder;
  }
  struct stat info{};
  if (::stat(launch.executable.c_str(), &info) != 0) {
    return fail("the Codex app-server is not installed at " + launch.executable.string());
  }
  return launch;
}

// The router's certificate with any configured extra bundle, in an owner-only folder of its own that goes
// with the runtime.
Result<std::shared_ptr<launch_impl::FolderGuard>> write_router_ca(CodexRuntimeState& state, const fs::path& home) {
  auto ca_folder = std::make_shared<launch_impl::FolderGuard>();
  {
    std::lock_guard lock(state.launch_mutex);
    if (!state.router_ca_folders_swept) {
      state.router_ca_folders_swept = true;
      launch_impl::remove_router_ca_folders(home);
    }
    const fs::path folder = home / (".router-tls-" + launch_impl::random_suffix(6));
    std::error_code ec;
    if (!fs::create_directory(folder, ec) || ec) {
      return fail("could not prepare router certificate directory: " +
                     (ec ? ec.message() : std::string("the folder already exists")));
    }
    ca_folder->folder = folder;
    fs::permissions(folder, fs::perms::owner_all, ec);
  }
  const std::string router_pem = state.services.router_ca_pem ? state.services.router_ca_pem() : std::string();
  TAVRIN_ASSIGN_OR_RETURN(std::string bundle, build_router_ca_bundle(router_pem));
  TAVRIN_RETURN_IF_ERROR(atomic_write_file(ca_folder->folder / "ca.pem", bundle));
  return ca_folder;
}

// The app-server's command line and environment.
Result<platform::ProcessOptions> app_server_command(CodexRuntimeState& state, const AppServerLaunch& launch,
                                                    const fs::path& home, const fs::path& ca_file) {
  TAVRIN_ASSIGN_OR_RETURN(platform::ProcessOptions command, platform::runtime_command(launch.executable));
  auto& env = *command.env;
  for (const auto& [name, value] : launch.environment) env[name] = value;
  if (launch.account_context && state.services.mcp_child_env) {
    TAVRIN_ASSIGN_OR_RETURN(auto pairs, state.services.mcp_child_env());
    for (auto& [name, value] : pairs) env[name] = value;
  }
  command.args = {"app-server", "--strict-config"};
  env["CODEX_HOME"] = home.string();
  env["CODEX_CA_CERTIFICATE"] = ca_file.string();
  env["TAVRIN_ROUTER_KEY"] = launch.router_key;
  env["NO_COLOR"] = "1";
  if (launch.path_folder) env["PATH"] = prepend_to_path(*launch.path_folder);
  return command;
}

// The initialize request and the initialized notice; why the handshake failed, if it did (a runtime on
// another home than ours is a failure).
Task<std::optional<std::string>> handshake_failure(AppServerClient& client, const fs::path& home) {
  std::optional<std::string> failure;
  nlohmann::ordered_json info;
  info["name"] = std::string(launch_impl::kClientName);
  info["title"] = std::string(launch_impl::kClientTitle);
  info["version"] = std::string(kAppVersion);
  nlohmann::ordered_json params;
  params["capabilities"] = {{"experimentalApi", true}};
  params["clientInfo"] = std::move(info);
  json request_params = to_plain_json(params);
  auto reply = co_await app_server_request(client, "initialize", std::move(request_params));
  if (!reply) {
    if (reply.error().is_closed()) {
      failure = "the Codex app-server exited during startup (" + reply.error().reason +
                "). This usually means the generated config was rejected.";
    } else {
      failure = "the Codex app-server rejected initialize: " + reply.error().rpc.text();
    }
  } else if (reply->is_object() && reply->contains("codexHome") && (*reply)["codexHome"].is_string()) {
    const std::string reported = (*reply)["codexHome"].get<std::string>();
    bool reported_ok = false;
    bool home_ok = false;
    const std::string reported_canonical = launch_impl::canonical_text(reported, reported_ok);
    const std::string home_canonical = launch_impl::canonical_text(home, home_ok);
    const bool same = (!reported_ok && !home_ok) ||
                      (reported_ok && home_ok && fs::path(reported_canonical) == fs::path(home_canonical));
    if (!same) failure = "the Codex app-server is using " + reported + ", not our managed home " + home.string();
  }
  if (!failure) {
    Status notified = notify_app_server(client, "initialized", json::object());
    if (!notified) failure = "could not complete the app-server handshake: " + notified.error().what();
  }
  co_return failure;
}

}  // namespace launch_steps
}  // namespace

Task<Result<AppServerHandle>> spawn_app_server(std::shared_ptr<CodexRuntimeState> state) {
  TAVRIN_CO_ASSIGN_OR_RETURN(AppServerLaunch launch, launch_steps::prepared_launch(*state));
  const fs::path home = launch.layout.root;

  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<launch_impl::FolderGuard> ca_folder,
                             launch_steps::write_router_ca(*state, home));
  const fs::path ca_file = ca_folder->folder / "ca.pem";

  TAVRIN_CO_ASSIGN_OR_RETURN(platform::ProcessOptions command,
                             launch_steps::app_server_command(*state, launch, home, ca_file));

  const Executor executor =
      state->services.executor ? state->services.executor : pool_executor(co_await boost::asio::this_coro::executor);
  // What earlier generations left running when the desktop, their guard and keeper were killed at once,
  // ended beside this launch: it proves each process by its record, so it never reaches the new one.
  spawn(executor, launch_impl::sweep_earlier_generations(state->receipt_root), "runtime start-up sweep");
  const std::string generation = new_uuid_v4();
  TAVRIN_CO_ASSIGN_OR_RETURN(platform::ProcessOptions guard_command,
                             build_runtime_guard_command(std::move(command), state->receipt_root, generation));
  if (state->services.guard_program) guard_command.program = *state->services.guard_program;
  TAVRIN_CO_ASSIGN_OR_RETURN(platform::ChildProcess guard, spawn_runtime_guard(std::move(guard_command)));
  {
    auto generations = co_await state->unconfirmed_generations.lock();
    generations->insert(generation);
  }
  auto signals = std::make_shared<launch_impl::WatchSignals>();
  guard.on_exit([signals](uint32_t status) {
    signals->exit_status = status;
    signals->exited = true;
    signals->wake.set();
  });
  if (!guard.stdout_pipe()) co_return fail("app-server stdout unavailable");
  if (!guard.stdin_pipe()) co_return fail("app-server stdin unavailable");
  if (guard.stderr_pipe()) {
    asio::posix::stream_descriptor errors(executor, guard.stderr_pipe().release());
    spawn(executor, launch_impl::forward_app_server_stderr(std::move(errors)), "app-server stderr");
  }
  auto started = start_app_server_client(executor, std::move(guard.stdout_pipe()), std::move(guard.stdin_pipe()),
                                         generation);
  std::shared_ptr<AppServerClient> client = started.client;
  launch_impl::CloseUnlessHandedOn abandoned{client};

  std::optional<std::string> failure;
  {
    launch_impl::LaunchingClient listed(*state, client);
    Task<std::optional<std::string>> shaking = launch_steps::handshake_failure(*client, home);
    Result<std::optional<std::string>> shaken = co_await with_timeout(std::move(shaking), state->timings.handshake_wait);
    failure = shaken ? std::move(*shaken) : launch_impl::silent_runtime_text(state->timings.handshake_wait);
  }
  if (failure) {
    Error error = co_await launch_impl::fail_handshake(state, *client, signals, *failure);
    guard.release();
    co_return std::unexpected(std::move(error));
  }

  AppServerEventReceiver unrouted = subscribe_unrouted_events(*client);
  spawn(executor, launch_impl::watch_config_warnings(client, std::move(unrouted)), "app-server config warnings");
  report_runtime_status(*state, "connected");

  AppServerHandle handle{.generation = generation, .client = client, .router_ca_folder = ca_folder};
  auto sender = std::make_shared<launch_impl::StopSender>(signals);
  handle.stop_signal = [sender] { sender->fire(); };
  handle.watcher = spawn_with_handle(executor,
                                     launch_impl::stop_native_runtime(state, std::move(guard), client, signals,
                                                                      handle.watcher_result),
                                     "app-server watcher");
  // From here a dropped handle is a stop request, which the watcher carries out.
  abandoned.client.reset();
  {
    auto generations = co_await state->unconfirmed_generations.lock();
    generations->erase(generation);
  }
  co_return handle;
}

Task<Status> shutdown_app_server(AppServerHandle& handle) {
  if (handle.stop_signal) std::exchange(handle.stop_signal, nullptr)();
  auto joined = handle.watcher.join();
  co_await std::move(joined);
  const std::optional<Status>& result = *handle.watcher_result;
  if (!result) co_return fail("runtime watcher did not finish: the watcher task ended abnormally");
  co_return *result;
}

Task<std::shared_ptr<AppServerClient>> running_app_server_client(std::shared_ptr<CodexRuntimeState> state) {
  auto slot = co_await state->app_server.lock();
  if (!*slot || !(*slot)->client || app_server_client_closed(*(*slot)->client)) co_return nullptr;
  co_return (*slot)->client;
}

Task<Status> stop_codex_runtime(std::shared_ptr<CodexRuntimeState> state) {
  state->runs.cancel_runs_for_runtime(std::nullopt);
  auto slot = co_await state->app_server.lock();
  std::optional<AppServerHandle> handle = std::exchange(*slot, std::nullopt);
  if (handle) {
    Status stopped = co_await shutdown_app_server(*handle);
    if (!stopped) {
      auto generations = co_await state->unconfirmed_generations.lock();
      generations->insert(handle->generation);
      co_return stopped;
    }
  }
  slot.unlock();
  auto generations = co_await state->unconfirmed_generations.lock();
  const std::set<std::string> snapshot = *generations;
  for (const auto& generation : snapshot) {
    Task<Result<bool>> confirming = await_runtime_cleanup_confirmed(state->receipt_root, generation);
    const Result<bool> confirmed = co_await std::move(confirming);
    if (!confirmed) co_return fail(confirmed.error().what());
    if (*confirmed) generations->erase(generation);
  }
  if (!generations->empty()) co_return fail("native runtime cleanup is still unconfirmed");
  co_return Status();
}

Task<void> stop_codex_runtime_at_exit(std::shared_ptr<CodexRuntimeState> state) {
  // A launch whose runtime never answers would hold the slot for good: its client is closed, which ends
  // the handshake and, through the guard's input, the runtime, and the launch's caller gets its error.
  // Before any run is cancelled, so that each run cut short reports the quit.
  if (state->run_diagnostics) state->run_diagnostics->mark_program_exiting();
  std::size_t abandoned = 0;
  {
    std::lock_guard lock(state->launching_mutex);
    state->exiting = true;
    for (const auto& client : state->launching) close_app_server_client(*client, launch_impl::kExitReason);
    abandoned = state->launching.size();
  }
  if (abandoned > 0) {
    log_line(LogLevel::warn, "codex::app_server: ",
             "the exit ended an app-server launch that was still waiting for its handshake");
  }
  Task<Status> stopping = stop_codex_runtime(std::move(state));
  Status stopped = co_await std::move(stopping);
  if (!stopped) print_stderr_line("codex runtime cleanup remains uncertain: " + stopped.error().what());
}

Task<Status> stop_runtime_generation(std::shared_ptr<CodexRuntimeState> state, std::string generation) {
  state->runs.cancel_runs_for_runtime(generation);
  auto slot = co_await state->app_server.lock();
  if (*slot && (*slot)->generation == generation) {
    AppServerHandle handle = std::move(**slot);
    slot->reset();
    Status stopped = co_await shutdown_app_server(handle);
    if (!stopped) {
      auto generations = co_await state->unconfirmed_generations.lock();
      generations->insert(generation);
      co_return stopped;
    }
  }
  Task<Result<bool>> confirming = await_runtime_cleanup_confirmed(state->receipt_root, generation);
  const Result<bool> confirmed = co_await std::move(confirming);
  if (!confirmed) co_return fail(confirmed.error().what());
  if (!*confirmed) co_return fail("The originating runtime has not confirmed cleanup; another generation was left untouched.");
  auto generations = co_await state->unconfirmed_generations.lock();
  generations->erase(generation);
  co_return Status();
}

Result<bool> check_runtime_cleanup(const CodexRuntimeState& state, std::string_view generation) {
  return runtime_cleanup_confirmed(state.receipt_root, generation);
}

}  // namespace tavrin::codex

namespace tavrin::codex {

Task<Status> prepare_codex_runtime(std::shared_ptr<CodexRuntimeState> state) {
  if (!state->services.prepare) co_return Status();
  auto prepared = co_await state->prepared.lock();
  if (*prepared) co_return Status();
  auto prepare = state->services.prepare;
  auto step = prepare();
  Status done = co_await std::move(step);
  if (!done) co_return done;
  *prepared = true;
  co_return Status();
}

Task<Result<std::shared_ptr<AppServerClient>>> connect_app_server(std::shared_ptr<CodexRuntimeState> state) {
  auto slot = co_await state->app_server.lock();
  if (*slot) {
    if (!app_server_client_closed(*(*slot)->client)) co_return (*slot)->client;
    AppServerHandle dead = std::move(**slot);
    slot->reset();
    Status stopped = co_await shutdown_app_server(dead);
    if (!stopped) {
      print_stderr_line("codex runtime " + dead.generation + " cleanup is unconfirmed: " + stopped.error().what());
      auto generations = co_await state->unconfirmed_generations.lock();
      generations->insert(dead.generation);
    }
    std::lock_guard lock(state->status_mutex);
    record_runtime_exit(state->status.restart_backoff, state->services.clock->monotonic_now());
  }
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(state->status_mutex);
    const auto& table = state->timings.launch_backoff;
    if (!table.empty()) delay = table[std::min<uint64_t>(state->status.restart_backoff.failures, table.size() - 1)];
  }
  if (delay.count() > 0) co_await sleep_for(delay);
  report_runtime_status(*state, "connecting");
  auto launched = co_await spawn_app_server(state);
  if (!launched) {
    report_runtime_status(*state, "disconnected");
    std::lock_guard lock(state->status_mutex);
    auto& backoff = state->status.restart_backoff;
    if (backoff.failures != UINT64_MAX) ++backoff.failures;
    backoff.last_connected.reset();
    co_return std::unexpected(std::move(launched).error());
  }
  {
    std::lock_guard lock(state->status_mutex);
    state->status.restart_backoff.last_connected = state->services.clock->monotonic_now();
  }
  std::shared_ptr<AppServerClient> client = launched->client;
  *slot = std::move(*launched);
  co_return client;
}

Task<Result<std::shared_ptr<AppServerClient>>> codex_runtime_client(std::shared_ptr<CodexRuntimeState> state) {
  Status prepared = co_await prepare_codex_runtime(state);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  auto connecting = connect_app_server(state);
  co_return co_await std::move(connecting);
}

Task<Result<std::shared_ptr<AppServerClient>>> ensure_codex_runtime(std::shared_ptr<CodexRuntimeState> state,
                                                                    std::function<Task<Status>()> ensure_routing_server) {
  Status prepared = co_await prepare_codex_runtime(state);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  if (ensure_routing_server) {
    Status routed = co_await ensure_routing_server();
    if (!routed) co_return std::unexpected(std::move(routed).error());
  }
  auto connecting = connect_app_server(state);
  co_return co_await std::move(connecting);
}

}  // namespace tavrin::codex
