#include "memory/radar/extraction/pass.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "memory/radar/extraction/pending.hpp"
#include "memory/radar/extraction/result_store.hpp"
#include "memory/radar/extraction/retention.hpp"
#include "memory/radar/todos/transaction.hpp"
#include "memory/vault/raw_log.hpp"
#include "models/routing/completion.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

using database::Connection;
using nlohmann::json;

std::int64_t epoch_ms(const tavrin::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
}

struct PassStart {
  bool account_changed = false;
  std::vector<ExpiredSuggestion> expired = {};
  std::uint32_t total = 0;
  std::uint32_t skipped = 0;
  std::vector<ExtractionSource> sources = {};
  LearningProfileCache cache = {};
};

Result<PassStart> begin_extraction_pass(Connection& conn, std::int64_t now_ms, std::array<bool, 2> enabled,
                                        const AccountEpochs& epochs, const std::function<AccountEpochs()>& current) {
  if (current() != epochs) return PassStart{.account_changed = true};
  return todos::in_transaction<PassStart>(conn, [&]() -> Result<todos::Outcome<PassStart>> {
    PassStart out;
    TAVRIN_ASSIGN_OR_RETURN(out.expired, expire_and_prune_todos(conn, now_ms));
    TAVRIN_ASSIGN_OR_RETURN(auto profile, learning_profile_for_pass(out.cache, conn, now_ms));
    TAVRIN_ASSIGN_OR_RETURN(auto candidates, compute_pending_sources(conn, now_ms));
    std::vector<TodoSourceRecord> skips;
    std::vector<SelectedSource> selected;
    std::size_t threads = 0;
    std::size_t events = 0;
    for (const PendingSource& candidate : candidates) {
      const bool thread = candidate.kind == "thread";
      if (!(thread ? enabled[0] : enabled[1])) continue;
      ++out.total;
      if (std::optional<std::string> reason = todo_skip_reason(candidate, *profile)) {
        skips.push_back(TodoSourceRecord{.prompt_version = std::nullopt, .source_kind = candidate.kind,
                                         .source_id = candidate.id, .content_hash = candidate.content_hash,
                                         .model = std::nullopt, .skipped_reason = std::move(reason),
                                         .raw_json = std::nullopt, .error = std::nullopt});
        continue;
      }
      std::size_t& taken = thread ? threads : events;
      if (taken >= kMaxSourcesPerKind) continue;  // left for a later pass
      ++taken;
      selected.push_back({candidate.kind, candidate.id, candidate.content_hash});
    }
    TAVRIN_ASSIGN_OR_RETURN(std::uint64_t skipped, record_todo_sources(conn, skips, *profile, now_ms));
    out.skipped = static_cast<std::uint32_t>(skipped);
    TAVRIN_ASSIGN_OR_RETURN(out.sources, load_todo_sources(conn, selected));
    if (current() != epochs) return todos::Outcome<PassStart>{PassStart{.account_changed = true}, false};
    return todos::Outcome<PassStart>{std::move(out), true};
  });
}

struct Finished {
  bool account_changed = false;
  bool recounted = false;
  std::uint32_t pending = 0;
};

Result<Finished> finish_extraction_pass(Connection& conn, std::int64_t now_ms, const std::optional<std::string>& error,
                                        bool recount, std::array<bool, 2> enabled, const AccountEpochs& epochs,
                                        const std::function<AccountEpochs()>& current) {
  if (current() != epochs) return Finished{.account_changed = true};
  return todos::in_transaction<Finished>(conn, [&]() -> Result<todos::Outcome<Finished>> {
    TAVRIN_RETURN_IF_ERROR(record_extraction_status(conn, now_ms, error));
    Finished out;
    if (recount) {
      TAVRIN_ASSIGN_OR_RETURN(std::uint64_t pending, store_pending_counts(conn, now_ms, enabled[0], enabled[1]));
      out.recounted = true;
      out.pending = static_cast<std::uint32_t>(pending);
    }
    if (current() != epochs) return todos::Outcome<Finished>{Finished{.account_changed = true}, false};
    return todos::Outcome<Finished>{out, true};
  });
}

