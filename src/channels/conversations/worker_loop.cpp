#include "channels/conversations/worker_loop.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "channels/conversations/delivery_pump.hpp"
#include "channels/conversations/events.hpp"
#include "channels/conversations/execution.hpp"
#include "channels/conversations/registration.hpp"
#include "channels/conversations/service.hpp"
#include "channels/conversations/transport.hpp"
#include "channels/store/attachments.hpp"
#include "channels/store/media_turns.hpp"
#include "core/log.hpp"
#include "core/task_handle.hpp"
#include "database/app/db.hpp"

namespace tavrin::channels {
namespace {

using database::Connection;
using database::app::ChannelTurnRecord;

enum class WorkerKind { delivery, execution };

struct TaskEnd {
  std::uint64_t id = 0;
  bool abnormal = false;
  std::string what;
};

// Where the loop's sources meet: task ends and wake notifications are queued here by other tasks, and one
// event tells the loop to look. The loop reads the queues, not the event, so a set lost to its wait's
// time-out loses nothing.
struct LoopInbox {
  std::mutex mutex;
  std::deque<TaskEnd> media_ends;   // guarded by mutex
  std::deque<TaskEnd> worker_ends;  // guarded by mutex
  bool woken = false;               // guarded by mutex
  AsyncEvent signal;

  void push(bool media, TaskEnd end) {
    {
      std::lock_guard lock(mutex);
      (media ? media_ends : worker_ends).push_back(std::move(end));
    }
    signal.set();
  }
  void wake() {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    signal.set();
  }
  std::optional<TaskEnd> pop(bool media) {
    std::lock_guard lock(mutex);
    auto& queue = media ? media_ends : worker_ends;
    if (queue.empty()) return std::nullopt;
    TaskEnd end = std::move(queue.front());
    queue.pop_front();
    return end;
  }
  bool take_wake() {
    std::lock_guard lock(mutex);
    return std::exchange(woken, false);
  }
  bool has_end(bool media) {
    std::lock_guard lock(mutex);
    return !(media ? media_ends : worker_ends).empty();
  }
  bool wake_pending() {
    std::lock_guard lock(mutex);
    return woken;
  }
};

enum class Source { shutdown, media_end, worker_end, tick, wake };

// Reports how the task ended; an abort (operation_aborted) is an abnormal end like a crash.
Task<void> tracked(Task<void> body, std::shared_ptr<LoopInbox> inbox, bool media, std::uint64_t id) {
  TaskEnd end{.id = id, .abnormal = false, .what = {}};
  try {
    co_await std::move(body);
  } catch (const std::exception& failure) {
    end.abnormal = true;
    end.what = failure.what();
  } catch (...) {
    end.abnormal = true;
    end.what = "unknown failure";
  }
  inbox->push(media, std::move(end));
}

Task<void> forward_wakes(std::shared_ptr<ConversationService> service, std::shared_ptr<LoopInbox> inbox) {
  while (true) {
    Status woke = co_await service->wake.wait();
    if (!woke) co_return;
    inbox->wake();
  }
}

Task<void> run_delivery_worker(std::shared_ptr<ConversationService> service,
                               std::shared_ptr<AdapterRegistration> registration, ChannelConversationRecord conversation,
                               ConversationWorkerServices::Deliver deliver) {
  Status run = deliver ? co_await deliver(service, std::move(conversation), std::move(registration))
                       : co_await pump_conversation_deliveries(service, std::move(conversation), std::move(registration));
  if (!run) log_warn("channels", "delivery worker: {}", run.error().what());
}

// The permit goes back with the frame, also when the task is aborted.
Task<void> run_execution_worker(std::shared_ptr<ConversationService> service, AsyncSemaphore::Permit permit,
                                ChannelConversationRecord conversation, ConversationWorkerServices::RunTurn run_turn) {
  Status run = co_await run_turn(service, std::move(conversation));
  if (!run) log_warn("channels", "execution worker: {}", run.error().what());
  permit.reset();
}

class WorkerLoop {
 public:
  WorkerLoop(std::shared_ptr<ConversationService> service, ConversationWorkerServices workers, Executor executor)
      : service_(std::move(service)), workers_(std::move(workers)), executor_(std::move(executor)),
        inbox_(std::make_shared<LoopInbox>()) {}

  // The wake forwarding runs beside the scans as one operation: however the scans end (shutdown, or
  // the loop's own task aborted in the middle of one), the forwarding is cancelled and has ended before
  // this returns, so nothing of the loop outlives it.
  Task<void> run() {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await on_own_strand_when_bare(scan_until_shutdown() || forward_wakes(service_, inbox_));
  }

