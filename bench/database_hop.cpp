// The bare hop to a database's connection thread and back, as the gateway's usage row takes it: a coroutine on
// a runtime thread awaits call() with a closure that carries one small row and answers a one-element vector,
// and does no SQL, so what is measured is the hop alone (queue, wake-up, the completion's post back). Beside
// it in the same run, the same closure sent with call_blocking() from a plain thread: a hop without the
// runtime's post. Each of three rounds prints, per hop, p50 and p99 of the wall time and the process's CPU
// time, then the ratios of the awaited hop to the blocking one.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_folder.hpp"
#include "core/runtime.hpp"
#include "database/database_thread.hpp"
#include "percentiles.hpp"

namespace {

using tavrin::Result;
using tavrin::Status;
using tavrin::bench::Percentiles;
using tavrin::bench::percentiles;
using tavrin::database::Connection;
using tavrin::database::DatabaseHandle;

constexpr int kHops = 20000;

double process_cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

struct Row {
  std::string backend = "bench";
  std::string model = "up-model";
  std::string source = "chat";
};

// A closure shaped as the usage row's: a vector of rows in, a vector of answers out.
auto row_closure() {
  return [rows = std::vector<Row>(1)](Connection&) -> Result<std::vector<Status>> {
    return std::vector<Status>(rows.size());
  };
}

struct Side {
  std::vector<double> micros;
  double cpu_us_per_hop = 0;
};

tavrin::Task<Side> awaited_hops(DatabaseHandle db) {
  Side side;
  side.micros.reserve(kHops);
  const double cpu_start = process_cpu_us();
  for (int i = 0; i < kHops; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto closure = row_closure();
    auto answer = co_await db.call(std::move(closure));
    if (!answer) throw std::runtime_error(answer.error().what());
    side.micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  side.cpu_us_per_hop = (process_cpu_us() - cpu_start) / kHops;
  co_return side;
}

Side blocking_hops(DatabaseHandle db) {
  Side side;
  side.micros.reserve(kHops);
  const double cpu_start = process_cpu_us();
  for (int i = 0; i < kHops; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = db.call_blocking(row_closure());
    if (!answer) throw std::runtime_error(answer.error().what());
    side.micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  side.cpu_us_per_hop = (process_cpu_us() - cpu_start) / kHops;
  return side;
}

}  // namespace

int main() {
  auto opened = DatabaseHandle::open((bench_folder() / "hop.db").string());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().what().c_str());
    return 1;
  }
  DatabaseHandle db = std::move(*opened);
  tavrin::Runtime runtime;
  runtime.start(1);
  std::printf("%-6s %10s %10s %10s %10s %10s %10s %8s %8s %8s\n", "round", "await p50", "await p99", "await cpu",
              "block p50", "block p99", "block cpu", "p50 x", "p99 x", "cpu x");
  for (int round = 1; round <= 3; ++round) {
    // A plain thread, as a caller outside the runtime is.
    Side blocking = std::async(std::launch::async, [&db] { return blocking_hops(db); }).get();
    Side awaited = boost::asio::co_spawn(runtime.executor(), awaited_hops(db), boost::asio::use_future).get();
    const Percentiles a = percentiles(awaited.micros);
    const Percentiles b = percentiles(blocking.micros);
    std::printf("%-6d %10.1f %10.1f %10.2f %10.1f %10.1f %10.2f %8.2f %8.2f %8.2f\n", round, a.p50, a.p99,
                awaited.cpu_us_per_hop, b.p50, b.p99, blocking.cpu_us_per_hop, a.p50 / b.p50, a.p99 / b.p99,
                awaited.cpu_us_per_hop / blocking.cpu_us_per_hop);
  }
  runtime.stop();
  Status closed = db.close();
  std::error_code ignored;
  std::filesystem::remove_all(bench_folder(), ignored);
  return closed ? 0 : 1;
}
