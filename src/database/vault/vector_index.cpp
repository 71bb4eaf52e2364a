#include "database/vault/vector_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <thread>

#include "database/vault/chunk_vectors.hpp"

namespace tavrin::database::vault {

namespace vector_index_impl {

// vec0 keeps one row per vector in this shadow table, keyed by the vector's own id; its other shadow
// tables are written whole-chunk or through blob handles, which the update hook does not see.
constexpr std::string_view kRowidsTable = "chunk_vecs_rowids";
// Written when the table is (re-)created.
constexpr std::string_view kInfoTable = "chunk_vecs_info";
// Registered on the watched connection only to tie the index's lifetime to it (see attach).
constexpr const char* kKeepAliveFunction = "tavrin_chunk_vector_index";

using Float8 = float __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 8;
constexpr std::size_t kVectorsPerThread = 16'384;
constexpr std::size_t kMaxScanThreads = 4;

// The squared distances of one block's eight vectors to `query`. Each lane adds its terms in order, one
// dimension after the next, as vec0's own loop does, so that the sums (and so the ranks of near ties)
// are vec0's to the bit; the speed comes from eight vectors at a time.
__attribute__((always_inline)) inline void block_distances(const float* block, const float* query, std::size_t dim,
                                                           float* out) {
  Float8 sum = {};
  for (std::size_t d = 0; d < dim; ++d) {
    Float8 x;
    std::memcpy(&x, block + d * kLanes, sizeof x);
    const Float8 t = x - query[d];
    sum += t * t;
  }
  std::memcpy(out, &sum, sizeof sum);
}

// AVX2 where the machine has it, chosen at the call: an ifunc resolver (target_clones) runs before the
// sanitizers' runtimes start and takes the program down under ThreadSanitizer.
__attribute__((target("avx2"))) void block_distances_avx2(const float* block, const float* query, std::size_t dim,
                                                          float* out) {
  block_distances(block, query, dim, out);
}
void block_distances_plain(const float* block, const float* query, std::size_t dim, float* out) {
  block_distances(block, query, dim, out);
}

std::span<const float> row_vector(sqlite3_stmt* statement, int column) {
  const void* bytes = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  if (bytes == nullptr || size <= 0 || size % static_cast<int>(sizeof(float)) != 0) return {};
  return {static_cast<const float*>(bytes), static_cast<std::size_t>(size) / sizeof(float)};
}

}  // namespace vector_index_impl

using namespace vector_index_impl;

void ChunkVectorIndex::on_update(void* self, int, const char* database, const char* table, long long rowid) {
  if (std::strcmp(database, "main") != 0) return;
  auto* index = static_cast<ChunkVectorIndex*>(self);
  if (!index->serving_) return;
  if (table == kRowidsTable) {
    index->dirty_.insert(rowid);
  } else if (table == kInfoTable) {
    index->reload_needed_ = true;
  }
}

Status ChunkVectorIndex::attach(Connection& connection) {
  sqlite3* db = connection.raw();
  if (db == nullptr) return fail("vector index: connection is closed");
  if (watched_ == db) return {};
  if (watched_ != nullptr) {
    // One connection per index: another one is searched by vec0.
    give_up();
    return {};
  }
  watched_ = db;
  std::shared_ptr<ChunkVectorIndex> self = weak_from_this().lock();
  // Only the index's users install this hook, so a hook already there belongs to another index, which
  // keeps it: this one leaves the search to vec0.
  void* previous = sqlite3_update_hook(db, nullptr, nullptr);
  if (previous != nullptr || !self) {
    if (previous != nullptr) sqlite3_update_hook(db, &ChunkVectorIndex::on_update, previous);
    give_up();
    return {};
  }
  // SQLite has no per-connection user data in this version; a function's destructor runs when the
  // connection closes, so its application pointer holds the index as long as the hook can fire.
  auto* keep = new std::shared_ptr<ChunkVectorIndex>(std::move(self));
  const int rc = sqlite3_create_function_v2(
      db, kKeepAliveFunction, 0, SQLITE_UTF8, keep, [](sqlite3_context* context, int, sqlite3_value**) {
        sqlite3_result_null(context);
      },
      nullptr, nullptr, [](void* held) { delete static_cast<std::shared_ptr<ChunkVectorIndex>*>(held); });
  // On failure SQLite has already run the destructor.
  if (rc != SQLITE_OK) {
    give_up();
    return fail(connection.last_error(rc).add_context("vector index: register"));
  }
  sqlite3_update_hook(db, &ChunkVectorIndex::on_update, this);
  serving_ = true;
  reload_needed_ = true;
  return refresh(connection);
}

void ChunkVectorIndex::give_up() {
  serving_ = false;
  values_ = {};
  ids_ = {};
  slot_of_ = {};
  dirty_ = {};
  dim_ = 0;
}

std::vector<float> ChunkVectorIndex::vector_of(std::int64_t chunk_id) const {
  auto found = slot_of_.find(chunk_id);
  if (found == slot_of_.end()) return {};
  std::vector<float> out(dim_);
  const float* block = values_.data() + found->second / kLanes * dim_ * kLanes;
  for (std::size_t d = 0; d < dim_; ++d) out[d] = block[d * kLanes + found->second % kLanes];
  return out;
}

void ChunkVectorIndex::write_slot(std::size_t slot, std::span<const float> vector) {
  float* block = values_.data() + slot / kLanes * dim_ * kLanes;
  for (std::size_t d = 0; d < dim_; ++d) block[d * kLanes + slot % kLanes] = vector.empty() ? 0.0f : vector[d];
}

void ChunkVectorIndex::put(std::int64_t chunk_id, std::span<const float> vector) {
  if (!serving_) return;
  if (dim_ == 0) dim_ = vector.size();
  // vec0 holds one width per table; a row of another means the table is not what was read.
  if (vector.size() != dim_ || dim_ == 0) {
    reload_needed_ = true;
    return;
  }
  if (auto found = slot_of_.find(chunk_id); found != slot_of_.end()) {
    write_slot(found->second, vector);
    return;
  }
  const std::size_t slot = ids_.size();
  if (slot % kLanes == 0) {
    if ((values_.size() + dim_ * kLanes) * sizeof(float) > options_.memory_budget_bytes) {
      give_up();
      return;
    }
    values_.resize(values_.size() + dim_ * kLanes, 0.0f);
  }
  slot_of_.emplace(chunk_id, slot);
  ids_.push_back(chunk_id);
  write_slot(slot, vector);
}

void ChunkVectorIndex::erase(std::int64_t chunk_id) {
  auto found = slot_of_.find(chunk_id);
  if (found == slot_of_.end()) return;
  const std::size_t slot = found->second;
  const std::size_t last = ids_.size() - 1;
  slot_of_.erase(found);
  if (slot != last) {
    write_slot(slot, vector_of(ids_[last]));
    ids_[slot] = ids_[last];
    slot_of_[ids_[slot]] = slot;
  }
  write_slot(last, {});
  ids_.pop_back();
  if (ids_.size() % kLanes == 0) values_.resize(ids_.size() * dim_);
}

Status ChunkVectorIndex::reload(Connection& connection) {
  values_.clear();
  ids_.clear();
  slot_of_.clear();
  dirty_.clear();
  dim_ = 0;
  reload_needed_ = false;
  TAVRIN_ASSIGN_OR_RETURN(auto all, connection.prepare("SELECT chunk_id, embedding FROM chunk_vecs"));
  while (serving_) {
    TAVRIN_ASSIGN_OR_RETURN(bool row, all.step());
    if (!row) break;
    put(sqlite3_column_int64(all.raw(), 0), row_vector(all.raw(), 1));
  }
  return {};
}

Status ChunkVectorIndex::refresh(Connection& connection) {
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t schema, connection.query_int64("PRAGMA schema_version"));
  // The hook sees this connection's writes only; another connection's commit moves data_version.
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t data, connection.query_int64("PRAGMA data_version"));
  if (schema != schema_version_ || data != data_version_) reload_needed_ = true;
  schema_version_ = schema;
  data_version_ = data;
  if (reload_needed_) {
    Status loaded = reload(connection);
    // Half a table is no index: the next search reads it again.
    if (!loaded) reload_needed_ = true;
    return loaded;
  }
  if (dirty_.empty()) return {};
  TAVRIN_ASSIGN_OR_RETURN(auto one, connection.prepare("SELECT embedding FROM chunk_vecs WHERE chunk_id = ?1"));
  // The rows as the table holds them now: whatever was rolled back reads as it was before.
  for (std::int64_t chunk_id : std::exchange(dirty_, {})) {
    one.reset();
    TAVRIN_RETURN_IF_ERROR(one.bind(1, chunk_id));
    TAVRIN_ASSIGN_OR_RETURN(bool row, one.step());
    if (row) {
      put(chunk_id, row_vector(one.raw(), 0));
    } else {
      erase(chunk_id);
    }
    if (reload_needed_) return refresh(connection);
  }
  return {};
}

