// The encrypting engine against plain SQLite on the same workloads, in the same run: bulk insert in
// WAL mode, point reads with a warm and a cold page cache (and with the file out of the OS cache too),
// and a full scan. Beside them, what one page costs: a read from the OS cache on the plain side, and
// the codec's check and decryption on the encrypted side, which is all a cold read adds.
//
// Prints encrypted/plain ratios at the end (goals: warm reads within 1.15x, cold within 1.5x), then
// the floor the page cost puts under the cold ratio. Measure an optimised build (the release preset);
// on a busy machine add --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true, and the
// summary takes the median of the repetitions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_folder.hpp"
#include "database/engine/codec.hpp"
#include "database/engine/engine.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin::database::engine::PageCheck;
using tavrin::database::engine::PageCodec;

constexpr int kRows = 100000;
constexpr int kBulkRows = 20000;
constexpr int kPageSize = 4096;
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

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
  if (encrypted) exec(db, std::string("PRAGMA key = \"x'") + kKeyHex + "'\";");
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

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Pages SQLite had to read through the VFS since the last call.
int cache_misses(sqlite3* db) {
  int current = 0;
  int highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
  return current;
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
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}

enum class Cache { warm, cold, disk };

// Point reads by random id. Warm: the whole database sits in SQLite's page cache. Cold: a cache of ten
// pages, so most lookups read a leaf (and often an interior page) through the VFS, from the OS cache;
// this is where the codec's cost shows in full. Disk: as cold, with the file dropped from the OS cache
// before every lookup, as after a reboot. "pages" counts the page reads per lookup.
void point_reads(benchmark::State& state, Cache cache) {
  const bool encrypted = state.range(0) != 0;
  const fs::path& path = populated(encrypted);
  sqlite3* db = open_database(path, encrypted);
  exec(db, cache == Cache::warm ? "PRAGMA cache_size = -131072" : "PRAGMA cache_size = 10");
  exec(db, "SELECT sum(length(v)) FROM kv");
  const int descriptor = cache == Cache::disk ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE id = ?1", -1, &stmt, nullptr);
  std::mt19937 random(42);
  std::uniform_int_distribution<int> ids(1, kRows);
  cache_misses(db);
  for (auto _ : state) {
    if (descriptor >= 0) {
      state.PauseTiming();
      ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
      state.ResumeTiming();
    }
    sqlite3_bind_int(stmt, 1, ids(random));
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("row missing");
    benchmark::DoNotOptimize(sqlite3_column_bytes(stmt, 0));
    sqlite3_reset(stmt);
  }
  state.counters["pages"] = benchmark::Counter(cache_misses(db), benchmark::Counter::kAvgIterations);
  if (descriptor >= 0) ::close(descriptor);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
void BM_PointReadWarm(benchmark::State& state) { point_reads(state, Cache::warm); }
void BM_PointReadCold(benchmark::State& state) { point_reads(state, Cache::cold); }
void BM_PointReadDisk(benchmark::State& state) { point_reads(state, Cache::disk); }

void BM_FullScan(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  sqlite3* db = open_database(populated(encrypted), encrypted);
  exec(db, "PRAGMA cache_size = 10");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT sum(length(v)) FROM kv", -1, &stmt, nullptr);
  cache_misses(db);
  for (auto _ : state) {
    sqlite3_step(stmt);
    benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
  }
  state.counters["pages"] = benchmark::Counter(cache_misses(db), benchmark::Counter::kAvgIterations);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ---- What one page costs ----

// The plain side of a page miss: one page from the OS cache.
void BM_PageRead(benchmark::State& state) {
  const fs::path& path = populated(false);
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto pages = static_cast<int>(fs::file_size(path) / kPageSize);
  std::vector<std::uint8_t> page(kPageSize);
  std::mt19937 random(42);
  std::uniform_int_distribution<int> numbers(0, pages - 1);
  for (auto _ : state) {
    if (::pread(descriptor, page.data(), kPageSize, static_cast<off_t>(numbers(random)) * kPageSize) != kPageSize) {
      state.SkipWithError("short read");
    }
    benchmark::DoNotOptimize(page.data());
  }
  ::close(descriptor);
}

// The stored pages of the encrypted database, in memory: the page benchmarks below pick random ones,
// so that each pays the same memory traffic as the codec does on a page miss.
const std::vector<std::uint8_t>& stored_pages() {
  static const std::vector<std::uint8_t> bytes = file_bytes(populated(true));
  return bytes;
}

class RandomPage {
 public:
  // Page numbers from 2 on: page 1 has its own layout.
  RandomPage() : numbers_(2, static_cast<int>(stored_pages().size() / kPageSize)) {}
  std::uint32_t number() { return static_cast<std::uint32_t>(numbers_(random_)); }
  static const std::uint8_t* bytes(std::uint32_t pgno) {
    return stored_pages().data() + static_cast<std::size_t>(pgno - 1) * kPageSize;
  }

 private:
  std::mt19937 random_{42};
  std::uniform_int_distribution<int> numbers_;
};

// What the encrypted side adds to each page miss: the codec's HMAC check and decryption of a stored page.
void BM_PageDecode(benchmark::State& state) {
  const std::vector<std::uint8_t>& stored = stored_pages();
  PageCodec codec;
  // The key with the file's salt, so that no file is needed to derive the keys.
  std::string key = std::string("x'") + kKeyHex;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    key += kHex[stored[i] >> 4];
    key += kHex[stored[i] & 15];
  }
  key += "'";
  codec.set_key(key);
  if (codec.ensure_keys(nullptr) != SQLITE_OK) {
    state.SkipWithError("no keys");
    return;
  }
  std::vector<std::uint8_t> plain(kPageSize);
  RandomPage pages;
  for (auto _ : state) {
    const std::uint32_t pgno = pages.number();
    if (codec.decode(pgno, RandomPage::bytes(pgno), plain.data()) != PageCheck::ok) {
      state.SkipWithError("page did not authenticate");
    }
    benchmark::DoNotOptimize(plain.data());
  }
}

// The two primitives of a decode on their own, straight from OpenSSL with contexts set up once: HMAC-SHA512
// over ciphertext, IV and page number, and AES-256-CBC over the ciphertext. Their sum against
// BM_PageDecode is the codec's own overhead.
constexpr int kReserve = 80;
constexpr int kIv = 16;

void BM_PageHmacSha512(benchmark::State& state) {
  const std::uint8_t key[32] = {1};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA512";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(context, key, sizeof key, params);
  std::uint8_t out[64];
  RandomPage pages;
  for (auto _ : state) {
    const std::uint32_t pgno = pages.number();
    std::size_t length = 0;
    EVP_MAC_init(context, nullptr, 0, nullptr);
    EVP_MAC_update(context, RandomPage::bytes(pgno), kPageSize - kReserve + kIv);
    EVP_MAC_update(context, reinterpret_cast<const std::uint8_t*>(&pgno), sizeof pgno);
    EVP_MAC_final(context, out, &length, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
}

void BM_PageAes256Cbc(benchmark::State& state) {
  std::vector<std::uint8_t> plain(kPageSize);
  const std::uint8_t key[32] = {1};
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(context, aes, key, nullptr, nullptr);
  RandomPage pages;
  for (auto _ : state) {
    const std::uint8_t* page = RandomPage::bytes(pages.number());
    int length = 0;
    int final_length = 0;
    EVP_DecryptInit_ex2(context, nullptr, nullptr, page + kPageSize - kReserve, nullptr);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_DecryptUpdate(context, plain.data(), &length, page, kPageSize - kReserve);
    EVP_DecryptFinal_ex(context, plain.data() + length, &final_length);
    benchmark::DoNotOptimize(plain.data());
  }
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(aes);
}

BENCHMARK(BM_BulkInsertWal)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PointReadWarm)->ArgName("encrypted")->Arg(0)->Arg(1);
BENCHMARK(BM_PointReadCold)->ArgName("encrypted")->Arg(0)->Arg(1);
BENCHMARK(BM_PointReadDisk)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullScan)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageRead);
BENCHMARK(BM_PageDecode);
BENCHMARK(BM_PageHmacSha512);
BENCHMARK(BM_PageAes256Cbc);

