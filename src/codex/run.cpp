#include "codex/run.hpp"

#include <stop_token>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/ui_locale.hpp"
#include "codex/app_server/client.hpp"
#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/task_handle.hpp"

namespace tavrin::codex {

HeldChunkSink::HeldChunkSink(turn::RunChunkSink& inner, std::optional<turn::UiChunk> prefix)
    : inner_(inner), prefix_(std::move(prefix)), held_(std::vector<turn::UiChunk>{}) {}

HeldChunkSink::~HeldChunkSink() = default;

void HeldChunkSink::push_chunk(turn::UiChunk chunk) {
  std::vector<turn::UiChunk> release;
  std::optional<turn::UiChunk> prefix;
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      const std::string type = turn::chunk_type(chunk);
      if (type == "start" || type == "start-step" || type == "error") {
        held_->push_back(std::move(chunk));
        return;
      }
      release = std::move(*held_);
      held_.reset();
      prefix = std::move(prefix_);
      prefix_.reset();
    }
  }
  for (auto& held : release) inner_.push_chunk(std::move(held));
  if (prefix) inner_.push_chunk(std::move(*prefix));
  inner_.push_chunk(std::move(chunk));
}

void HeldChunkSink::turn_started(std::string turn_id) { inner_.turn_started(std::move(turn_id)); }

bool HeldChunkSink::holding_ended() const {
  std::lock_guard lock(mutex_);
  return !held_.has_value();
}

void HeldChunkSink::flush() {
  std::vector<turn::UiChunk> release;
  {
    std::lock_guard lock(mutex_);
    if (held_) release = std::move(*held_);
    held_.reset();
    prefix_.reset();
  }
  for (auto& held : release) inner_.push_chunk(std::move(held));
}

void HeldChunkSink::discard() {
  std::lock_guard lock(mutex_);
  held_.reset();
  prefix_.reset();
}

bool RegisteredTurnRun::activate_turn(const std::string& thread_id, const std::string& turn_id,
                                      std::shared_ptr<AppServerClient> client) {
  std::string generation = client ? client->generation() : std::string();
  return bind_run_turn_now(guard_, TurnBinding{thread_id, turn_id, std::move(client), std::move(generation)});
}

Task<Status> RegisteredTurnRun::interrupt() {
  Task<Result<bool>> interrupting = interrupt_guarded_run(guard_);
  Result<bool> interrupted = co_await std::move(interrupting);
  if (!interrupted) co_return std::unexpected(interrupted.error());
  co_return Status{};
}

namespace {

// What the deadline race watches; callbacks from the turn, the timers and the caller's signal all
// wake the one waiter.
struct DeadlineRace {
  std::mutex mutex;
  std::optional<TurnResult> result;  // guarded by mutex
  bool deadline_passed = false;      // guarded by mutex
  bool wind_down_passed = false;     // guarded by mutex
  AsyncEvent wake;
};

Task<void> drive_turn(GuardedTurn turn, std::shared_ptr<ThreadRunGuard> guard, std::shared_ptr<DeadlineRace> race) {
  Task<TurnResult> running = turn(std::move(guard));
  TurnResult result = co_await std::move(running);
  {
    std::lock_guard lock(race->mutex);
    race->result = std::move(result);
  }
  race->wake.set();
}

Task<void> interrupt_for_wind_down(RunRegistry registry, std::string chat_thread_id) {
  Task<Result<bool>> interrupting = interrupt_thread_run(registry, chat_thread_id);
  Result<bool> interrupted = co_await std::move(interrupting);
  if (!interrupted) {
    print_stderr_line(fmt::format("codex: could not interrupt {}: {}", chat_thread_id, interrupted.error().message()));
  }
}

// Aborts the task when the scope ends, also when the race itself is abandoned.
struct AbortAtScopeEnd {
  TaskHandle task;
  ~AbortAtScopeEnd() { task.abort(); }
};

void arm_timer(boost::asio::steady_timer& timer, std::chrono::milliseconds wait, std::shared_ptr<DeadlineRace> race,
               bool DeadlineRace::*flag) {
  timer.expires_after(wait);
  timer.async_wait([race, flag](const boost::system::error_code& error) {
    if (error) return;
    {
      std::lock_guard lock(race->mutex);
      (*race).*flag = true;
    }
    race->wake.set();
  });
}

}  // namespace

