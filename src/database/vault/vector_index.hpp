// The account's chunk vectors held in memory beside `chunk_vecs`, so that a nearest-neighbour search is
// a scan of packed floats instead of vec0's scan of its pages (which, under the codec, also decrypts
// them). The table stays the truth: the index is read from it when attached to the connection, notes
// every row vec0 adds or deletes through the connection's update hook, re-reads those rows before the
// next search, and reloads whole when the schema changed (the table re-created for a new width) or
// another connection committed (rare: the desktop's connection is its one writer). Rows
// past the memory budget, or a connection another index already watches, leave the search to vec0.
//
//   auto index = std::make_shared<ChunkVectorIndex>();
//   TAVRIN_RETURN_IF_ERROR(index->attach(connection));  // on the connection's thread
//   TAVRIN_ASSIGN_OR_RETURN(auto nearest, index->nearest(connection, query, 10));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "database/connection.hpp"

namespace tavrin::database::vault {

struct ChunkVectorIndexOptions {
  // The floats the index may hold; a table larger than this is searched by vec0.
  std::size_t memory_budget_bytes = std::size_t{1} << 30;
};

class ChunkVectorIndex : public std::enable_shared_from_this<ChunkVectorIndex> {
 public:
  explicit ChunkVectorIndex(ChunkVectorIndexOptions options = {}) : options_(options) {}
  ChunkVectorIndex(const ChunkVectorIndex&) = delete;
  ChunkVectorIndex& operator=(const ChunkVectorIndex&) = delete;

  // Watches `connection` and reads every vector of `chunk_vecs`. The connection keeps the index alive
  // until it closes (the hook may fire as long as it is open). A second call on the same connection
  // does nothing; a connection watched by another index leaves this one to vec0.
  [[nodiscard]] Status attach(Connection& connection);

  // The `k` chunks nearest to `query` by Euclidean distance, nearest first, each with
  // 1 / (1 + distance): vec0's answer, from memory when the index serves, else from vec0 itself.
  // Attaches first when `connection` is not watched yet.
  [[nodiscard]] Result<std::vector<std::pair<std::int64_t, float>>> nearest(Connection& connection,
                                                                            std::span<const float> query,
                                                                            std::int64_t k);

  // Whether the last search (or attach) was served from memory, and the vectors held.
  bool serving() const { return serving_; }
  std::size_t size() const { return ids_.size(); }
  // The vector held for a chunk (empty when none), for comparing the index with its table.
  std::vector<float> vector_of(std::int64_t chunk_id) const;

 private:
  static void on_update(void* self, int op, const char* database, const char* table, long long rowid);
  [[nodiscard]] Status reload(Connection& connection);
  [[nodiscard]] Status refresh(Connection& connection);
  void put(std::int64_t chunk_id, std::span<const float> vector);
  void erase(std::int64_t chunk_id);
  // Writes `vector` (zeros when empty) into a slot's lanes.
  void write_slot(std::size_t slot, std::span<const float> vector);
  void give_up();

  // Constant after construction.
  const ChunkVectorIndexOptions options_;

  // Touched only on the watched connection's thread (the hook fires there, and every caller runs there).
  void* watched_ = nullptr;  // the sqlite3* attached to
  bool serving_ = false;
  bool reload_needed_ = true;
  std::int64_t schema_version_ = -1;
  std::int64_t data_version_ = -1;
  std::size_t dim_ = 0;
  // Blocks of eight vectors, each block dimension-major (the eight values of a dimension side by side);
  // slot i (of ids_[i]) is lane i % 8 of block i / 8; unused lanes hold zeros.
  std::vector<float> values_;
  std::vector<std::int64_t> ids_;
  std::unordered_map<std::int64_t, std::size_t> slot_of_;
  std::unordered_set<std::int64_t> dirty_;  // rows added or deleted since the last search
};

}  // namespace tavrin::database::vault