void log_expired_suggestion(const std::filesystem::path& raw_log_dir, const ExpiredSuggestion& expired,
                            std::int64_t now_ns) {
  json meta = json::object();
  meta["id"] = expired.id;
  meta["status"] = "expired";
  meta["title"] = expired.title;
  LogEvent event{.ts_ns = now_ns, .source = "radar", .kind = "todo", .text = "expire: " + expired.title,
                 .ref = "todo://" + expired.id,
                 .meta_json = meta.dump(-1, ' ', false, json::error_handler_t::replace)};
  if (Status appended = append_log_event(raw_log_dir, event); !appended) {
    print_stderr_line("radar to-do raw-log append " + expired.id + ": " + appended.error().what());
  }
}

// The per-source extractions, at most three at a time, their outcomes in the order they finish. Dropping
// the stream abandons what is still running.
struct SourceStream {
  std::mutex mutex;
  std::deque<SourceOutcome> ready;
  std::vector<ExtractionSource> sources;
  std::size_t next = 0;
  AsyncEvent signal;
  CancelToken cancel;
  TodoModelServices model_services;
  std::string model;

  std::optional<ExtractionSource> take_next() {
    std::lock_guard lock(mutex);
    if (cancel.cancelled() || next >= sources.size()) return std::nullopt;
    return std::move(sources[next++]);
  }
  std::optional<SourceOutcome> pop() {
    std::lock_guard lock(mutex);
    if (ready.empty()) return std::nullopt;
    SourceOutcome out = std::move(ready.front());
    ready.pop_front();
    return out;
  }
};

Task<void> stream_worker(std::shared_ptr<SourceStream> stream) {
  while (std::optional<ExtractionSource> source = stream->take_next()) {
    // Kept for a call that throws: its source still ends in a failed outcome, or the pass would wait out its
    // whole budget for an answer that never comes.
    ExtractionSource kept = *source;
    Result<SourceOutcome> outcome = fail("the source was not taken");
    try {
      outcome = co_await with_cancel(extract_one_source(stream->model_services, std::move(*source), stream->model),
                                     stream->cancel);
    } catch (const std::exception& error) {
      outcome = SourceOutcome{.failed = true, .source = std::move(kept), .model = stream->model,
                              .error = std::string(error.what())};
    }
    if (!outcome || stream->cancel.cancelled()) co_return;
    {
      std::lock_guard lock(stream->mutex);
      stream->ready.push_back(std::move(*outcome));
    }
    stream->signal.set();
  }
}

struct CancelOnExit {
  std::shared_ptr<SourceStream> stream;
  ~CancelOnExit() {
    if (stream) stream->cancel.cancel();
  }
};

std::string sqlite_text(const Error& error) {
  // The memory database call already reads "sqlite call: …".
  return error.what();
}

using SharedProfileCache = std::pair<std::mutex, LearningProfileCache>;

Task<Result<std::shared_ptr<const LearningProfile>>> shared_learning_profile(database::vault::Db db,
                                                                           std::shared_ptr<SharedProfileCache> shared,
                                                                           std::shared_ptr<const tavrin::Clock> clock) {
  // Named before the await: GCC 12 destroys a lambda temporary inside a co_await expression twice.
  auto read = [shared, clock](Connection& conn) {
    std::lock_guard lock(shared->first);
    return learning_profile_for_pass(shared->second, conn, epoch_ms(*clock));
  };
  co_return co_await db.call(std::move(read));
}