Task<TurnResult> run_turn_with_deadline(RunRegistry registry, std::string chat_thread_id, GuardedTurn turn,
                                        std::chrono::seconds deadline, CancelToken cancel, RuntimeStop stop_runtime,
                                        TurnDeadlineTimings timings) {
  Result<ThreadRunGuard> registered = begin_thread_run(registry, chat_thread_id);
  if (!registered) co_return std::unexpected(registered.error());
  auto guard = std::make_shared<ThreadRunGuard>(std::move(*registered));

  const Executor executor = co_await boost::asio::this_coro::executor;
  auto race = std::make_shared<DeadlineRace>();
  std::stop_callback on_cancel(cancel.stop_token(), [race] { race->wake.set(); });
  // Aborted also when the race itself is abandoned, so that the turn never outlives its caller's task.
  const AbortAtScopeEnd pending{
      spawn_with_handle(executor, drive_turn(std::move(turn), guard, race), "guarded turn")};
  boost::asio::steady_timer deadline_timer(executor);
  const std::chrono::milliseconds deadline_wait =
      std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline),
                                          timings.deadline_cap);
  arm_timer(deadline_timer, deadline_wait, race, &DeadlineRace::deadline_passed);
  std::stop_callback on_deadline(timings.deadline_now.stop_token(), [race] {
    {
      std::lock_guard lock(race->mutex);
      race->deadline_passed = true;
    }
    race->wake.set();
  });

  std::string reason;
  for (;;) {
    if (cancel.cancelled()) {
      reason = "the turn was cancelled";
      break;
    }
    {
      std::unique_lock lock(race->mutex);
      if (race->result) {
        TurnResult result = std::move(*race->result);
        lock.unlock();
        deadline_timer.cancel();
        guard->release();
        co_return result;
      }
      if (race->deadline_passed) {
        reason = fmt::format("the turn timed out after {} seconds", deadline.count());
        break;
      }
    }
    (void)co_await race->wake.wait();
  }
  deadline_timer.cancel();

  // Wind down: interrupt the turn and give it a bounded time to end; its result no longer counts.
  boost::asio::steady_timer wind_down_timer(executor);
  arm_timer(wind_down_timer, timings.wind_down, race, &DeadlineRace::wind_down_passed);
  // The interrupt belongs to the wind-down: the turn's end completes it, and an interrupt still waiting for
  // the runtime's answer is dropped with it, so that nothing of the turn outlives its execution.
  const AbortAtScopeEnd interrupting{
      spawn_with_handle(executor, interrupt_for_wind_down(registry, chat_thread_id), "turn wind-down interrupt")};
  bool overran = false;
  for (;;) {
    {
      std::lock_guard lock(race->mutex);
      if (race->result) break;
      if (race->wind_down_passed) {
        overran = !race->result;
        break;
      }
    }
    (void)co_await race->wake.wait();
  }
  wind_down_timer.cancel();
  // One still waiting for its answer is dropped: aborted, it ends at its next wait, which is waited for
  // at most `unwind` (one stuck where no abort reaches is left behind rather than hanging the caller).
  interrupting.task.abort();
  Status interrupt_ended = co_await with_timeout(interrupting.task.join(), timings.unwind);
  (void)interrupt_ended;  // the interrupt's own failure is already logged; the wind-down goes on either way
  // An overrun turn is abandoned where it stands; aborting unwinds it and runs its clean-up, which is
  // waited for so that nothing of the turn runs after the caller went on (at most `unwind`: a turn that
  // does not unwind is left behind rather than hanging the caller).
  pending.task.abort();
  Status unwound = co_await with_timeout(pending.task.join(), timings.unwind);
  (void)unwound;  // the race's failure already tells the caller; it goes on either way

  if (overran) {
    Status stopped;
    if (stop_runtime) {
      Task<Status> stopping = stop_runtime();
      stopped = co_await std::move(stopping);
    }
    if (stopped) {
      reason += "; the unresponsive chat runtime was stopped";
    } else {
      reason += "; native cleanup is unconfirmed: " + stopped.error().message();
    }
  }
  guard->release();
  co_return fail(reason);
}

std::string join_agent_message_texts(const nlohmann::json& parts) {
  std::string joined;
  if (!parts.is_array()) return joined;
  for (const auto& part : parts) {
    if (!part.is_object()) continue;
    // A part whose type is not a string is skipped, not thrown on: the run's reply must still be read.
    auto type = part.find("type");
    if (type == part.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += text->get_ref<const std::string&>();
  }
  return joined;
}

std::optional<std::string> scheduled_turn_failure(const TurnResult& result, const std::optional<std::string>& captured) {
  if (!result) return result.error().message();
  if (captured) return captured;
  if (result->failure) return result->failure;
  if (result->status != turn::TurnStatus::completed) return std::string("The scheduled Codex turn did not complete");
  return std::nullopt;
}

std::string classify_run_failure(std::string_view failure) {
  if (failure.find("personal_sign_in_required") != std::string_view::npos ||
      failure.find("The enrolled signing key was lost. Sign in again for cloud access") != std::string_view::npos) {
    return "personal_sign_in_required";
  }
  const std::string lower = ascii_lower(failure);
  const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("telegram")) return "delivery";
  if (has("gateway unavailable")) return "gateway";
  if (has("timeout") || has("timed out")) return "timeout";
  if (has("network") || has("connect")) return "network";
  if (has("permission")) return "permission";
  return "unknown";
}

namespace {

std::string_view failure_short_text(std::string_view failure_class) {
  if (failure_class == "personal_sign_in_required") return "Sign in to resume automations and cloud access.";
  if (failure_class == "delivery") return "Check the Telegram connection in Settings before trying again.";
  if (failure_class == "gateway") return "Open System Status to check the chat runtime.";
  if (failure_class == "timeout") return "The operation took too long. Please try again.";
  if (failure_class == "network") return "Check your internet connection and try again.";
  if (failure_class == "permission") return "Check this task's permissions before trying again.";
  return "The operation could not be completed. Please try again. If this keeps happening, restart Tavrin.";
}

// The first `count` characters (code points) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

std::string scheduled_failure_notice(std::string_view title, std::string_view failure, std::string_view locale) {
  const std::string short_text =
      first_characters(accounts::translate_template_for_locale(locale, failure_short_text(classify_run_failure(failure)), {}), 300);
  return accounts::translate_template_for_locale(locale, "Scheduled task \"{title}\" failed: {short}",
                                       {{"title", std::string(title)}, {"short", short_text}});
}

std::optional<std::string> cancel_target_thread_id(const std::optional<std::string>& thread_id,
                                                   const std::optional<std::string>& message_id) {
  if (thread_id && !thread_id->empty()) return thread_id;
  constexpr std::string_view kPrefix = "thread-";
  if (!message_id || !message_id->starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = std::string_view(*message_id).substr(kPrefix.size());
  // The last "-e": the message suffix follows it, and thread ids may themselves contain "-e".
  const std::size_t marker = rest.rfind("-e");
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  return std::string(rest.substr(0, marker));
}

}  // namespace tavrin::codex
