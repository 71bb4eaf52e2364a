// Recall over an index of 10k and 100k chunks (768 values each, 10 chunks a page), plain and encrypted,
// with SQLite's default page cache and with the cache sized for the vectors: the hybrid retrieval (L 5
// and 10, query vector from a loopback provider) with its vector half from the in-memory index or from
// vec0, and its statements on their own (vec0's nearest-neighbour search, the in-memory index's, the
// full-text retrieval, a stop-word query), beside an in-RAM brute-force scan of the same vectors in the
// same run; plus the raw-log search over a year of daily files. The in-memory index's rows first check
// that it answers as vec0 does (k 10 and 50). Timed rows carry p50 and p99 in microseconds; the closing
// lines give each row's time over the scan of its size ("x_brute_force"), each hybrid row's time
// from memory over its time from vec0 ("x_vec0"), each encrypted row's over its plain twin's ("x_plain"),
// and the p50 and p99 ratios of the hybrid recall timed plain and encrypted in turn within one loop
// ("x_plain_side_by_side", the figure a loaded machine disturbs least).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_folder.hpp"
#include "memory_bench_main.hpp"
#include "percentiles.hpp"
#include "core/http_server.hpp"
#include "core/runtime.hpp"
#include "database/database_thread.hpp"
#include "database/db.hpp"
#include "database/encrypted/encrypted_open.hpp"
#include "database/vault/chunk_vectors.hpp"
#include "database/vault/memory_db.hpp"
#include "database/vault/migrations.hpp"
#include "memory/infra/embedder.hpp"
#include "memory/vault/raw_log.hpp"
#include "memory/vault/retrieval.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

constexpr int kDim = 768;
constexpr int kSmall = 10'000;
constexpr int kLarge = 100'000;

const char* const kWords[] = {"alpha", "budget", "falcon", "meeting", "review", "kiwi", "launch", "design", "travel", "notes"};

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return v;
}

// The same vectors for every index of one size, and the query.
struct Vectors {
  std::vector<float> values;  // chunks * kDim
  std::vector<float> query;
};

const Vectors& vectors(int chunks) {
  static std::map<int, std::unique_ptr<Vectors>> made;
  auto& slot = made[chunks];
  if (!slot) {
    std::mt19937 rng(7);
    slot = std::make_unique<Vectors>();
    slot->values.reserve(static_cast<std::size_t>(chunks) * kDim);
    for (int i = 0; i < chunks; ++i) {
      std::vector<float> v = random_vector(rng);
      slot->values.insert(slot->values.end(), v.begin(), v.end());
    }
    slot->query = random_vector(rng);
  }
  return *slot;
}

Status fill_index(database::Connection& c, int chunks) {
  TAVRIN_RETURN_IF_ERROR(database::run_migrations(c, database::vault::MEMORY_MIGRATIONS));
  const Vectors& v = vectors(chunks);
  return database::with_deferred_transaction(c, [&](database::Connection& t) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(auto page, t.prepare("INSERT INTO pages (id, slug, title) VALUES (?1, ?2, 'P')"));
    for (int p = 0; p < chunks / 10; ++p) {
      page.reset();
      TAVRIN_RETURN_IF_ERROR(page.bind(1, p + 1));
      TAVRIN_RETURN_IF_ERROR(page.bind(2, "p" + std::to_string(p)));
      TAVRIN_RETURN_IF_ERROR(page.run());
    }
    TAVRIN_ASSIGN_OR_RETURN(auto chunk, t.prepare("INSERT INTO content_chunks (id, page_id, chunk_index, body) "
                                                  "VALUES (?1, ?2, ?3, ?4)"));
    TAVRIN_ASSIGN_OR_RETURN(auto vector, t.prepare("INSERT INTO chunk_vecs (chunk_id, embedding) VALUES (?1, ?2)"));
    for (int i = 0; i < chunks; ++i) {
      std::string body = std::string("the ") + kWords[i % 10] + " " + kWords[(i / 10) % 10] + " " +
                         kWords[(i / 100) % 10] + " " + kWords[(i / 1000) % 10];
      chunk.reset();
      TAVRIN_RETURN_IF_ERROR(chunk.bind(1, i + 1));
      TAVRIN_RETURN_IF_ERROR(chunk.bind(2, i / 10 + 1));
      TAVRIN_RETURN_IF_ERROR(chunk.bind(3, i % 10));
      TAVRIN_RETURN_IF_ERROR(chunk.bind(4, body));
      TAVRIN_RETURN_IF_ERROR(chunk.run());
      vector.reset();
      TAVRIN_RETURN_IF_ERROR(vector.bind(1, i + 1));
      const auto* bytes = reinterpret_cast<const std::byte*>(&v.values[static_cast<std::size_t>(i) * kDim]);
      TAVRIN_RETURN_IF_ERROR(vector.bind_blob(2, std::span<const std::byte>(bytes, kDim * sizeof(float))));
      TAVRIN_RETURN_IF_ERROR(vector.run());
    }
    return {};
  });
}

