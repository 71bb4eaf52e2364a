// The timeline write queue under many producers, each submitting one capture row and waiting for its
// answer, beside the same rows applied in one transaction on the same kind of connection, in one run.
// The "x_one_transaction" ratio is the queue's whole cost over the bare writes: channel, batching into
// transactions of 64, one commit per batch, and waking every producer. Compare it between runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/vec.hpp"
#include "memory/infra/write_queue.hpp"
#include "memory/timeline_schema.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::memory;

constexpr int kProducers = 512;

// A captured frame as the screen capture sends it: its text and two elements.
TimelineWriteOp frame_row(int n) {
  return InsertFrame{.timestamp = "2025-03-14T08:00:00.000000001+00:00",
                     .app_name = "Editor",
                     .window_name = "notes " + std::to_string(n),
                     .full_text = "some text on the screen",
                     .content_hash = std::to_string(n),
                     .ocr_text = "some text on the screen",
                     .ocr_engine = "tesseract",
                     .elements = {{.source = "ax", .role = "button", .text = "OK"},
                                  {.source = "ax", .role = "text", .text = "notes"}}};
}

fs::path bench_folder() {
  static fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "tavrin-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  return folder;
}

// A fresh timeline file in WAL mode with the capture tables.
database::DatabaseHandle open_timeline(const std::string& name) {
  (void)database::register_vec_extension();
  fs::path path = bench_folder() / name;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  auto handle = database::DatabaseHandle::open(path.string());
  if (!handle) throw std::runtime_error(handle.error().what());
  auto schema = [](database::Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(c.exec("PRAGMA journal_mode = WAL"));
    return testing::migrate_timeline_schema(c);
  };
  if (Status made = handle->call_blocking(schema); !made) throw std::runtime_error(made.error().what());
  return std::move(*handle);
}

void BM_ManyProducersThroughTheQueue(benchmark::State& state) {
  Runtime runtime;
  runtime.start(2);
  database::DatabaseHandle timeline = open_timeline("queue.sqlite");
  TimelineWriteQueue queue = start_write_queue(runtime.executor(), timeline);
  for (auto _ : state) {
    std::latch answered(kProducers);
    std::atomic<int> failed{0};
    for (int i = 0; i < kProducers; ++i) {
      auto produce = [](Task<Status> submission, std::latch* answered, std::atomic<int>* failed) -> Task<void> {
        if (!co_await std::move(submission)) failed->fetch_add(1);
        answered->count_down();
      };
      spawn(runtime.executor(), produce(submit_write_ops(queue, frame_row(i)), &answered, &failed));
    }
    answered.wait();
    if (failed.load() > 0) {
      state.SkipWithError("a submission failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kProducers);
  std::latch closed(1);
  auto close = [](TimelineWriteQueue queue, std::latch* closed) -> Task<void> {
    co_await close_write_queue(queue);
    closed->count_down();
  };
  spawn(runtime.executor(), close(std::move(queue), &closed));
  closed.wait();
}

void BM_SameRowsInOneTransaction(benchmark::State& state) {
  database::DatabaseHandle timeline = open_timeline("direct.sqlite");
  for (auto _ : state) {
    auto write_all = [](database::Connection& c) {
      return database::with_deferred_transaction(c, [](database::Connection& conn) -> Status {
        for (int i = 0; i < kProducers; ++i) TAVRIN_RETURN_IF_ERROR(apply_write_ops(conn, frame_row(i)));
        return {};
      });
    };
    if (Status written = timeline.call_blocking(write_all); !written) {
      static std::string why;
      why = written.error().what();
      state.SkipWithError(why.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kProducers);
}

}  // namespace

BENCHMARK(BM_ManyProducersThroughTheQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameRowsInOneTransaction)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tavrin::bench::RatioReporter reporter("BM_ManyProducersThroughTheQueue", "BM_SameRowsInOneTransaction",
                                       [](double ratio) {
                                         std::printf("%d producers, one row each, through the write queue: "
                                                     "%.2f x_one_transaction\n",
                                                     kProducers, ratio);
                                       });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
  return 0;
}
