#include "codex/run_registry.hpp"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"

namespace tavrin::codex {

struct RunRegistry::Impl {
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<RunStatus>> runs;  // guarded by mutex
  TurnInterruptSender send_interrupt;                      // guarded by mutex
};

namespace {

// "turn/interrupt" on the binding's own client; only success or failure counts.
Task<Status> send_interrupt_request(const TurnBinding& binding) {
  if (!binding.client) co_return fail("app-server transport closed: no runtime connection");
  std::shared_ptr<AppServerClient> client = binding.client;
  nlohmann::json params = nlohmann::json::object();
  params["threadId"] = binding.thread_id;
  params["turnId"] = binding.turn_id;
  Task<AppServerResult<nlohmann::json>> request = app_server_request(*client, "turn/interrupt", std::move(params));
  AppServerResult<nlohmann::json> reply = co_await std::move(request);
  if (!reply) co_return fail(call_error_text(reply.error()));
  co_return Status{};
}

// Stops the run and answers a copy of its binding.
std::optional<TurnBinding> stop_run(RunStatus& status) {
  std::lock_guard lock(status.mutex);
  status.stop_requested = true;
  status.cancellation.cancel();
  return status.binding;
}

Task<Result<bool>> stop_and_interrupt(std::shared_ptr<RunRegistry::Impl> registry, std::shared_ptr<RunStatus> status) {
  std::optional<TurnBinding> binding = stop_run(*status);
  if (!binding) co_return true;
  TurnInterruptSender sender;
  if (registry) {
    std::lock_guard lock(registry->mutex);
    sender = registry->send_interrupt;
  }
  if (!sender) sender = send_interrupt_request;
  Task<Status> sending = sender(*binding);
  Status sent = co_await std::move(sending);
  if (!sent) co_return fail("could not interrupt the turn: " + sent.error().message());
  co_return true;
}

Task<Result<bool>> interrupt_run_in(std::shared_ptr<RunRegistry::Impl> registry, std::string chat_thread_id) {
  std::shared_ptr<RunStatus> status;
  {
    std::lock_guard lock(registry->mutex);
    auto it = registry->runs.find(chat_thread_id);
    if (it == registry->runs.end()) co_return false;
    status = it->second;
  }
  Task<Result<bool>> stopping = stop_and_interrupt(std::move(registry), std::move(status));
  co_return co_await std::move(stopping);
}

}  // namespace

RunRegistry::RunRegistry() : impl_(std::make_shared<Impl>()) {}

void RunRegistry::set_interrupt_sender(TurnInterruptSender sender) {
  std::lock_guard lock(impl_->mutex);
  impl_->send_interrupt = std::move(sender);
}

void RunRegistry::cancel_runs_for_runtime(const std::optional<std::string>& generation) const {
  std::lock_guard lock(impl_->mutex);
  for (auto& [id, status] : impl_->runs) {
    std::lock_guard run_lock(status->mutex);
    if (generation && (!status->binding || status->binding->generation != *generation)) continue;
    status->stop_requested = true;
    status->cancellation.cancel();
  }
}

bool RunRegistry::has_run(const std::string& chat_thread_id) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->runs.contains(chat_thread_id);
}

ThreadRunGuard::ThreadRunGuard(std::string chat_thread_id, std::shared_ptr<RunRegistry::Impl> registry,
                               std::shared_ptr<RunStatus> status)
    : chat_thread_id_(std::move(chat_thread_id)), registry_(std::move(registry)), status_(std::move(status)) {}

ThreadRunGuard::~ThreadRunGuard() { release(); }

void ThreadRunGuard::release() {
  if (!registry_ || !status_) return;
  {
    std::lock_guard lock(status_->mutex);
    status_->cancellation.cancel();
  }
  {
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->runs.find(chat_thread_id_);
    // Only our own entry: a moved-from or already released guard must not free a newer run.
    if (it != registry_->runs.end() && it->second == status_) registry_->runs.erase(it);
  }
  // Taken after the entry went, so that a hook added while it was there is always found here.
  std::vector<std::function<void(std::optional<TurnBinding>)>> hooks;
  std::optional<TurnBinding> binding;
  {
    std::lock_guard lock(status_->mutex);
    hooks = std::exchange(status_->on_end, {});
    binding = status_->binding;
  }
  for (auto& hook : hooks) hook(binding);
  // The status stays: a turn abandoned past its unwind wait may still read its stop flag, signal or
  // binding after the chat thread was freed, and must find its own stopped run, not nothing.
  registry_.reset();
}