// One index file per size and encryption, made once and kept open for the run.
database::vault::Db& index(int chunks, bool encrypted) {
  static std::map<std::pair<int, bool>, std::unique_ptr<database::vault::Db>> made;
  auto& slot = made[{chunks, encrypted}];
  if (slot) return *slot;
  // Inside the account's data folder, the only place the key files' private storage may be made.
  const fs::path folder = bench_folder() / "data" / "Tavrin" / "profiles" / "bench" / "memory" /
                          (std::to_string(chunks) + (encrypted ? "-encrypted" : "-plain"));
  fs::create_directories(folder);
  const fs::path path = folder / "memory.sqlite";
  database::storage::DeviceFileKey keys;
  Result<database::DatabaseHandle> handle = encrypted
                                                ? run_current_thread(database::encrypted::open_encrypted_connection(path, keys))
                                                : database::DatabaseHandle::open(path.string());
  if (!handle) throw std::runtime_error(handle.error().what());
  if (Status filled = handle->call_blocking([chunks](database::Connection& c) { return fill_index(c, chunks); });
      !filled) {
    throw std::runtime_error(filled.error().what());
  }
  slot = std::make_unique<database::vault::Db>(*handle);
  // As the program's open does: the vectors are in memory before the first recall.
  Status attached = handle->call_blocking(
      [index = slot->vector_index()](database::Connection& c) { return index->attach(c); });
  if (!attached) throw std::runtime_error(attached.error().what());
  return *slot;
}

// The page cache of the run: SQLite's default 2 MiB, or the size the index opens with.
void set_cache(database::vault::Db& db, bool sized) {
  Status set = db.connection().call_blocking([sized](database::Connection& c) -> Status {
    if (sized) return database::vault::size_vector_page_cache(c);
    return c.exec("PRAGMA cache_size = -2000");
  });
  if (!set) throw std::runtime_error(set.error().what());
}

// A loopback provider that answers every text with the query vector of its size.
class QueryVectorProvider {
 public:
  QueryVectorProvider() : server_(Runtime::global().executor()) {
    // The on-device server's health checks, which the retrieval asks before each embedding.
    for (const char* path : {"/health", "/api/version"}) {
      server_.route("GET", path, [](const HttpRequest&) -> Task<HttpResponse> {
        co_return HttpResponse::json(200, nlohmann::json{{"status", "ok"}});
      });
    }
    server_.route("POST", "/v1/embeddings", [this](const HttpRequest&) -> Task<HttpResponse> {
      co_return HttpResponse::json(200, nlohmann::json{{"data", {{{"embedding", *answer_}}}}});
    });
    if (Status started = server_.start(); !started) throw std::runtime_error(started.error().what());
  }
  memory::Embedder embedder(database::vault::Db db, int chunks) {
    answer_ = std::make_shared<std::vector<float>>(vectors(chunks).query);
    return memory::Embedder{.db = db, .model = "bench", .base_url = server_.base_url(), .remote = std::nullopt,
                            .dim = kDim};
  }

 private:
  HttpServer server_;
  std::shared_ptr<std::vector<float>> answer_;
};

QueryVectorProvider& provider() {
  static QueryVectorProvider* made = new QueryVectorProvider();
  return *made;
}

// The same index with its vector search left to vec0 (the connection is watched by the other one).
database::vault::Db vec0_index(int chunks, bool encrypted) {
  return database::vault::Db(index(chunks, encrypted).connection(),
                             std::make_shared<database::vault::ChunkVectorIndex>(
                                 database::vault::ChunkVectorIndexOptions{.memory_budget_bytes = 0}));
}

// Times each pass of the loop and reports its p50 and p99 beside the mean.
class Timed {
 public:
  explicit Timed(benchmark::State& state) : state_(state) {}
  ~Timed() {
    const bench::Percentiles p = bench::percentiles(std::move(micros_));
    state_.counters["p50_us"] = p.p50;
    state_.counters["p99_us"] = p.p99;
  }
  template <class F>
  void run(F pass) {
    for (auto _ : state_) {
      const auto begun = std::chrono::steady_clock::now();
      pass();
      micros_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun).count());
    }
  }

 private:
  benchmark::State& state_;
  std::vector<double> micros_;
};