  Task<void> scan_until_shutdown() {
    auto& service = *service_;
    std::stop_callback on_shutdown(service.shutdown.stop_token(), [inbox = inbox_] { inbox->signal.set(); });
    const auto period = std::max<std::chrono::steady_clock::duration>(service.timings.scan_interval,
                                                                      std::chrono::milliseconds(1));
    auto next_tick = service.clock->monotonic_now();
    while (true) {
      // Of the sources ready together one is taken at random, so none is always served last.
      const auto now = service.clock->monotonic_now();
      std::array<Source, 5> ready{};
      std::size_t count = 0;
      if (service.shutdown.cancelled()) ready[count++] = Source::shutdown;
      if (inbox_->has_end(true)) ready[count++] = Source::media_end;
      if (inbox_->has_end(false)) ready[count++] = Source::worker_end;
      if (now >= next_tick) ready[count++] = Source::tick;
      if (inbox_->wake_pending()) ready[count++] = Source::wake;
      if (count == 0) {
        Status waited = co_await with_timeout(inbox_->signal.wait(), next_tick - now);
        (void)waited;
        continue;
      }
      const Source chosen = ready[std::uniform_int_distribution<std::size_t>(0, count - 1)(random_)];
      switch (chosen) {
        case Source::shutdown:
          co_await shut_down();
          co_return;
        case Source::media_end:
          if (auto end = inbox_->pop(true)) co_await media_task_ended(*end);
          break;
        case Source::worker_end:
          if (auto end = inbox_->pop(false)) co_await worker_ended(*end);
          break;
        case Source::tick:
          next_tick += period;  // missed ticks are caught up one after another
          co_await scan();
          break;
        case Source::wake:
          (void)inbox_->take_wake();
          co_await scan();
          break;
      }
    }
  }

  // One scan, then every task it started is awaited and its end handled.
  Task<void> scan_and_settle() {
    co_await scan();
    for (auto* tasks : {&worker_tasks_, &media_tasks_}) {
      while (!tasks->empty()) {
        TaskHandle handle = tasks->begin()->second;
        co_await handle.join();
        while (auto end = inbox_->pop(true)) co_await media_task_ended(*end);
        while (auto end = inbox_->pop(false)) co_await worker_ended(*end);
      }
    }
  }

 private:
  using TurnList = std::vector<ChannelTurnRecord>;

  std::int64_t now_ms() const { return service_->now_millis(); }

  Task<void> publish(const std::string& conversation_id) { co_await emit_conversation_changed(service_, conversation_id); }

  std::uint64_t start(bool media, Task<void> body, std::string name) {
    const std::uint64_t id = ++last_task_id_;
    TaskHandle handle = spawn_with_handle(executor_, tracked(std::move(body), inbox_, media, id), std::move(name));
    (media ? media_tasks_ : worker_tasks_).emplace(id, std::move(handle));
    return id;
  }

  std::uint64_t media_count(const std::string& conversation_id) const {
    auto found = media_task_counts_.find(conversation_id);
    return found == media_task_counts_.end() ? 0 : found->second;
  }
  bool media_slot_free(const std::string& conversation_id) const {
    return media_tasks_.size() < kMediaTasksPerService && media_count(conversation_id) < kMediaTasksPerConversation;
  }

  Task<void> scan() {
    auto& db = service_->database;
    const std::int64_t swept_at = now_ms();
    auto swept_work = [swept_at](Connection& c) { return sweep_media_turns(c, swept_at); };
    if (auto swept = co_await db.call(std::move(swept_work))) {
      for (const auto& id : *swept) co_await publish(id);
    }
    auto listed = co_await database::app::list_channel_conversations(db, std::nullopt);
    if (!listed) co_return;
    auto conversations = std::move(*listed);
    if (!conversations.empty()) {
      std::rotate(conversations.begin(), conversations.begin() + (scan_counter_ % conversations.size()),
                  conversations.end());
      ++scan_counter_;
    }
    auto unfinished = co_await database::app::list_unfinished_channel_turns(db);
    if (!unfinished) co_return;
    for (const auto& conversation : conversations) co_await conversation_steps(conversation, *unfinished);
  }

