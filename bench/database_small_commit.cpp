// One-row transactions on a WAL database, the app database's settings (WAL, synchronous=NORMAL,
// foreign keys, temp_store=MEMORY), encrypted through the engine against plain SQLite on the OS VFS in
// the same run. Each iteration is one INSERT in its own transaction, as the gateway's usage rows are.
//
// Prints the encrypted/plain ratio of the per-commit time (p50 and p99 of the iterations). For
// instruction counts, run it under callgrind with --toggle-collect='*insert_one*' and divide by the
// iterations (--benchmark_filter picks a side). Valgrind's processor has no AVX-512, so there a commit's
// pages are encrypted and authenticated along the path for processors without it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_folder.hpp"
#include "database/engine/engine.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error(std::string(sql) + ": " + text);
  }
}

sqlite3* open_database(const fs::path& path, bool encrypted) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      encrypted ? nullptr : "unix") != SQLITE_OK) {
    throw std::runtime_error("open " + path.string());
  }
  if (encrypted) exec(db, (std::string("PRAGMA key = \"x'") + kKeyHex + "'\";").c_str());
  exec(db, "SELECT count(*) FROM sqlite_master");
  exec(db, "PRAGMA temp_store=MEMORY;");
  exec(db, "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;PRAGMA foreign_keys=ON;PRAGMA busy_timeout=5000;");
  exec(db,
       "CREATE TABLE usage(id INTEGER PRIMARY KEY, created_at INTEGER NOT NULL, model TEXT NOT NULL, "
       "input_tokens INTEGER, output_tokens INTEGER, latency_ms INTEGER);"
       "CREATE INDEX usage_created ON usage(created_at);");
  return db;
}

// Kept out of line so callgrind can count just this.
[[gnu::noinline]] void insert_one(sqlite3* db, sqlite3_stmt* begin, sqlite3_stmt* insert, sqlite3_stmt* commit,
                                  int i) {
  sqlite3_step(begin);
  sqlite3_reset(begin);
  sqlite3_bind_int64(insert, 1, 1700000000000LL + i);
  sqlite3_bind_text(insert, 2, "gpt-test-model", -1, SQLITE_STATIC);
  sqlite3_bind_int(insert, 3, 100 + i % 50);
  sqlite3_bind_int(insert, 4, 200 + i % 70);
  sqlite3_bind_int(insert, 5, 12);
  if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  sqlite3_reset(insert);
  if (sqlite3_step(commit) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  sqlite3_reset(commit);
}

std::vector<double> g_p50;
std::vector<double> g_p99;

void BM_SmallCommit(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  fs::path path = bench_folder() / (encrypted ? "small-encrypted.db" : "small-plain.db");
  sqlite3* db = open_database(path, encrypted);
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO usage(created_at, model, input_tokens, output_tokens, latency_ms) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  std::vector<double> times;
  int i = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    insert_one(db, begin, insert, commit, i++);
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  std::sort(times.begin(), times.end());
  if (times.empty()) return;
  const double p50 = times[times.size() / 2];
  const double p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  g_p50.resize(2);
  g_p99.resize(2);
  g_p50[encrypted] = p50;
  g_p99[encrypted] = p99;
}

BENCHMARK(BM_SmallCommit)->ArgName("encrypted")->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (auto status = tavrin::database::engine::initialize_engine(); !status) {
    std::fprintf(stderr, "engine: %s\n", status.error().what().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_p50.size() == 2 && g_p50[0] > 0) {
    std::printf("encrypted/plain per commit: p50 %.2fx, p99 %.2fx\n", g_p50[1] / g_p50[0], g_p99[1] / g_p99[0]);
  }
  std::error_code ignored;
  fs::remove_all(bench_folder(), ignored);
  return 0;
}