struct Variant {
  int chunks;
  bool encrypted;
  bool sized;
};
Variant variant_of(const benchmark::State& state) {
  return {state.range(0) == 0 ? kSmall : kLarge, state.range(1) != 0, state.range(2) != 0};
}

void BM_HybridRecall(benchmark::State& state) {
  const Variant v = variant_of(state);
  database::vault::Db db = state.range(4) != 0 ? index(v.chunks, v.encrypted) : vec0_index(v.chunks, v.encrypted);
  set_cache(db, v.sized);
  memory::Embedder embedder = provider().embedder(db, v.chunks);
  const auto limit = static_cast<std::size_t>(state.range(3));
  // Retrieval leaves a failing vector half out silently: make sure it is there.
  if (!run_current_thread(memory::probe_embedder(embedder))) {
    state.SkipWithError("the provider does not answer its health check");
    return;
  }
  auto probe = run_current_thread(memory::embed_with_configured_provider(embedder, "falcon budget"));
  if (!probe || probe->size() != kDim) {
    state.SkipWithError(probe ? "the provider's vector has the wrong width" : probe.error().what().c_str());
    return;
  }
  Timed(state).run([&] {
    auto hits = run_current_thread(memory::vault::retrieve_vault_hits(db, embedder, "falcon budget", limit));
    if (!hits || hits->empty()) state.SkipWithError("recall failed");
    benchmark::DoNotOptimize(hits);
  });
}

// Plain and encrypted side by side: each pass recalls from one index then the other, so that the load of a
// shared machine weighs on both alike; the counters give each one's p50 and p99 and the encrypted ÷ plain
// ratios of both.
void BM_HybridRecallPair(benchmark::State& state) {
  const int chunks = state.range(0) == 0 ? kSmall : kLarge;
  const auto limit = static_cast<std::size_t>(state.range(1));
  database::vault::Db plain = index(chunks, false);
  database::vault::Db encrypted = index(chunks, true);
  set_cache(plain, true);
  set_cache(encrypted, true);
  memory::Embedder plain_embedder = provider().embedder(plain, chunks);
  memory::Embedder encrypted_embedder = provider().embedder(encrypted, chunks);
  std::vector<double> plain_micros, encrypted_micros;
  auto recall = [&](database::vault::Db& db, memory::Embedder& embedder, std::vector<double>& micros) {
    const auto begun = std::chrono::steady_clock::now();
    auto hits = run_current_thread(memory::vault::retrieve_vault_hits(db, embedder, "falcon budget", limit));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun).count());
    if (!hits || hits->empty()) state.SkipWithError("recall failed");
  };
  // Once each outside the timing, so that both caches hold what the query reads.
  recall(plain, plain_embedder, plain_micros);
  recall(encrypted, encrypted_embedder, encrypted_micros);
  plain_micros.clear();
  encrypted_micros.clear();
  for (auto _ : state) {
    recall(plain, plain_embedder, plain_micros);
    recall(encrypted, encrypted_embedder, encrypted_micros);
  }
  const bench::Percentiles p = bench::percentiles(plain_micros);
  const bench::Percentiles e = bench::percentiles(encrypted_micros);
  state.counters["plain_p50_us"] = p.p50;
  state.counters["plain_p99_us"] = p.p99;
  state.counters["encrypted_p50_us"] = e.p50;
  state.counters["encrypted_p99_us"] = e.p99;
  if (p.p50 > 0) state.counters["x_p50"] = e.p50 / p.p50;
  if (p.p99 > 0) state.counters["x_p99"] = e.p99 / p.p99;
}

void BM_VecKnnStatement(benchmark::State& state) {
  const Variant v = variant_of(state);
  database::vault::Db& db = index(v.chunks, v.encrypted);
  set_cache(db, v.sized);
  const std::string query = database::vault::encode_vector_json(vectors(v.chunks).query).value();
  // Once outside the timing, so that a cache that can hold the vectors holds them.
  (void)db.connection().call_blocking(
      [&query](database::Connection& c) { return database::vault::nearest_chunk_vectors(c, query, 10); });
  Timed(state).run([&] {
    auto rows = db.connection().call_blocking(
        [&query](database::Connection& c) { return database::vault::nearest_chunk_vectors(c, query, 10); });
    if (!rows || rows->size() != 10) state.SkipWithError("knn failed");
    benchmark::DoNotOptimize(rows);
  });
}