  Task<void> conversation_steps(const ChannelConversationRecord& conversation, const TurnList& unfinished) {
    auto& service = *service_;
    auto& db = service.database;
    const std::string id = conversation.id;

    auto state_work = [id](Connection& c) { return queued_turn_media_state(c, id); };
    auto state = co_await db.call(std::move(state_work));
    if (!state) co_return;
    const std::optional<std::string> storage_problem = service.attachment_storage_problem.copy();

    if (*state == TurnMediaState::MediaFailed) {
      auto format = channel_message_format(conversation.platform);
      if (!format) co_return;
      const std::int64_t now = now_ms();
      auto closed_work = [id, format = *format, now](Connection& c) {
        return close_media_failed_turn(c, id, format.limit, format.unit, now);
      };
      auto closed = co_await db.call(std::move(closed_work));
      if (closed && *closed) {
        co_await publish(id);
        service.wake.set();
      }
      co_return;
    }
    if (*state == TurnMediaState::Waiting && storage_problem) {
      auto queued = std::ranges::find_if(unfinished, [&](const ChannelTurnRecord& turn) {
        return turn.conversation_id == id && turn.status == "queued";
      });
      if (queued == unfinished.end()) co_return;
      auto failed_work = [turn = queued->id, text = *storage_problem](Connection& c) {
        return fail_turn_media(c, turn, text);
      };
      auto failed = co_await db.call(std::move(failed_work));
      (void)failed;
      service.wake.set();
      co_return;
    }
    const auto now = service.clock->monotonic_now();
    const bool held = service.authorization_holds.with([&](const auto& holds) {
      auto found = holds.find(id);
      return found != holds.end() && found->second > now;
    });
    if (held) co_return;

    std::shared_ptr<AdapterRegistration> registration = find_live_registration(service, conversation);
    if (registration && !storage_problem) co_await start_media_work(id, registration);


    const bool caught_up = service.change_counters.with([&](const auto& counters) {
      auto found = counters.find(id);
      return found != counters.end() && found->second.caught_up;
    });
    if (registration && !caught_up && !delivering_.contains(id)) {
      delivering_.insert(id);
      const std::uint64_t task =
          start(false, run_delivery_worker(service_, registration, conversation, workers_.deliver), "channel delivery");
      worker_jobs_[task] = {id, WorkerKind::delivery};
    }

    const bool backed_off = service.execution_backoff.with([&](const auto& backoff) {
      auto found = backoff.find(id);
      return found != backoff.end() && found->second.next_attempt > service.clock->monotonic_now();
    });
    if (executing_.contains(id) || !workers_.run_queued_channel_turn) co_return;
    // A turn left running is settled with or without an adapter and whatever the back-off, which only
    // spaces out attempts to start the runtime for a queued turn.
    const bool runnable = *state == TurnMediaState::Runnable && registration && !backed_off;
    const bool running = *state == TurnMediaState::Running;
    if (!runnable && !running) co_return;
    const bool has_turn = std::ranges::any_of(unfinished, [&](const ChannelTurnRecord& turn) {
      return turn.conversation_id == id && (registration || turn.status == "running");
    });
    if (!has_turn) co_return;
    std::optional<AsyncSemaphore::Permit> permit = service.execution_permits->try_acquire();
    if (!permit) co_return;
    executing_.insert(id);
    const std::uint64_t task = start(
        false, run_execution_worker(service_, std::move(*permit), conversation, workers_.run_queued_channel_turn),
        "channel execution");
    worker_jobs_[task] = {id, WorkerKind::execution};
  }

  Task<void> start_media_work(const std::string& id, const std::shared_ptr<AdapterRegistration>& registration) {
    auto& db = service_->database;
    if (workers_.discover_turn_attachments && media_slot_free(id)) {
      const std::int64_t now = now_ms();
      auto job_work = [id, now](Connection& c) { return next_due_discovery(c, id, now); };
      auto job = co_await db.call(std::move(job_work));
      if (job && *job) {
        std::string key = "discovery:" + (*job)->turn_id;
        if (!media_in_flight_.contains(key)) {
          media_in_flight_.insert(key);
          ++media_task_counts_[id];
          const std::uint64_t task =
              start(true, workers_.discover_turn_attachments(service_, registration, id, std::move(**job)),
                    "channel attachment discovery");
          media_jobs_[task] = {id, std::move(key)};
        }
      }
    }
    if (!workers_.prepare_channel_attachment) co_return;
    const std::int64_t now = now_ms();
    auto due_work = [id, now](Connection& c) { return due_attachment_ids(c, id, now); };
    auto due = co_await db.call(std::move(due_work));
    if (!due) co_return;
    for (const auto& attachment : *due) {
      if (!media_slot_free(id)) break;
      if (media_in_flight_.contains(attachment)) continue;
      media_in_flight_.insert(attachment);
      ++media_task_counts_[id];
      const std::uint64_t task = start(true, workers_.prepare_channel_attachment(service_, registration, id, attachment),
                                       "channel attachment preparation");
      media_jobs_[task] = {id, attachment};
    }
  }