Result<std::vector<std::pair<std::int64_t, float>>> ChunkVectorIndex::nearest(Connection& connection,
                                                                               std::span<const float> query,
                                                                               std::int64_t k) {
  if (watched_ != connection.raw()) TAVRIN_RETURN_IF_ERROR(attach(connection));
  if (serving_) {
    if (Status refreshed = refresh(connection); !refreshed) {
      dirty_.clear();
      reload_needed_ = true;
    } else if (k > 0 && dim_ != 0 && query.size() == dim_) {
      // The table is searched as vec0 does: squared distances, the root of the kept ones, ties by id.
      std::vector<std::pair<float, std::int64_t>> distances(ids_.size());
      auto* const distances_of = __builtin_cpu_supports("avx2") ? &block_distances_avx2 : &block_distances_plain;
      auto scan = [&](std::size_t begin, std::size_t end) {
        float block[kLanes];
        for (std::size_t first = begin; first < end; first += kLanes) {
          distances_of(values_.data() + first * dim_, query.data(), dim_, block);
          for (std::size_t lane = 0; lane < kLanes && first + lane < ids_.size(); ++lane) {
            distances[first + lane] = {block[lane], ids_[first + lane]};
          }
        }
      };
      // The scan is bound by memory bandwidth, which one core does not fill: a large index is read by
      // several threads at once, each writing its own part of `distances`.
      const std::size_t parts = std::clamp<std::size_t>(ids_.size() / kVectorsPerThread, 1, kMaxScanThreads);
      const std::size_t blocks = (ids_.size() + kLanes - 1) / kLanes;
      {
        std::vector<std::jthread> helpers;
        for (std::size_t part = 1; part < parts; ++part) {
          helpers.emplace_back(scan, blocks * part / parts * kLanes, blocks * (part + 1) / parts * kLanes);
        }
        scan(0, blocks / parts * kLanes);
      }
      const auto kept = static_cast<std::ptrdiff_t>(std::min<std::size_t>(static_cast<std::size_t>(k), ids_.size()));
      std::partial_sort(distances.begin(), distances.begin() + kept, distances.end());
      std::vector<std::pair<std::int64_t, float>> out;
      out.reserve(static_cast<std::size_t>(kept));
      for (std::ptrdiff_t i = 0; i < kept; ++i) {
        const auto& [squared, chunk_id] = distances[static_cast<std::size_t>(i)];
        const float distance = std::sqrt(squared);
        out.emplace_back(chunk_id, static_cast<float>(1.0 / (1.0 + static_cast<double>(distance))));
      }
      return out;
    }
  }
  // An empty table, a query of another width or a failed read: vec0 answers (and words the error).
  TAVRIN_ASSIGN_OR_RETURN(std::string text, encode_vector_json(query));
  return nearest_chunk_vectors(connection, text, k);
}

}  // namespace tavrin::database::vault
