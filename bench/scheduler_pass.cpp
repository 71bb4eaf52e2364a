// One scheduler pass over 500 automations beside the bare due-task query it starts with, in one run: a
// pass with nothing due, and a pass with 50 of them due (each reserved, recorded as "running" and handed
// to a run body that costs nothing: the executor of the bodies is never run). Rows carry p50 and p99 in
// microseconds; the closing lines give each pass's time over the bare query's.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_folder.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/app/models.hpp"
#include "database/app/scheduled/automation_store.hpp"
#include "database/connection.hpp"
#include "database/engine/engine.hpp"
#include "ratio_table.hpp"
#include "scheduler/loop.hpp"
#include "scheduler/run_cancellation.hpp"
#include "scheduler/services.hpp"
#include "timed.hpp"

namespace {

using namespace tavrin;

constexpr int kTasks = 500;
constexpr int kDue = 50;
// Every task's next run lies a day after this pass, except the due ones'.
constexpr std::int64_t kNow = 1'800'000'000'000;

struct World {
  std::optional<database::app::AppDatabase> db;
  // Never run: a started run's body costs the pass nothing.
  std::unique_ptr<boost::asio::io_context> bodies = std::make_unique<boost::asio::io_context>();
};

World& world() {
  static World w;
  static const bool made = [] {
    setenv("XDG_DATA_HOME", (bench_folder() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (bench_folder() / "config").c_str(), 1);
    auto db = run_current_thread(database::app::open_app_database_connection(
        bench_folder() / "data" / "Tavrin" / "profiles" / "bench" / "data" / "app.sqlite"));
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().what().c_str());
      std::abort();
    }
    w.db.emplace(std::move(*db));
    return true;
  }();
  (void)made;
  return w;
}

template <class F>
void on_db(F fn) {
  Status done = world().db->connection().call_blocking(fn);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().what().c_str());
    std::abort();
  }
}

// 500 daily tasks, none due; `due` of them then made due at the pass, their runs from earlier passes gone.
void seed(int due) {
  static const bool seeded = [] {
    on_db([](database::Connection& c) -> Status {
      TAVRIN_RETURN_IF_ERROR(c.exec("BEGIN"));
      for (int i = 0; i < kTasks; ++i) {
        TAVRIN_RETURN_IF_ERROR(c.exec(
            "INSERT INTO scheduled_tasks (id, prompt, repeat, at_minutes, timezone, delivery, created_at, updated_at, "
            "next_run_at) VALUES ('task-" + std::to_string(i) + "', 'Look', 'daily', 540, 'Europe/Paris', 'telegram', 1, 1, " +
            std::to_string(kNow + 86'400'000) + ")"));
      }
      return c.exec("COMMIT");
    });
    return true;
  }();
  (void)seeded;
  on_db([due](database::Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(c.exec("DELETE FROM scheduled_task_runs"));
    TAVRIN_RETURN_IF_ERROR(c.exec("UPDATE scheduled_tasks SET next_run_at=" + std::to_string(kNow + 86'400'000)));
    return c.exec("UPDATE scheduled_tasks SET next_run_at=" + std::to_string(kNow - 1'000) +
                  " WHERE CAST(substr(id, 6) AS INTEGER) < " + std::to_string(due));
  });
}

class FixedClock final : public Clock {
 public:
  SystemTime system_now() const override { return SystemTime(std::chrono::milliseconds(kNow)); }
  MonotonicTime monotonic_now() const override { return MonotonicTime{}; }
};

scheduler::SchedulerServices pass_services() {
  scheduler::SchedulerServices services;
  services.database = *world().db;
  services.clock = std::make_shared<FixedClock>();
  services.registry = std::make_shared<scheduler::RunCancellationRegistry>();
  services.executor = world().bodies->get_executor();
  return services;
}

void pass(benchmark::State& state, int due) {
  bench::timed_with_reset(state, [due] { seed(due); }, [&] {
    run_current_thread(scheduler::scheduler_tick(pass_services(), kNow - 30'000, false));
  });
  std::string started;
  on_db([&](database::Connection& c) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(started, c.query_text("SELECT CAST(COUNT(*) AS TEXT) FROM scheduled_task_runs WHERE "
                                                  "status='running'"));
    return Status{};
  });
  if (started != std::to_string(due)) state.SkipWithError(("the pass started " + started + " runs").c_str());
}

void BM_PassOver500TasksNoneDue(benchmark::State& state) { pass(state, 0); }
void BM_PassOver500Tasks50Due(benchmark::State& state) { pass(state, kDue); }

void BM_BareDueTaskQuery(benchmark::State& state) {
  bench::timed_with_reset(state, [] { seed(0); }, [&] {
    auto due = world().db->connection().call_blocking(
        [](database::Connection& c) { return database::app::scheduled::list_due_tasks(c, kNow); });
    benchmark::DoNotOptimize(due);
  });
}

BENCHMARK(BM_PassOver500TasksNoneDue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PassOver500Tasks50Due)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_BareDueTaskQuery)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (auto engine = database::engine::initialize_engine(); !engine) {
    std::fprintf(stderr, "%s\n", engine.error().what().c_str());
    return 1;
  }
  bench::run_with_ratio_table(argc, argv, {{"BM_PassOver500TasksNoneDue", "BM_BareDueTaskQuery"},
                                           {"BM_PassOver500Tasks50Due", "BM_BareDueTaskQuery"}});
  // The bodies never run go before the database their frames hold.
  world().bodies.reset();
  world().db.reset();
  std::error_code ignored;
  std::filesystem::remove_all(bench_folder(), ignored);
  return 0;
}