// Keeps every run's time per iteration (and its page count) so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Figures& figures = runs_[run.benchmark_name()];
      figures.nanoseconds.push_back(run.GetAdjustedRealTime() * nanoseconds_per(run.time_unit));
      if (auto pages = run.counters.find("pages"); pages != run.counters.end()) figures.pages.push_back(pages->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_summary() const {
    std::printf("\nencrypted / plain, time per operation:\n");
    for (const char* name :
         {"BM_BulkInsertWal", "BM_PointReadWarm", "BM_PointReadCold", "BM_PointReadDisk", "BM_FullScan"}) {
      const double plain = time(std::string(name) + "/encrypted:0");
      const double encrypted = time(std::string(name) + "/encrypted:1");
      if (plain > 0 && encrypted > 0) std::printf("  %-18s %.2fx\n", name + 3, encrypted / plain);
    }

    const double read = time("BM_PageRead");
    const double decode = time("BM_PageDecode");
    const double hmac = time("BM_PageHmacSha512");
    const double aes = time("BM_PageAes256Cbc");
    if (read <= 0 || decode <= 0) return;
    std::printf("\nper page: OS-cache read %.2f us; decode %.2f us (HMAC-SHA512 %.2f us + AES-256-CBC %.2f us)\n",
                read / 1000, decode / 1000, hmac / 1000, aes / 1000);
    const double plain_cold = time("BM_PointReadCold/encrypted:0");
    const double pages = page_count("BM_PointReadCold/encrypted:1");
    if (plain_cold > 0 && pages > 0) {
      std::printf("cold lookup: %.2f pages read, plain %.2f us; the decodes alone add %.2f us: floor %.2fx\n", pages,
                  plain_cold / 1000, pages * decode / 1000, (plain_cold + pages * decode) / plain_cold);
    }
  }

 private:
  struct Figures {
    std::vector<double> nanoseconds;
    std::vector<double> pages;
  };

  static double nanoseconds_per(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kNanosecond: return 1;
    }
    return 1;
  }

  static double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }

  const Figures* find(const std::string& prefix) const {
    for (const auto& [name, figures] : runs_) {
      if (name.rfind(prefix, 0) == 0) return &figures;
    }
    return nullptr;
  }
  double time(const std::string& prefix) const {
    const Figures* figures = find(prefix);
    return figures ? median(figures->nanoseconds) : 0;
  }
  double page_count(const std::string& prefix) const {
    const Figures* figures = find(prefix);
    return figures ? median(figures->pages) : 0;
  }

  std::map<std::string, Figures> runs_;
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
  reporter.print_summary();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
  return 0;
}
