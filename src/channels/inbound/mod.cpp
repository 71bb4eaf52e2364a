#include "channels/inbound/mod.hpp"

#include <exception>

#include "channels/status/channel_status.hpp"
#include "channels/telegram.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tavrin::channels {
namespace {

// Records why the adapter's task ended when it threw, for stop_all's report.
Task<void> guarded_adapter(Task<void> task, std::shared_ptr<std::string> failure) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    *failure = e.what();
  } catch (...) {
    *failure = "unknown failure";
  }
}

std::optional<std::string> filled(const Result<ChannelEnv>& env, const char* key) {
  if (!env) return std::nullopt;
  auto it = env->find(key);
  if (it == env->end()) return std::nullopt;
  std::string value(trim_unicode_space(it->second));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

Task<bool> pause_unless_stopped(std::chrono::steady_clock::duration delay, StopSignal stop) {
  if (stop.cancelled()) co_return true;
  Status waited = co_await with_cancel(sleep_for(delay), stop);
  co_return !waited || stop.cancelled();
}

Task<void> wait_for_adapter_stop(StopSignal stop) {
  while (!stop.cancelled()) {
    Status waited = co_await with_cancel(sleep_for(std::chrono::hours(24)), stop);
    (void)waited;
  }
}

ChannelSupervisor::ChannelSupervisor(Executor executor, SupervisorOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

void ChannelSupervisor::start(std::string platform, Task<void> task, StopSignal stop, std::uint64_t saves_read) {
  auto failure = std::make_shared<std::string>();
  TaskHandle handle = spawn_with_handle(executor_, guarded_adapter(std::move(task), failure), "channel adapter " + platform);
  table_.insert_or_assign(std::move(platform), Entry{std::move(stop), std::move(handle), std::move(failure), saves_read});
}

Task<void> ChannelSupervisor::supervise(platform::framework::AppHandle handle) {
  AsyncMutex::Lock held = co_await table_mutex_.lock();
  // Taken before anything is read: every save counted here has written what the reads below see.
  const std::uint64_t saves_read = options_.settings->saves->load();
  const AdapterStarters& starters = options_.starters;
  auto not_built = [this](std::string_view platform) {
    if (options_.log_line) options_.log_line("[channels] " + std::string(platform) + ": not built yet; its adapter does not start");
  };
  if (!table_.contains(std::string(kPlatformDiscord))) {
    Result<ChannelEnv> env = co_await load_channels_env(*options_.settings);
    if (auto token = filled(env, "DISCORD_BOT_TOKEN")) {
      if (!starters.discord) {
        not_built(kPlatformDiscord);
      } else {
        StopSignal stop;
        start(std::string(kPlatformDiscord), starters.discord(handle, *token, stop), stop, saves_read);
      }
    }
  }
  if (!table_.contains(std::string(kPlatformSlack))) {
    Result<ChannelEnv> env = co_await load_channels_env(*options_.settings);
    auto bot = filled(env, "SLACK_BOT_TOKEN");
    auto app = filled(env, "SLACK_APP_TOKEN");
    if (bot && app) {
      if (!starters.slack) {
        not_built(kPlatformSlack);
      } else {
        StopSignal stop;
        start(std::string(kPlatformSlack), starters.slack(handle, *bot, *app, stop), stop, saves_read);
      }
    }
  }
  if (!table_.contains(std::string(kPlatformWhatsApp))) {
    Result<ChannelEnv> env = co_await load_channels_env(*options_.settings);
    if (env && whatsapp_enabled_in_env(*env)) {
      if (!starters.whatsapp) {
        not_built(kPlatformWhatsApp);
      } else {
        StopSignal stop;
        start(std::string(kPlatformWhatsApp), starters.whatsapp(handle, stop), stop, saves_read);
      }
    }
  }
  if (!table_.contains(std::string(kPlatformTelegram))) {
    std::optional<TelegramHomeTarget> target = co_await telegram_home_target(*options_.settings);
    if (target) {
      if (!starters.telegram) {
        not_built(kPlatformTelegram);
      } else {
        StopSignal stop;
        start(std::string(kPlatformTelegram), starters.telegram(handle, target->bot_token, stop), stop, saves_read);
      }
    }
  }
}

std::string adapter_stop_timed_out_text(std::string_view platform, std::chrono::milliseconds waited) {
  const std::string wait = waited.count() % 1000 == 0 ? std::to_string(waited.count() / 1000) + " s"
                                                      : std::to_string(waited.count()) + " ms";
  return std::string(platform) + " did not stop within " + wait +
         " and was ended; a message it was still sending is checked with it after the next start and sent again "
         "only if it did not arrive";
}

Task<void> ChannelSupervisor::end_entry(std::map<std::string, Entry>::iterator it) {
  Entry entry = std::move(it->second);
  table_.erase(it);
  entry.stop.cancel();
  co_await entry.task.join();
}

Task<void> ChannelSupervisor::stop(std::string platform) {
  AsyncMutex::Lock held = co_await table_mutex_.lock();
  auto it = table_.find(platform);
  if (it == table_.end()) co_return;
  co_await end_entry(it);
}

Task<Status> ChannelSupervisor::stop_while(std::string platform, std::function<Task<Status>()> body) {
  AsyncMutex::Lock held = co_await table_mutex_.lock();
  auto it = table_.find(platform);
  if (it != table_.end()) co_await end_entry(it);
  Task<Status> running = body();
  co_return co_await std::move(running);
}

Task<void> ChannelSupervisor::restart(platform::framework::AppHandle app, std::string platform) {
  co_await stop(std::move(platform));
  co_await supervise(std::move(app));
}

Task<void> ChannelSupervisor::restart_after_save(platform::framework::AppHandle app, std::string platform) {
  // The caller's save has been counted by now.
  const std::uint64_t saved = options_.settings->saves->load();
  {
    AsyncMutex::Lock held = co_await table_mutex_.lock();
    auto it = table_.find(platform);
    if (it != table_.end()) {
      if (it->second.saves_read >= saved) co_return;
      co_await end_entry(it);
    }
  }
  // A pass that starts the platform before this one leaves it to that pass.
  co_await supervise(std::move(app));
}

Task<void> ChannelSupervisor::stop_all() {
  std::map<std::string, Entry> taken;
  {
    AsyncMutex::Lock held = co_await table_mutex_.lock();
    taken.swap(table_);
  }
  for (auto& [platform, entry] : taken) entry.stop.cancel();
  for (auto& [platform, entry] : taken) {
    Status ended = co_await with_timeout(entry.task.join(), options_.cleanup_limit);
    if (!ended) {
      // Left running, it would keep its connection (or sidecar) past the exit: it is cancelled, and given
      // one more bounded wait to unwind, which ends what it holds.
      entry.task.abort();
      Status unwound = co_await with_timeout(entry.task.join(), options_.cleanup_limit);
      (void)unwound;  // already reported as timed out; quitting goes on either way
    }
    std::string failure = !ended ? adapter_stop_timed_out_text(platform, options_.cleanup_limit) : *entry.failure;
    if (!failure.empty() && options_.log_line) options_.log_line("[channels] adapter cleanup failed: " + failure);
  }
  if (options_.heartbeats) options_.heartbeats->clear();
}

Task<std::vector<std::string>> ChannelSupervisor::entries() {
  AsyncMutex::Lock held = co_await table_mutex_.lock();
  std::vector<std::string> keys;
  for (const auto& [platform, entry] : table_) keys.push_back(platform);
  co_return keys;
}

}  // namespace tavrin::channels