// The pass's sources run a few at a time; their outcomes are stored as they come, until all are in or the
// budget is spent (which leaves an error line). The error that ends the pass, if one does.
Task<std::optional<Error>> take_source_outcomes(const ExtractionPassServices& services, const std::string& model,
                                                std::chrono::milliseconds budget, const AccountEpochs& epochs,
                                                const std::function<AccountEpochs()>& current,
                                                std::shared_ptr<const tavrin::Clock> clock, MonotonicTime deadline,
                                                std::vector<ExtractionSource> sources, LearningProfileCache& cache,
                                                ExtractionSummary& summary, std::vector<std::string>& errors) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto stream = std::make_shared<SourceStream>();
  stream->sources = std::move(sources);
  stream->model_services = services.model;
  stream->model = model;
  if (!stream->model_services.learning_profile) {
    // The run's shared profile, looked up on the database's thread under its own lock.
    auto shared = std::make_shared<SharedProfileCache>();
    // Not a coroutine lambda: its captures would live in the function object, which the caller may
    // drop while the lookup waits; the coroutine below keeps its own copies.
    stream->model_services.learning_profile = [db = services.db, shared, clock] {
      return shared_learning_profile(db, shared, clock);
    };
  }
  const std::size_t loaded = stream->sources.size();
  CancelOnExit abandon{stream};
  const Executor executor = co_await boost::asio::this_coro::executor;
  for (std::size_t i = 0; i < std::min(kSourcesInFlight, loaded); ++i) {
    spawn(executor, stream_worker(stream), "radar to-do extraction source");
  }
  std::size_t taken = 0;
  while (taken < loaded) {
    std::optional<SourceOutcome> outcome = stream->pop();
    if (!outcome) {
      const auto remaining =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->monotonic_now());
      bool budget_out = remaining <= std::chrono::milliseconds::zero();
      if (!budget_out) {
        auto wait_budget = [&]() -> Task<void> {
          if (services.wait_budget) co_await services.wait_budget(remaining);
          else co_await sleep_for(remaining);
        };
        auto woke = co_await on_own_strand_when_bare(stream->signal.wait() || wait_budget());
        budget_out = woke.index() == 1;
      }
      // An outcome already there is taken before the budget is looked at.
      outcome = stream->pop();
      if (!outcome) {
        if (!budget_out) continue;
        errors.push_back(budget_message(budget));
        break;
      }
    }
    ++taken;
    ++summary.processed;
    const todos::RadarOperationAnalytics source_analytics =
        todos::radar_operation_analytics("system", services.analytics, clock);
    ExtractionStoreContext context{.epochs = epochs, .current = current, .cache = &cache,
                                   .zone = services.model.zone, .now_ms = epoch_ms(*clock)};
    Result<StoreAnswer> stored = co_await services.db.call(
        [&outcome, &context](Connection& conn) { return store_extraction_outcome(conn, *outcome, context); });
    if (!stored || stored->account_changed) {
      co_return stored ? Error(std::string(kAccountChangedMidPass)) : Error(sqlite_text(stored.error()));
    }
    summary.added += stored->stored.added;
    summary.updated += stored->stored.updated;
    summary.fulfilled_expired += stored->stored.fulfilled_expired;
    if (stored->stored.fulfilled_expired > 0) {
      source_analytics.capture_radar_event_if_current(
          "radar_items_expired", {{"count", stored->stored.fulfilled_expired}, {"reason", "fulfilled"}});
    }
    if (outcome->failed) {
      ++summary.failed;
      errors.push_back(outcome->error.value_or(""));
    }
  }
  co_return std::nullopt;
}

}  // namespace

std::string budget_message(std::chrono::milliseconds budget) {
  const auto seconds = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(budget).count());
  return "radar to-do extraction stopped at its " + std::to_string(seconds) + "-second run budget";
}