// The in-memory index's search, after checking that it gives vec0's neighbours and scores.
void BM_VectorIndexKnn(benchmark::State& state) {
  const int chunks = state.range(0) == 0 ? kSmall : kLarge;
  database::vault::Db& db = index(chunks, false);
  set_cache(db, true);
  auto memory_index = db.vector_index();
  std::mt19937 rng(23);
  std::vector<std::vector<float>> queries{vectors(chunks).query, random_vector(rng), random_vector(rng)};
  // Kept past the return: the run reads the message later.
  static std::string failure;
  for (const std::vector<float>& q : queries) {
    for (std::int64_t k : {10, 50}) {
      const std::string text = database::vault::encode_vector_json(q).value();
      // Empty when they agree, else the first difference.
      auto compared = db.connection().call_blocking([&](database::Connection& c) -> Result<std::string> {
        TAVRIN_ASSIGN_OR_RETURN(auto mine, memory_index->nearest(c, q, k));
        TAVRIN_ASSIGN_OR_RETURN(auto theirs, database::vault::nearest_chunk_vectors(c, text, k));
        if (!memory_index->serving()) return std::string("the in-memory index does not serve");
        if (mine.size() != theirs.size()) return std::string("another number of neighbours");
        for (std::size_t i = 0; i < mine.size(); ++i) {
          if (mine[i].first != theirs[i].first || mine[i].second != theirs[i].second) {
            return "rank " + std::to_string(i) + " of " + std::to_string(k) + ": chunk " + std::to_string(mine[i].first) +
                   " score " + std::to_string(mine[i].second) + ", vec0 chunk " + std::to_string(theirs[i].first) +
                   " score " + std::to_string(theirs[i].second);
          }
        }
        return std::string();
      });
      if (!compared || !compared->empty()) {
        failure = compared ? *compared : compared.error().what();
        state.SkipWithError(failure.c_str());
        return;
      }
    }
  }
  Timed(state).run([&] {
    auto rows = db.connection().call_blocking(
        [&](database::Connection& c) { return memory_index->nearest(c, queries[0], 10); });
    if (!rows || rows->size() != 10) state.SkipWithError("knn failed");
    benchmark::DoNotOptimize(rows);
  });
}

// range(3): 0 a rare pair of words, 1 a stop word that every chunk holds.
void BM_FullTextRecall(benchmark::State& state) {
  const Variant v = variant_of(state);
  database::vault::Db& db = index(v.chunks, v.encrypted);
  set_cache(db, v.sized);
  const std::string query = state.range(3) == 0 ? "falcon budget" : "the";
  Timed(state).run([&] {
    auto hits = run_current_thread(memory::vault::retrieve_vault_hits(db, std::nullopt, query, 5));
    if (!hits || hits->empty()) state.SkipWithError("recall failed");
    benchmark::DoNotOptimize(hits);
  });
}

void BM_BruteForceScan(benchmark::State& state) {
  const int chunks = state.range(0) == 0 ? kSmall : kLarge;
  const Vectors& v = vectors(chunks);
  std::vector<std::pair<float, int>> distances(static_cast<std::size_t>(chunks));
  Timed(state).run([&] {
    for (int i = 0; i < chunks; ++i) {
      const float* row = &v.values[static_cast<std::size_t>(i) * kDim];
      float sum = 0;
      for (int d = 0; d < kDim; ++d) {
        const float diff = row[d] - v.query[static_cast<std::size_t>(d)];
        sum += diff * diff;
      }
      distances[static_cast<std::size_t>(i)] = {sum, i};
    }
    std::partial_sort(distances.begin(), distances.begin() + 10, distances.end());
    benchmark::DoNotOptimize(distances.data());
  });
}