Result<ThreadRunGuard> begin_thread_run(const RunRegistry& registry, const std::string& chat_thread_id) {
  const auto& impl = registry.impl();
  std::lock_guard lock(impl->mutex);
  if (impl->runs.contains(chat_thread_id)) return fail(std::string(kRunBusyText));
  auto status = std::make_shared<RunStatus>();
  impl->runs.emplace(chat_thread_id, status);
  return ThreadRunGuard(chat_thread_id, impl, std::move(status));
}

CancelToken run_cancel_token(const ThreadRunGuard& guard) {
  std::lock_guard lock(guard.status()->mutex);
  return guard.status()->cancellation;
}

bool run_stop_requested(const ThreadRunGuard& guard) {
  std::lock_guard lock(guard.status()->mutex);
  return guard.status()->stop_requested;
}

bool bind_run_turn_now(const ThreadRunGuard& guard, TurnBinding binding) {
  std::lock_guard lock(guard.status()->mutex);
  guard.status()->binding = std::move(binding);
  return guard.status()->stop_requested;
}

Task<Result<bool>> interrupt_guarded_run(const ThreadRunGuard& guard) {
  if (!guard.registry() || !guard.status()) co_return false;
  Task<Result<bool>> stopping = stop_and_interrupt(guard.registry(), guard.status());
  co_return co_await std::move(stopping);
}

Task<BindOutcome> bind_run_turn(const ThreadRunGuard& guard, TurnBinding binding) {
  const bool stopped = bind_run_turn_now(guard, std::move(binding));
  if (!stopped) co_return std::nullopt;
  // The guard's own run, never one registered for the chat thread after this guard was released.
  Task<Result<bool>> interrupting = stop_and_interrupt(guard.registry(), guard.status());
  Result<bool> outcome = co_await std::move(interrupting);
  co_return outcome;
}

Task<BindOutcome> bind_run_turn(const ThreadRunGuard& guard, std::string thread_id, std::string turn_id,
                                std::shared_ptr<AppServerClient> client) {
  std::string generation = client ? client->generation() : std::string();
  TurnBinding binding{std::move(thread_id), std::move(turn_id), std::move(client), std::move(generation)};
  Task<BindOutcome> binding_task = bind_run_turn(guard, std::move(binding));
  co_return co_await std::move(binding_task);
}

Task<Result<bool>> interrupt_thread_run(const RunRegistry& registry, std::string chat_thread_id) {
  Task<Result<bool>> interrupting = interrupt_run_in(registry.impl(), std::move(chat_thread_id));
  co_return co_await std::move(interrupting);
}

bool when_thread_run_ends(const RunRegistry& registry, const std::string& chat_thread_id,
                          std::function<void(std::optional<TurnBinding>)> hook) {
  const auto& impl = registry.impl();
  std::lock_guard lock(impl->mutex);
  auto it = impl->runs.find(chat_thread_id);
  if (it == impl->runs.end()) return false;
  std::lock_guard run_lock(it->second->mutex);
  it->second->on_end.push_back(std::move(hook));
  return true;
}

std::optional<TurnBinding> interrupt_bound_turn(const RunRegistry& registry, const std::string& thread_id,
                                                const std::string& turn_id) {
  const auto& impl = registry.impl();
  std::lock_guard lock(impl->mutex);
  for (auto& [id, status] : impl->runs) {
    std::lock_guard run_lock(status->mutex);
    if (!status->binding || status->binding->thread_id != thread_id || status->binding->turn_id != turn_id) continue;
    status->stop_requested = true;
    status->cancellation.cancel();
    return status->binding;
  }
  return std::nullopt;
}

}  // namespace tavrin::codex
