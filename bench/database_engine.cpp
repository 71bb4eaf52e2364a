// The encrypting engine against plain SQLite on the same workloads, in the same run: bulk insert in
// WAL mode, point reads with a warm and a cold page cache, and a full scan. Prints encrypted/plain
// ratios at the end (goals: warm reads within 1.15x, cold within 1.5x).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "database/engine/engine.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 100000;
constexpr int kBulkRows = 20000;
constexpr const char* kKey = "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\";";

fs::path& bench_folder() {
  static fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "tavrin-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  return folder;
}

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error(sql + ": " + text);
  }
}

// The plain baseline runs on the OS VFS itself; the encrypted side goes through the engine.
sqlite3* open_database(const fs::path& path, bool encrypted) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      encrypted ? nullptr : "unix") != SQLITE_OK) {
    throw std::runtime_error("open " + path.string());
  }
  if (encrypted) exec(db, kKey);
  return db;
}

void insert_rows(sqlite3* db, int count) {
  exec(db, "BEGIN");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO kv(id, v) VALUES (?1, printf('value-%08d-%s', ?1, hex(zeroblob(40))))", -1,
                     &stmt, nullptr);
  for (int i = 1; i <= count; ++i) {
    sqlite3_bind_int(stmt, 1, i);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  exec(db, "COMMIT");
}

// A populated database per side, built once.
const fs::path& populated(bool encrypted) {
  static std::map<bool, fs::path> paths;
  auto found = paths.find(encrypted);
  if (found != paths.end()) return found->second;
  fs::path path = bench_folder() / (encrypted ? "populated-encrypted.db" : "populated-plain.db");
  sqlite3* db = open_database(path, encrypted);
  exec(db, "CREATE TABLE kv(id INTEGER PRIMARY KEY, v TEXT)");
  insert_rows(db, kRows);
  sqlite3_close(db);
  return paths.emplace(encrypted, path).first->second;
}

void BM_BulkInsertWal(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path path = bench_folder() / ("bulk-" + std::to_string(encrypted) + "-" + std::to_string(round++) + ".db");
    sqlite3* db = open_database(path, encrypted);
    exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE kv(id INTEGER PRIMARY KEY, v TEXT)");
    state.ResumeTiming();
    insert_rows(db, kBulkRows);
    state.PauseTiming();
    sqlite3_close(db);
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}

// Point reads by random id. Warm: the whole database sits in SQLite's page cache. Cold: a cache of a
// few pages, so every lookup reads its pages through the VFS (from the OS cache) and decrypts them.
void point_reads(benchmark::State& state, bool warm) {
  const bool encrypted = state.range(0) != 0;
  sqlite3* db = open_database(populated(encrypted), encrypted);
  exec(db, warm ? "PRAGMA cache_size = -131072" : "PRAGMA cache_size = 10");
  if (warm) exec(db, "SELECT sum(length(v)) FROM kv");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE id = ?1", -1, &stmt, nullptr);
  std::mt19937 random(42);
  std::uniform_int_distribution<int> ids(1, kRows);
  for (auto _ : state) {
    sqlite3_bind_int(stmt, 1, ids(random));
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("row missing");
    benchmark::DoNotOptimize(sqlite3_column_bytes(stmt, 0));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
void BM_PointReadWarm(benchmark::State& state) { point_reads(state, true); }
void BM_PointReadCold(benchmark::State& state) { point_reads(state, false); }

void BM_FullScan(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  sqlite3* db = open_database(populated(encrypted), encrypted);
  exec(db, "PRAGMA cache_size = 10");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT sum(length(v)) FROM kv", -1, &stmt, nullptr);
  for (auto _ : state) {
    sqlite3_step(stmt);
    benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_BulkInsertWal)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PointReadWarm)->ArgName("encrypted")->Arg(0)->Arg(1);
BENCHMARK(BM_PointReadCold)->ArgName("encrypted")->Arg(0)->Arg(1);
BENCHMARK(BM_FullScan)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Keeps every run's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\nencrypted / plain, time per operation:\n");
    for (const char* name : {"BM_BulkInsertWal", "BM_PointReadWarm", "BM_PointReadCold", "BM_FullScan"}) {
      auto plain = find(std::string(name) + "/encrypted:0");
      auto encrypted = find(std::string(name) + "/encrypted:1");
      if (plain > 0 && encrypted > 0) std::printf("  %-18s %.2fx\n", name + 3, encrypted / plain);
    }
  }

 private:
  double find(const std::string& prefix) const {
    for (const auto& [name, time] : times_) {
      if (name.rfind(prefix, 0) == 0) return time;
    }
    return 0;
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  if (auto status = tavrin::database::engine::initialize_engine(); !status) {
    std::fprintf(stderr, "%s\n", status.error().what().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
  return 0;
}
