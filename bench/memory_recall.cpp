// Recall over a plain index of 10k chunks (768 values each, 10 chunks a page): the nearest-neighbour
// statement and the full-text retrieval (ranked, boosted), beside an in-RAM brute-force scan of the same
// vectors in the same run. The "x_brute_force" ratio is the vec0 KNN's cost over the scan.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "database/database_thread.hpp"
#include "database/db.hpp"
#include "database/vault/chunk_vectors.hpp"
#include "database/vault/memory_db.hpp"
#include "database/vault/migrations.hpp"
#include "database/vec.hpp"
#include "memory/vault/retrieval.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

constexpr int kChunks = 10'000;
constexpr int kDim = 768;
constexpr int kNeighbours = 20;  // L = 5

const char* const kWords[] = {"alpha", "budget", "falcon", "meeting", "review", "kiwi", "launch", "design", "travel", "notes"};

fs::path& bench_folder() {
  static fs::path folder;
  return folder;
}

struct Fixture {
  database::vault::Db db;
  std::vector<float> vectors;  // kChunks * kDim
  std::vector<float> query;
};

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return v;
}

Fixture& fixture() {
  static Fixture* made = [] {
    if (auto vec = database::register_vec_extension(); !vec) throw std::runtime_error(vec.error().what());
    std::string pattern = (fs::temp_directory_path() / "tavrin-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    bench_folder() = pattern;
    auto handle = database::DatabaseHandle::open((fs::path(pattern) / "memory.sqlite").string());
    if (!handle) throw std::runtime_error(handle.error().what());
    std::mt19937 rng(7);
    auto* f = new Fixture{database::vault::Db(*handle), {}, {}};
    f->vectors.reserve(static_cast<std::size_t>(kChunks) * kDim);
    std::vector<std::string> encoded;
    for (int i = 0; i < kChunks; ++i) {
      std::vector<float> v = random_vector(rng);
      f->vectors.insert(f->vectors.end(), v.begin(), v.end());
      encoded.push_back(database::vault::encode_vector_json(v).value());
    }
    f->query = random_vector(rng);
    auto fill = [&encoded](database::Connection& c) -> Status {
      TAVRIN_RETURN_IF_ERROR(database::run_migrations(c, database::vault::MEMORY_MIGRATIONS));
      return database::with_deferred_transaction(c, [&encoded](database::Connection& t) -> Status {
        for (int page = 0; page < kChunks / 10; ++page) {
          TAVRIN_RETURN_IF_ERROR(t.exec("INSERT INTO pages (id, slug, title) VALUES (" + std::to_string(page + 1) +
                                        ", 'p" + std::to_string(page) + "', 'P')"));
        }
        TAVRIN_ASSIGN_OR_RETURN(auto chunk, t.prepare("INSERT INTO content_chunks (id, page_id, chunk_index, body) "
                                                      "VALUES (?1, ?2, ?3, ?4)"));
        TAVRIN_ASSIGN_OR_RETURN(auto vector, t.prepare("INSERT INTO chunk_vecs (chunk_id, embedding) VALUES (?1, ?2)"));
        for (int i = 0; i < kChunks; ++i) {
          std::string body = std::string(kWords[i % 10]) + " " + kWords[(i / 10) % 10] + " " + kWords[(i / 100) % 10];
          chunk.reset();
          TAVRIN_RETURN_IF_ERROR(chunk.bind(1, i + 1));
          TAVRIN_RETURN_IF_ERROR(chunk.bind(2, i / 10 + 1));
          TAVRIN_RETURN_IF_ERROR(chunk.bind(3, i % 10));
          TAVRIN_RETURN_IF_ERROR(chunk.bind(4, body));
          TAVRIN_RETURN_IF_ERROR(chunk.run());
          vector.reset();
          TAVRIN_RETURN_IF_ERROR(vector.bind(1, i + 1));
          TAVRIN_RETURN_IF_ERROR(vector.bind(2, encoded[static_cast<std::size_t>(i)]));
          TAVRIN_RETURN_IF_ERROR(vector.run());
        }
        return {};
      });
    };
    if (Status filled = handle->call_blocking(fill); !filled) throw std::runtime_error(filled.error().what());
    return f;
  }();
  return *made;
}

void BM_VecKnnStatement(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string query = database::vault::encode_vector_json(f.query).value();
  for (auto _ : state) {
    auto rows = f.db.connection().call_blocking(
        [&query](database::Connection& c) { return database::vault::nearest_chunk_vectors(c, query, kNeighbours); });
    if (!rows || rows->size() != kNeighbours) state.SkipWithError("knn failed");
    benchmark::DoNotOptimize(rows);
  }
}

void BM_BruteForceScan(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::pair<float, int>> distances(kChunks);
  for (auto _ : state) {
    for (int i = 0; i < kChunks; ++i) {
      const float* v = &f.vectors[static_cast<std::size_t>(i) * kDim];
      float sum = 0;
      for (int d = 0; d < kDim; ++d) sum += (v[d] - f.query[static_cast<std::size_t>(d)]) * (v[d] - f.query[static_cast<std::size_t>(d)]);
      distances[static_cast<std::size_t>(i)] = {sum, i};
    }
    std::partial_sort(distances.begin(), distances.begin() + kNeighbours, distances.end());
    benchmark::DoNotOptimize(distances.data());
  }
}

void BM_FullTextRecall(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string query = state.range(0) == 0 ? "falcon budget" : "notes";  // rare pair, then a common word
  for (auto _ : state) {
    auto hits = run_current_thread(memory::vault::retrieve_vault_hits(f.db, std::nullopt, query, 5));
    if (!hits || hits->empty()) state.SkipWithError("recall failed");
    benchmark::DoNotOptimize(hits);
  }
}

BENCHMARK(BM_VecKnnStatement)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BruteForceScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullTextRecall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tavrin::bench::RatioReporter reporter("BM_VecKnnStatement", "BM_BruteForceScan",
                                        [](double ratio) { std::printf("x_brute_force %.2f\n", ratio); });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  if (!bench_folder().empty()) fs::remove_all(bench_folder(), ec);
  return 0;
}
