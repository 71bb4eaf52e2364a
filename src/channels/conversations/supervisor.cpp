#include "channels/conversations/supervisor.hpp"

#include "channels/conversations/service.hpp"
#include "channels/inbound/mod.hpp"
#include "core/log.hpp"

namespace tavrin::channels {

namespace {

// At most `limit`: a task that outlasts it is aborted, reported as timed out and given `limit` once more to
// unwind, so that what it holds is let go before the exit goes on (and quitting never hangs on it).
// `timed_out` is what the line says of a task that outlasted it.
Task<void> await_at_exit(TaskHandle task, std::chrono::milliseconds limit, std::string_view failure_prefix,
                         std::string timed_out) {
  Status joined = co_await with_timeout(task.join(), limit);
  if (!joined) {
    task.abort();
    print_stderr_line(std::string(failure_prefix) + timed_out);
    Status unwound = co_await with_timeout(task.join(), limit);
    (void)unwound;  // already reported as timed out; the exit goes on either way
    co_return;
  }
  if (std::optional<std::string> failure = task.failure()) print_stderr_line(std::string(failure_prefix) + *failure);
}

}  // namespace

Task<void> RunningChannelAdapters::add(RunningAdapter adapter) {
  auto adapters = co_await adapters_.lock();
  adapters->push_back(std::move(adapter));
}

Task<std::vector<RunningAdapter>> RunningChannelAdapters::take_all() {
  auto adapters = co_await adapters_.lock();
  std::vector<RunningAdapter> taken = std::exchange(*adapters, {});
  co_return taken;
}

Task<void> RunningChannelAdapters::add_stopper(StopAll stop_all) {
  auto stoppers = co_await stoppers_.lock();
  stoppers->push_back(std::move(stop_all));
}

Task<std::vector<RunningChannelAdapters::StopAll>> RunningChannelAdapters::take_stoppers() {
  auto stoppers = co_await stoppers_.lock();
  std::vector<StopAll> taken = std::exchange(*stoppers, {});
  co_return taken;
}

std::vector<std::string> register_channel_conversations(const platform::framework::AppHandle& app,
                                                        ConversationServiceOptions options) {
  std::vector<std::string> missing;
  if (!options.supervise_workers) missing.emplace_back(kWorkerLoopSeam);
  if (!options.cleanup_attachment_storage) missing.emplace_back(kAttachmentCleanupSeam);
  // A second registration on the same application keeps the first tables (and the services in them).
  if (!app.try_state<ConversationServices>()) app.manage(std::make_shared<ConversationServices>(std::move(options)));
  app.state_or_make<RunningChannelAdapters>();
  return missing;
}

Task<void> shutdown_channel_conversations(platform::framework::AppHandle app) {
  auto services_table = app.try_state<ConversationServices>();
  const std::chrono::milliseconds wait =
      services_table ? services_table->options().timings.exit_wait : ConversationTimings{}.exit_wait;

  // Every adapter is told before the first is awaited, so they wind down together; adapters end before
  // any worker loop is stopped.
  if (auto running = app.try_state<RunningChannelAdapters>()) {
    for (const RunningChannelAdapters::StopAll& stop_all : co_await running->take_stoppers()) {
      if (stop_all) co_await stop_all();
    }
    std::vector<RunningAdapter> adapters = co_await running->take_all();
    for (const RunningAdapter& adapter : adapters) adapter.cancel.cancel();
    for (const RunningAdapter& adapter : adapters) {
      co_await await_at_exit(adapter.task, wait, kAdapterCleanupFailed, adapter_stop_timed_out_text(adapter.name, wait));
    }
  }

  if (!services_table) co_return;
  std::vector<SharedConversationService> services = co_await services_table->services();
  for (const SharedConversationService& service : services) service->shutdown.cancel();
  for (const SharedConversationService& service : services) {
    TaskHandle loop = service->supervisor_task.with([](TaskHandle& slot) { return std::exchange(slot, TaskHandle{}); });
    if (loop.valid()) co_await await_at_exit(std::move(loop), wait, kSupervisorCleanupFailed, std::string(kCleanupTimedOut));
  }
}

}  // namespace tavrin::channels
