// One attachment's preparation from its claim to its recorded outcome, and the wait before a retry.
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "channels/conversations/events.hpp"
#include "channels/conversations/media.hpp"
#include "channels/conversations/service.hpp"
#include "channels/conversations/transport.hpp"
#include "channels/store/media_turns.hpp"
#include "core/log.hpp"
#include "database/app/channel_conversations.hpp"

namespace tavrin::channels {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::int64_t millis(MonotonicTime::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// A token that fires with either of two others, for as long as it lives.
struct EitherToken {
  EitherToken(const CancelToken& a, const CancelToken& b)
      : first(a.stop_token(), [t = token] { t.cancel(); }), second(b.stop_token(), [t = token] { t.cancel(); }) {}
  CancelToken token;
  std::stop_callback<std::function<void()>> first;
  std::stop_callback<std::function<void()>> second;
};

// The preparation's active time: each measurement adds the time since the last one unless that is a gap
// (the machine slept), which marks the attempt as interrupted instead.
class ActiveMeter {
 public:
  ActiveMeter(std::shared_ptr<const tavrin::Clock> clock, std::chrono::milliseconds gap)
      : clock_(std::move(clock)), gap_(gap), last_(clock_->monotonic_now()) {}
  void measure() {
    std::lock_guard lock(mutex_);
    const auto now = clock_->monotonic_now();
    const auto since = now - last_;
    last_ = now;
    if (since > gap_) {
      interrupted_ = true;
    } else {
      active_ms_ += millis(since);
    }
  }
  std::int64_t active_ms() const {
    std::lock_guard lock(mutex_);
    return active_ms_;
  }
  bool interrupted() const {
    std::lock_guard lock(mutex_);
    return interrupted_;
  }

 private:
  const std::shared_ptr<const tavrin::Clock> clock_;
  const std::chrono::milliseconds gap_;
  mutable std::mutex mutex_;
  MonotonicTime last_;        // guarded by mutex_
  std::int64_t active_ms_ = 0;  // guarded by mutex_
  bool interrupted_ = false;  // guarded by mutex_
};

Task<void> tick_until(std::shared_ptr<ActiveMeter> meter, CancelToken stop, std::chrono::milliseconds tick) {
  for (;;) {
    Result<void> slept = co_await with_cancel(sleep_for(tick), stop);
    if (!slept || stop.cancelled()) co_return;
    meter->measure();
  }
}

// The bytes the prepared document's files take on disk.
std::int64_t stored_bytes(const std::string& thread_id, const json& document) {
  std::int64_t total = 0;
  const json hashes = document.value("fileHashes", json::object());
  if (!hashes.is_object()) return 0;
  for (const auto& [name, digest] : hashes.items()) {
    auto path = attachment_storage_path(thread_id, name);
    struct stat info {};
    if (path && ::stat(path->c_str(), &info) == 0) total += info.st_size;
  }
  return total;
}

std::int64_t now_ms(const ChannelMediaServices& services) {
  return static_cast<std::int64_t>(unix_millis(services.clock->system_now()));
}

}  // namespace

Task<RetryWait> wait_before_retry(CancelToken first, CancelToken second, MediaTimings timings,
                                  std::shared_ptr<const tavrin::Clock> clock) {
  EitherToken either(first, second);
  const auto started = clock->monotonic_now();
  Task<void> pause = timings.sleep ? timings.sleep(timings.retry_wait) : sleep_for(timings.retry_wait);
  Result<void> slept = co_await with_cancel(std::move(pause), either.token);
  if (!slept || either.token.cancelled()) co_return RetryWait{};
  const auto elapsed = clock->monotonic_now() - started;
  co_return RetryWait{elapsed <= timings.late_wait, millis(elapsed)};
}

Task<void> prepare_channel_attachment(ChannelMediaServices services, std::string attachment_id) {
  if (services.service_stop.cancelled() || services.media_stop.cancelled()) co_return;
  auto claiming = [id = attachment_id, launch = services.launch_id, now = now_ms(services)](database::Connection& c) {
    return claim_attachment_for_preparation(c, id, launch, now);
  };
  Result<std::optional<AttachmentClaim>> claimed = co_await services.db.call(std::move(claiming));
  if (!claimed || !*claimed) co_return;
  const AttachmentClaim claim = std::move(**claimed);

  // The attachment's own stop follows the service's.
  CancelToken stop;
  std::stop_callback<std::function<void()>> follow(services.service_stop.stop_token(), [stop] { stop.cancel(); });
  if (services.register_media_task) services.register_media_task(attachment_id, stop);

  std::shared_ptr<AdapterRegistration> registration;
  if (services.registration) registration = co_await services.registration(claim.conversation_id);
  // An adapter that stopped or reconnected while the file came in may have cut the transfer short: what it
  // answered then says nothing of the file, so the attempt is put back uncounted.
  auto any_stopped = [&] {
    return stop.cancelled() || services.service_stop.cancelled() || services.media_stop.cancelled() ||
           (registration && registration->cancellation.cancelled());
  };

  chat::AttachmentPreparationJob job;
  job.turn_id = claim.turn_id;
  job.attachment_id = attachment_id;
  job.thread_id = claim.thread_id;
  job.filename = claim.attachment.filename;
  job.mime_type = claim.attachment.mime_type;
  job.declared_size = claim.attachment.declared_size;
  job.kind = claim.attachment.kind;
  job.source = claim.attachment.source;
  job.retry_budget = static_cast<uint64_t>(std::max<std::int64_t>(claim.active_ms, 0));
  job.service_cancel = services.service_stop;
  job.run_cancel = stop;
  if (registration) {
    job.transport = attachment_fetch_view(registration->transport, claim.message, claim.attachment);
    job.connection_cancel = registration->cancellation;
  }
  const std::shared_ptr<std::vector<fs::path>> written = job.created_files;

  // The preparation, measured by a ticker beside it.
  auto meter = std::make_shared<ActiveMeter>(services.clock, services.timings.gap);
  chat::ChannelPreparation prepared = std::unexpected(chat::ChannelPreparationOutcome{0, {}});
  if (job.transport) {
    // The ticker ends with this scope, also when the preparation is dropped at an await.
    struct TickerStop {
      CancelToken token;
      ~TickerStop() { token.cancel(); }
    } ticker;
    spawn(co_await boost::asio::this_coro::executor, tick_until(meter, ticker.token, services.timings.tick),
          "attachment active time");
    prepared = co_await chat::download_and_prepare_attachment(std::move(job), services.preparation);
    ticker.token.cancel();
    meter->measure();
  }

  PreparationOutcome outcome = RequeueOutcome{};
  std::int64_t quantity = 0;
  if (any_stopped()) {
    outcome = RequeueOutcome{};
  } else if (prepared) {
    quantity = stored_bytes(claim.thread_id, *prepared);
    outcome = ReadyOutcome{*prepared};
  } else if (meter->interrupted()) {
    outcome = RequeueOutcome{};
  } else {
    const chat::ChannelPreparationOutcome& failure = prepared.error();
    switch (failure.code) {
      case 1: {
        RetryWait waited = co_await wait_before_retry(stop, services.media_stop, services.timings, services.clock);
        if (waited.on_time) {
          outcome = DeferredOutcome{failure.message};
          quantity = waited.elapsed_ms;
        }
        break;
      }
      case 2:
        outcome = RetryCountedOutcome{failure.message};
        quantity = meter->active_ms();
        break;
      case 3: outcome = FailedOutcome{failure.message}; break;
      case 4: outcome = FailedOutcome{"This attachment exceeds the 10 MiB limit."}; break;
      default: break;
    }
  }
  if (services.remove_media_task) services.remove_media_task(attachment_id);

  // Recorded until it is, unless the media workers stop meanwhile.
  std::optional<bool> applied;
  for (;;) {
    auto storing = [id = attachment_id, launch = services.launch_id, outcome, quantity, now = now_ms(services),
                    live = !any_stopped(), step = services.timings.retry_step](database::Connection& c) {
      return store_prepared_attachment(c, id, launch, outcome, quantity, now, live, step);
    };
    Result<bool> stored = co_await services.db.call(std::move(storing));
    if (stored) {
      applied = *stored;
      break;
    }
    log_line(LogLevel::warn, "[channels] ", "attachment outcome not recorded yet: " + stored.error().what());
    Result<void> waited = co_await with_cancel(sleep_for(services.timings.record_retry), services.media_stop);
    if (!waited || services.media_stop.cancelled()) break;
  }
  if (applied && !*applied) {
    for (const fs::path& path : *written) ::unlink(path.c_str());
  }
  if (services.emit_changed) co_await services.emit_changed(claim.conversation_id);
  if (services.wake_workers) services.wake_workers();
}

Task<void> discover_turn_attachments(ChannelMediaServices services, std::string conversation_id, std::string turn_id) {
  if (services.service_stop.cancelled() || services.media_stop.cancelled()) co_return;
  auto finding = [conversation_id, now = now_ms(services)](database::Connection& c) {
    return next_due_discovery(c, conversation_id, now);
  };
  Result<std::optional<DueDiscovery>> due = co_await services.db.call(std::move(finding));
  if (!due || !*due || (*due)->turn_id != turn_id) co_return;
  const RemoteMessage request = (*due)->request;

  const std::string key = "discovery:" + turn_id;
  CancelToken stop;
  std::stop_callback<std::function<void()>> follow(services.service_stop.stop_token(), [stop] { stop.cancel(); });
  if (services.register_media_task) services.register_media_task(key, stop);

  DiscoveryOutcome outcome = DiscoveryNotYet{};
  std::int64_t spent_ms = 0;
  bool refused = false;
  auto wait_for_next = [&]() -> Task<void> {
    RetryWait waited = co_await wait_before_retry(stop, services.media_stop, services.timings, services.clock);
    spent_ms = waited.on_time ? waited.elapsed_ms : 0;
  };
  std::shared_ptr<AdapterRegistration> registration;
  if (services.registration) registration = co_await services.registration(conversation_id);
  // As for a file: an answer given while the adapter stopped records nothing, and the turn stays due.
  auto any_stopped = [&] {
    return stop.cancelled() || services.service_stop.cancelled() || services.media_stop.cancelled() ||
           (registration && registration->cancellation.cancelled());
  };
  if (registration) {
    InboundCheck check = co_await registration->transport->check_inbound(request);
    if (auto* refusal = std::get_if<InboundRefused>(&check)) {
      outcome = DiscoveryFailed{refusal->reason};
      refused = true;
    } else if (std::holds_alternative<InboundAllowed>(check)) {
      AttachmentDiscovery found = co_await registration->transport->discover_attachments(request, stop);
      using Kind = AttachmentFetchFailure::Kind;
      if (found && *found) {
        RemoteMessage complete = request;
        complete.attachments = std::move(**found);
        outcome = DiscoveryComplete{std::move(complete)};
      } else if (found || found.error().kind == Kind::RetryAfterWait || found.error().kind == Kind::Transient) {
        co_await wait_for_next();
      } else if (found.error().kind == Kind::TooLarge) {
        outcome = DiscoveryFailed{"An attachment exceeds the 10 MiB limit."};
      } else if (found.error().kind == Kind::Permanent) {
        outcome = DiscoveryFailed{found.error().message};
      }
      // Anything else (an unreachable provider, a request the transport gave up on without this step
      // being stopped) is not yet, at once: it spends none of the discovery's time budget, and the next
      // attempt comes after the retry delay rather than straight away.
    }
  }
  if (services.remove_media_task) services.remove_media_task(key);
  if (any_stopped()) co_return;

  auto recording = [turn_id, outcome, now = now_ms(services), spent_ms, refused](database::Connection& c) {
    return record_discovery_outcome(c, turn_id, outcome, now, spent_ms, refused);
  };
  Status recorded = co_await services.db.call(std::move(recording));
  if (!recorded) {
    log_line(LogLevel::warn, "[channels] ", "attachment discovery not recorded: " + recorded.error().what());
    co_return;
  }
  if (services.emit_changed) co_await services.emit_changed(conversation_id);
  if (services.wake_workers) services.wake_workers();
}

ChannelMediaServices channel_media_services(SharedConversationService service, chat::ChannelAttachmentServices preparation) {
  ChannelMediaServices out{.db = service->database};
  out.launch_id = service->launch_id;
  out.service_stop = service->shutdown;
  out.media_stop = service->shutdown;
  std::weak_ptr<ConversationService> weak = service;
  out.registration = [weak](std::string conversation_id) -> Task<std::shared_ptr<AdapterRegistration>> {
    SharedConversationService owner = weak.lock();
    if (!owner) co_return nullptr;
    Result<database::app::ChannelConversationRecord> conversation =
        co_await database::app::get_channel_conversation(owner->database, conversation_id);
    if (!conversation) co_return nullptr;
    co_return find_live_registration(*owner, *conversation);
  };
  out.register_media_task = [weak](const std::string& key, CancelToken stop) {
    if (SharedConversationService owner = weak.lock()) {
      owner->preparation_cancellations.with([&](auto& table) { table[key] = stop; });
    }
  };
  out.remove_media_task = [weak](const std::string& key) {
    if (SharedConversationService owner = weak.lock()) {
      owner->preparation_cancellations.with([&](auto& table) { table.erase(key); });
    }
  };
  out.emit_changed = [weak](std::string conversation_id) -> Task<void> {
    if (SharedConversationService owner = weak.lock()) co_await emit_conversation_changed(owner, std::move(conversation_id));
  };
  out.wake_workers = [weak] {
    if (SharedConversationService owner = weak.lock()) owner->wake.set();
  };
  out.preparation = std::move(preparation);
  out.clock = service->clock;
  out.timings.retry_step = service->timings.attachment_retry_step;
  return out;
}

}  // namespace tavrin::channels