Task<Result<ExtractionSummary>> extract_radar_todos(ExtractionPassServices services, std::string model,
                                                    std::chrono::milliseconds budget, AccountEpochs epochs) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::shared_ptr<const tavrin::Clock> clock = services.clock ? services.clock : shared_real_clock();
  const std::function<AccountEpochs()> current =
      services.epochs ? services.epochs : std::function<AccountEpochs()>([] { return AccountEpochs{}; });
  auto enabled_now = [&]() -> Task<std::array<bool, 2>> {
    if (!services.sources_enabled) co_return std::array<bool, 2>{true, true};
    co_return co_await services.sources_enabled();
  };

  const std::array<bool, 2> enabled = co_await enabled_now();
  const todos::RadarOperationAnalytics pass_analytics = todos::radar_operation_analytics("system", services.analytics, clock);
  const MonotonicTime deadline = clock->monotonic_now() + budget;
  const std::int64_t now_ms = epoch_ms(*clock);

  std::optional<Error> pass_error;
  ExtractionSummary summary;
  std::vector<std::string> errors;
  LearningProfileCache cache;

  Result<PassStart> selected = co_await services.db.call(
      [&](Connection& conn) { return begin_extraction_pass(conn, now_ms, enabled, epochs, current); });
  if (!selected) {
    pass_error = Error(sqlite_text(selected.error()));
  } else if (selected->account_changed) {
    pass_error = Error(std::string(kAccountChangedMidPass));
  } else {
    PassStart& selection = *selected;
    cache = std::move(selection.cache);
    if (!selection.expired.empty()) {
      pass_analytics.capture_radar_event_if_current("radar_items_expired",
                                                    {{"count", selection.expired.size()}, {"reason", "age"}});
      const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      clock->system_now().time_since_epoch())
                                      .count();
      for (const ExpiredSuggestion& expired : selection.expired) log_expired_suggestion(services.raw_log_dir, expired, now_ns);
    }
    summary.expired = static_cast<std::uint32_t>(selection.expired.size());
    summary.skipped = selection.skipped;
    summary.processed = selection.skipped;

    if (!selection.sources.empty()) {
      Task<std::optional<Error>> taking = take_source_outcomes(services, model, budget, epochs, current, clock, deadline,
                                                               std::move(selection.sources), cache, summary, errors);
      pass_error = co_await std::move(taking);
    }
    if (!pass_error) {
      summary.pending = summary.processed < selection.total ? selection.total - summary.processed : 0;
      if (!errors.empty()) {
        std::string joined;
        for (const std::string& text : errors) joined += (joined.empty() ? "" : "; ") + text;
        summary.error = std::move(joined);
      }
      if (summary.added > 0 || summary.updated > 0 || summary.expired > 0) {
        todos::emit_todos_changed(services.app, summary.added, summary.updated + summary.expired);
      }
    }
  }

  const std::optional<std::string> recorded = pass_error ? std::optional<std::string>(pass_error->what()) : summary.error;
  const std::array<bool, 2> enabled_at_finish = co_await enabled_now();
  const std::int64_t finish_ms = epoch_ms(*clock);
  Result<Finished> finished = co_await services.db.call([&](Connection& conn) {
    return finish_extraction_pass(conn, finish_ms, recorded, !pass_error, enabled_at_finish, epochs, current);
  });
  if (finished && finished->recounted) summary.pending = finished->pending;
  if (!finished || finished->account_changed) {
    const std::string failure = finished ? std::string(kAccountChangedMidPass) : sqlite_text(finished.error());
    if (current() != epochs) {
      if (!pass_error) pass_error = Error(failure);
    } else {
      print_stderr_line("radar extract metadata: " + failure);
    }
  }
  if (pass_error) co_return std::unexpected(std::move(*pass_error));
  co_return summary;
}

ExtractionPass program_extraction_pass(platform::framework::AppHandle app, database::vault::Db db,
                                       const std::filesystem::path& vault_root,
                                       std::function<Task<std::array<bool, 2>>()> sources_enabled,
                                       ExtractionTimings timings) {
  models::routing::CompletionRoad road = models::routing::completion_road_of(app);
  todos::AnalyticsSink analytics = todos::app_analytics_sink(app);
  std::function<AccountEpochs()> epochs = account_epochs_reader(todos::app_google_generations(app));
  ExtractionPassServices services{.db = std::move(db),
                                  .raw_log_dir = raw_logs_dir(vault_root),
                                  .app = std::move(app),
                                  .analytics = std::move(analytics),
                                  .sources_enabled = std::move(sources_enabled),
                                  .epochs = std::move(epochs),
                                  .clock = {},
                                  .model = TodoModelServices{.complete = in_process_todo_completion(std::move(road)),
                                                             .learning_profile = {},
                                                             .pause = {},
                                                             .timings = timings,
                                                             .zone = LocalZone::current(),
                                                             .clock = {}},
                                  .wait_budget = {}};
  return [services = std::move(services), budget = timings.run_budget](
             std::string model, AccountEpochs epochs) -> Task<Result<ExtractionSummary>> {
    return extract_radar_todos(services, std::move(model), budget, epochs);
  };
}

}  // namespace tavrin::memory::radar::extraction