  Task<void> media_task_ended(const TaskEnd& end) {
    media_tasks_.erase(end.id);
    auto job = media_jobs_.find(end.id);
    if (job == media_jobs_.end()) co_return;
    auto [conversation_id, key] = std::move(job->second);
    media_jobs_.erase(job);
    media_in_flight_.erase(key);
    if (auto count = media_task_counts_.find(conversation_id); count != media_task_counts_.end() && count->second > 0) {
      --count->second;
    }
    if (end.abnormal && !key.starts_with("discovery:")) {
      const std::int64_t now = now_ms();
      auto stored_work = [key, launch = service_->launch_id, now](Connection& c) {
        return store_prepared_attachment(c, key, launch, FailedOutcome{std::string(kPreparationStoppedText)}, 0, now,
                                         true);
      };
      auto stored = co_await service_->database.call(std::move(stored_work));
      (void)stored;
    }
    co_await publish(conversation_id);
    service_->wake.set();
  }

  Task<void> worker_ended(const TaskEnd& end) {
    worker_tasks_.erase(end.id);
    if (end.abnormal) log_warn("channels", "worker stopped unexpectedly: {}", end.what);
    auto job = worker_jobs_.find(end.id);
    if (job == worker_jobs_.end()) co_return;
    auto [conversation_id, kind] = std::move(job->second);
    worker_jobs_.erase(job);
    if (kind == WorkerKind::delivery) {
      delivering_.erase(conversation_id);
      co_return;
    }
    executing_.erase(conversation_id);
    auto unfinished = co_await database::app::list_unfinished_channel_turns(service_->database);
    if (!unfinished) co_return;
    service_->turn_cancellations.with([&](auto& cancellations) {
      for (const auto& turn : *unfinished) {
        if (turn.conversation_id == conversation_id) cancellations.erase(turn.id);
      }
    });
  }

  Task<void> shut_down() {
    for (auto* table : {&service_->turn_cancellations, &service_->preparation_cancellations}) {
      table->with([](const auto& tokens) {
        for (const auto& [key, token] : tokens) token.cancel();
      });
    }
    for (auto* tasks : {&worker_tasks_, &media_tasks_}) {
      for (auto& [id, handle] : *tasks) handle.abort();
      for (auto& [id, handle] : *tasks) co_await handle.join();
      tasks->clear();
    }
  }

  std::shared_ptr<ConversationService> service_;
  ConversationWorkerServices workers_;
  Executor executor_;
  std::shared_ptr<LoopInbox> inbox_;

  // Only the loop's own task touches these.
  std::minstd_rand random_{std::random_device{}()};
  std::uint64_t last_task_id_ = 0;
  std::uint64_t scan_counter_ = 0;
  std::map<std::uint64_t, TaskHandle> media_tasks_;
  std::map<std::uint64_t, TaskHandle> worker_tasks_;
  std::map<std::uint64_t, std::pair<std::string, std::string>> media_jobs_;
  std::set<std::string> media_in_flight_;
  std::map<std::string, std::uint64_t> media_task_counts_;
  std::map<std::uint64_t, std::pair<std::string, WorkerKind>> worker_jobs_;
  std::set<std::string> delivering_;
  std::set<std::string> executing_;
};

}  // namespace

Task<void> run_one_worker_scan(std::shared_ptr<ConversationService> service, ConversationWorkerServices workers) {
  WorkerLoop loop(std::move(service), std::move(workers), co_await boost::asio::this_coro::executor);
  co_await loop.scan_and_settle();
}

Task<void> supervise_conversation_workers(std::shared_ptr<ConversationService> service,
                                          ConversationWorkerServices workers) {
  WorkerLoop loop(std::move(service), std::move(workers), co_await boost::asio::this_coro::executor);
  co_await loop.run();
}

Task<std::optional<std::string>> check_conversation_authorization(std::shared_ptr<ConversationService> service,
                                                                  ChannelConversationRecord conversation,
                                                                  std::shared_ptr<AdapterRegistration> registration) {
  std::optional<std::string> refusal =
      co_await registration->transport->check_chat_authorization(conversation.external_id);
  const auto until = service->clock->monotonic_now() + service->timings.authorization_hold;
  service->authorization_holds.with([&](auto& holds) {
    if (refusal) {
      holds[conversation.id] = until;
    } else {
      holds.erase(conversation.id);
    }
  });
  const bool changed = service->authorization_refusals.with([&](auto& refusals) {
    auto found = refusals.find(conversation.id);
    if (!refusal) return found != refusals.end() && (refusals.erase(found), true);
    const bool differs = found == refusals.end() || found->second != *refusal;
    refusals[conversation.id] = *refusal;
    return differs;
  });
  if (changed) co_await emit_conversation_changed(service, conversation.id);
  co_return refusal;
}

}  // namespace tavrin::channels