// A year of daily raw-log files, 200 events a day, searched for two words.
void BM_RawLogYear(benchmark::State& state) {
  const fs::path vault = bench_folder() / "raw-log-vault";
  static bool written = [&vault] {
    const fs::path folder = memory::raw_logs_dir(vault);
    const std::int64_t start_ns = 1'735'689'600LL * 1'000'000'000;  // 2025-01-01
    for (int day = 0; day < 365; ++day) {
      for (int i = 0; i < 200; ++i) {
        memory::LogEvent event{.ts_ns = start_ns + (day * 86'400LL + i * 60) * 1'000'000'000, .source = "codex:chat",
                               .kind = "user",
                               .text = std::string("we talked about ") + kWords[i % 10] + " and " + kWords[day % 10]};
        if (Status appended = memory::append_log_event(folder, event); !appended) {
          throw std::runtime_error(appended.error().what());
        }
      }
    }
    return true;
  }();
  benchmark::DoNotOptimize(written);
  for (auto _ : state) {
    auto events = memory::vault::recent_log_recall(memory::raw_logs_dir(vault), "falcon budget", 5);
    if (!events || events->empty()) state.SkipWithError("raw-log search failed");
    benchmark::DoNotOptimize(events);
  }
}

void variants(benchmark::internal::Benchmark* b, std::vector<std::int64_t> last) {
  for (std::int64_t size : {0, 1}) {
    for (std::int64_t encrypted : {0, 1}) {
      for (std::int64_t sized : {0, 1}) {
        for (std::int64_t extra : last) b->Args({size, encrypted, sized, extra});
      }
    }
  }
}

BENCHMARK(BM_BruteForceScan)->Arg(0)->Arg(1)->ArgName("large")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VecKnnStatement)
    ->Apply([](auto* b) { variants(b, {0}); })
    ->ArgNames({"large", "encrypted", "sized", ""})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorIndexKnn)->Arg(0)->Arg(1)->ArgName("large")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HybridRecall)
    ->Apply([](auto* b) {
      for (std::int64_t size : {0, 1}) {
        for (std::int64_t encrypted : {0, 1}) {
          for (std::int64_t sized : {0, 1}) {
            for (std::int64_t limit : {5, 10}) {
              for (std::int64_t memory : {0, 1}) b->Args({size, encrypted, sized, limit, memory});
            }
          }
        }
      }
    })
    ->ArgNames({"large", "encrypted", "sized", "L", "memory"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HybridRecallPair)
    ->Args({0, 10})
    ->Args({1, 10})
    ->ArgNames({"large", "L"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);
BENCHMARK(BM_FullTextRecall)
    ->Apply([](auto* b) { variants(b, {0, 1}); })
    ->ArgNames({"large", "encrypted", "sized", "stopword"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLogYear)->Unit(benchmark::kMillisecond);

// The console report, then each row's real time over the brute-force scan of its size.
class ScanRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type == Run::RT_Aggregate) continue;
      times_.emplace_back(run.benchmark_name(), run.GetAdjustedRealTime());
      if (run.counters.count("x_p50") && run.counters.count("x_p99")) {
        pairs_.emplace_back(run.benchmark_name(), std::pair{run.counters.at("x_p50").value, run.counters.at("x_p99").value});
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::map<std::string, double> scans;
    for (const auto& [name, time] : times_) {
      if (name.starts_with("BM_BruteForceScan/")) scans[name.find("large:1") != std::string::npos ? "1" : "0"] = time;
    }
    std::map<std::string, double> by_name(times_.begin(), times_.end());
    for (const auto& [name, time] : times_) {
      if (!name.starts_with("BM_VecKnn") && !name.starts_with("BM_VectorIndex") && !name.starts_with("BM_Hybrid") &&
          !name.starts_with("BM_FullText")) {
        continue;
      }
      const std::string size = name.find("large:1") != std::string::npos ? "1" : "0";
      if (scans.count(size) && scans[size] > 0) std::printf("x_brute_force %s %.2f\n", name.c_str(), time / scans[size]);
    }
    for (const auto& [name, time] : times_) {
      if (!name.starts_with("BM_Hybrid") || !name.ends_with("memory:1")) continue;
      auto vec0 = by_name.find(name.substr(0, name.size() - 1) + "0");
      if (vec0 != by_name.end() && vec0->second > 0) std::printf("x_vec0 %s %.2f\n", name.c_str(), time / vec0->second);
    }
    // Each encrypted row over its plain twin, then the side-by-side pairs' own ratios.
    for (const auto& [name, time] : times_) {
      const std::size_t at = name.find("encrypted:1");
      if (at == std::string::npos) continue;
      auto plain = by_name.find(std::string(name).replace(at, 11, "encrypted:0"));
      if (plain != by_name.end() && plain->second > 0) std::printf("x_plain %s %.2f\n", name.c_str(), time / plain->second);
    }
    for (const auto& [name, ratios] : pairs_) {
      std::printf("x_plain_side_by_side %s p50 %.2f p99 %.2f\n", name.c_str(), ratios.first, ratios.second);
    }
  }

 private:
  std::vector<std::pair<std::string, double>> times_;
  std::vector<std::pair<std::string, std::pair<double, double>>> pairs_;
};

}  // namespace

int main(int argc, char** argv) {
  ScanRatioReporter reporter;
  return tavrin::bench::run_memory_bench(argc, argv, reporter);
}
