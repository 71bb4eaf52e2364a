// The vector half of the memory index: one `vec0` row per chunk in `chunk_vecs`, and the one-row
// `embed_meta` naming the model and width the table was built for. Each function runs on the index's
// connection thread (inside a `Db::call`) and returns the engine's error unchanged.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(auto stale, co_await db.call([](Connection& c) { return select_stale_chunks(c, 50); }));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "database/connection.hpp"

namespace tavrin::database::vault {

// The model and width the migrations built `chunk_vecs` for, standing in for a missing `embed_meta` row.
inline constexpr std::string_view kLegacyEmbedModel = "embeddinggemma";
inline constexpr std::int64_t kLegacyEmbedDim = 768;

struct StaleChunk {
  std::int64_t id = 0;
  std::string body;
  friend bool operator==(const StaleChunk&, const StaleChunk&) = default;
};

// A vector as `vec0` reads it: a compact JSON array, each value in the shortest text that reads back as
// the same 32-bit float ("1.0", "0.25", "1e-10"). A NaN or an infinity is refused ("non-finite value at
// index <i>"): the table would store it and poison every distance computed against it.
[[nodiscard]] Result<std::string> encode_vector_json(std::span<const float> vector);
// The index of the first non-finite value, or -1.
std::int64_t first_non_finite(std::span<const float> vector);

// Chunks without a vector row that were never marked done without one (empty bodies are marked, and
// would otherwise take a place in every later batch), oldest first, at most `limit`.
[[nodiscard]] Result<std::vector<StaleChunk>> select_stale_chunks(Connection& connection, std::int64_t limit);

// Replaces the chunk's vector (DELETE and INSERT in one transaction: vec0 has no upsert), then marks the
// chunk with the model and the time. A vector the table refuses (wrong width) leaves the chunk stale.
[[nodiscard]] Status store_chunk_vector(Connection& connection, std::string_view vector_json, std::string_view model,
                                        std::int64_t chunk_id);

// One chunk's write of a backfill pass: its vector (JSON text), or none for a chunk marked done without one.
struct ChunkWrite {
  std::int64_t chunk_id = 0;
  std::optional<std::string> vector_json;
};

// How far a list of writes got: the first `stored` are in, and `failed`, when set, is the error of the
// write after them, which ended the list.
struct ChunkWriteOutcome {
  std::size_t stored = 0;
  std::optional<Error> failed;
};

// The writes in order, in one transaction: each a vector replaced and marked (as store_chunk_vector does)
// or a mark alone (as mark_chunk_embedded does). A write that fails is undone alone and ends the list; the
// ones before it commit together. Fails, with nothing stored, when the transaction cannot begin or commit.
[[nodiscard]] Result<ChunkWriteOutcome> store_chunk_writes(Connection& connection, std::span<const ChunkWrite> writes,
                                                           std::string_view model);

// Marks the chunk done without a vector; answers the rows changed.
[[nodiscard]] Result<std::int64_t> mark_chunk_embedded(Connection& connection, std::string_view model,
                                                       std::int64_t chunk_id);

// The page cache that keeps `chunk_vecs` resident, in KiB: the vectors' bytes and a tenth more for the
// table's own pages, plus 64 MiB for everything else. Under the codec a vector search that misses the
// cache decrypts every vector page again, which costs more than the search itself.
std::int64_t vector_cache_kib(std::int64_t vectors, std::int64_t dim);
// "PRAGMA cache_size" for one vector per chunk at the stored width (the legacy width without a row).
[[nodiscard]] Status size_vector_page_cache(Connection& connection);

// `dim` of the `embed_meta` row; fails without the table or the row.
[[nodiscard]] Result<std::int64_t> read_vector_dim(Connection& connection);

// The model and width `chunk_vecs` is built for: the `embed_meta` row, or the legacy pair the migrations
// built the table for when there is no table or row yet.
struct EmbeddingMeta {
  std::string model;
  std::int64_t dim = 0;
  friend bool operator==(const EmbeddingMeta&, const EmbeddingMeta&) = default;
};
[[nodiscard]] Result<EmbeddingMeta> read_embedding_meta(Connection& connection);

// Makes `chunk_vecs` fit (model, dim): when the stored pair (the default pair without a row) differs,
// the table is re-created empty for `dim` and every chunk's marks are cleared, in one transaction; the
// pair is recorded either way. Answers whether it re-created the table.
[[nodiscard]] Result<bool> ensure_embedding_meta(Connection& connection, std::string_view default_model,
                                                 std::string_view model, std::int64_t default_dim, std::int64_t dim);

// The `k` chunks nearest to the query vector (JSON text), nearest first, each with 1 / (1 + distance).
[[nodiscard]] Result<std::vector<std::pair<std::int64_t, float>>> nearest_chunk_vectors(Connection& connection,
                                                                                        std::string_view vector_json,
                                                                                        std::int64_t k);

}  // namespace tavrin::database::vault
