// Writing the vectors of one memory page of 10 chunks (768 wide, as the default embedder makes them) into
// the memory index: the page's writes in one transaction, beside the same writes one transaction per chunk
// (as the embedding backfill writes them, each as soon as its chunk is embedded), and beside the peer,
// stock SQLite with vec0 writing the page's statements in one transaction on a plain file with the index's
// journal settings, in one run. Rows carry p50 and p99 in milliseconds; the closing lines give each row's
// time over the peer's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_folder.hpp"
#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/vault/chunk_vectors.hpp"
#include "database/vault/memory_db.hpp"
#include "database/vault/migrations.hpp"
#include "memory_bench_main.hpp"
#include "percentiles.hpp"
#include "plain_peer.hpp"
#include "ratio_table.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

constexpr int kChunks = 10;
constexpr int kDim = 768;

std::string page_vector(int chunk, int round) {
  std::vector<float> values(kDim);
  for (int i = 0; i < kDim; ++i) values[i] = static_cast<float>((i * 31 + chunk * 7 + round) % 997) / 997.0F;
  return database::vault::encode_vector_json(values).value();
}

Status add_page(database::Connection& c) {
  TAVRIN_RETURN_IF_ERROR(c.exec("INSERT INTO pages (id, slug, title) VALUES (1, 'page', 'Page')"));
  for (int i = 1; i <= kChunks; ++i) {
    TAVRIN_RETURN_IF_ERROR(c.exec("INSERT INTO content_chunks (id, page_id, chunk_index, body) VALUES (" +
                                  std::to_string(i) + ", 1, " + std::to_string(i) + ", 'chunk " + std::to_string(i) +
                                  "')"));
  }
  return {};
}

// The memory index as the program opens it (encrypted), with one page of ten chunks.
database::DatabaseHandle& memory_index() {
  static database::DatabaseHandle handle = [] {
    const fs::path folder = bench_folder() / "data" / "Tavrin" / "profiles" / "bench" / "memory" / "index";
    fs::create_directories(folder);
    auto db = run_current_thread(database::vault::open_memory_database(folder / "memory.sqlite", {}));
    if (!db) throw std::runtime_error(db.error().what());
    database::DatabaseHandle connection = db->connection();
    if (Status made = connection.call_blocking(add_page); !made) throw std::runtime_error(made.error().what());
    return connection;
  }();
  return handle;
}

// A plain file with the same tables and the index's journal mode and synchronous level.
database::DatabaseHandle& peer() {
  static database::DatabaseHandle handle = open_plain_peer(memory_index(), bench_folder() / "peer.sqlite", add_page);
  return handle;
}

template <class F>
void timed(benchmark::State& state, database::DatabaseHandle& db, F write) {
  std::vector<double> millis;
  int round = 0;
  for (auto _ : state) {
    std::vector<database::vault::ChunkWrite> writes;
    for (int i = 1; i <= kChunks; ++i) writes.push_back({.chunk_id = i, .vector_json = page_vector(i, round)});
    ++round;
    const auto begun = std::chrono::steady_clock::now();
    Status written = db.call_blocking([&](database::Connection& c) { return write(c, writes); });
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
    if (!written) {
      state.SkipWithError(written.error().what().c_str());
      break;
    }
  }
  const bench::Percentiles p = bench::percentiles(std::move(millis));
  state.counters["p50_ms"] = p.p50;
  state.counters["p99_ms"] = p.p99;
}

void BM_PageInOneTransaction(benchmark::State& state) {
  timed(state, memory_index(), [](database::Connection& c, const std::vector<database::vault::ChunkWrite>& writes) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(auto outcome, database::vault::store_chunk_writes(c, writes, "embeddinggemma"));
    if (outcome.failed) return fail(*outcome.failed);
    return {};
  });
}

void BM_PageChunkByChunk(benchmark::State& state) {
  timed(state, memory_index(), [](database::Connection& c, const std::vector<database::vault::ChunkWrite>& writes) -> Status {
    for (const auto& write : writes) {
      TAVRIN_RETURN_IF_ERROR(database::vault::store_chunk_vector(c, *write.vector_json, "embeddinggemma", write.chunk_id));
    }
    return {};
  });
}

void BM_PeerOneTransaction(benchmark::State& state) {
  timed(state, peer(), [](database::Connection& c, const std::vector<database::vault::ChunkWrite>& writes) -> Status {
    return database::with_deferred_transaction(c, [&](database::Connection& t) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(auto remove, t.prepare("DELETE FROM chunk_vecs WHERE chunk_id = ?1"));
      TAVRIN_ASSIGN_OR_RETURN(auto insert, t.prepare("INSERT INTO chunk_vecs (chunk_id, embedding) VALUES (?1, ?2)"));
      TAVRIN_ASSIGN_OR_RETURN(auto mark, t.prepare("UPDATE content_chunks SET embed_model = ?1, "
                                                   "embed_at = CURRENT_TIMESTAMP WHERE id = ?2"));
      for (const auto& write : writes) {
        remove.reset();
        insert.reset();
        mark.reset();
        TAVRIN_RETURN_IF_ERROR(remove.bind(1, write.chunk_id));
        TAVRIN_RETURN_IF_ERROR(remove.run());
        TAVRIN_RETURN_IF_ERROR(insert.bind(1, write.chunk_id));
        TAVRIN_RETURN_IF_ERROR(insert.bind(2, *write.vector_json));
        TAVRIN_RETURN_IF_ERROR(insert.run());
        TAVRIN_RETURN_IF_ERROR(mark.bind(1, "embeddinggemma"));
        TAVRIN_RETURN_IF_ERROR(mark.bind(2, write.chunk_id));
        TAVRIN_RETURN_IF_ERROR(mark.run());
      }
      return {};
    });
  });
}

BENCHMARK(BM_PageInOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_PageChunkByChunk)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_PeerOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  tavrin::bench::RatioTable reporter({{"BM_PageInOneTransaction", "BM_PeerOneTransaction"},
                                      {"BM_PageChunkByChunk", "BM_PeerOneTransaction"}});
  return tavrin::bench::run_memory_bench(argc, argv, reporter);
}
