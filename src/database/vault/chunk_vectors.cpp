#include "database/vault/chunk_vectors.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "database/row_reader.hpp"

namespace tavrin::database::vault {

std::int64_t first_non_finite(std::span<const float> vector) {
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) return static_cast<std::int64_t>(i);
  }
  return -1;
}

Result<std::string> encode_vector_json(std::span<const float> vector) {
  if (std::int64_t bad = first_non_finite(vector); bad >= 0) {
    return fail("non-finite value at index " + std::to_string(bad));
  }
  std::string out = "[";
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) out += ',';
    // fmt writes the shortest text that reads back as the same float; a whole value gets its ".0".
    std::string number = fmt::format("{}", vector[i]);
    if (number.find_first_of(".e") == std::string::npos) number += ".0";
    out += number;
  }
  out += ']';
  return out;
}

Result<std::vector<StaleChunk>> select_stale_chunks(Connection& connection, std::int64_t limit) {
  // NOT IN reads the vector table's keys once; a LEFT JOIN probes it per chunk and takes minutes on a
  // large index.
  TAVRIN_ASSIGN_OR_RETURN(auto statement,
                          connection.prepare("SELECT c.id, c.body FROM content_chunks c "
                                             "WHERE c.embed_model IS NULL AND c.id NOT IN (SELECT chunk_id FROM chunk_vecs) "
                                             "ORDER BY c.created_at ASC LIMIT ?1"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, limit));
  return collect_rows<StaleChunk>(statement, [](RowReader& row) {
    return StaleChunk{.id = row.int64("id"), .body = row.text("body")};
  });
}

namespace {

constexpr const char* kMarkChunk =
    "UPDATE content_chunks SET embed_model = ?1, embed_at = CURRENT_TIMESTAMP WHERE id = ?2";

Result<std::int64_t> mark_chunk(Connection& connection, Statement& update, std::string_view model,
                                std::int64_t chunk_id) {
  update.reset();
  TAVRIN_RETURN_IF_ERROR(update.bind(1, model));
  TAVRIN_RETURN_IF_ERROR(update.bind(2, chunk_id));
  TAVRIN_RETURN_IF_ERROR(update.run());
  return connection.changes();
}

// The statements of a list of writes, each prepared when a write first needs it (a list of marks alone
// never touches the vector table).
struct ChunkWriteStatements {
  std::optional<Statement> remove;
  std::optional<Statement> insert;
  std::optional<Statement> mark;
};

Result<Statement*> prepared(Connection& c, std::optional<Statement>& slot, const char* sql) {
  if (!slot) {
    TAVRIN_ASSIGN_OR_RETURN(Statement made, c.prepare(sql));
    slot.emplace(std::move(made));
  }
  slot->reset();
  return &*slot;
}

// vec0 has no upsert: the old row goes first. The mark goes with the vector, so a vector is never stored
// without its model.
Status write_chunk(Connection& c, ChunkWriteStatements& s, const ChunkWrite& write, std::string_view model) {
  if (write.vector_json) {
    TAVRIN_ASSIGN_OR_RETURN(Statement* remove, prepared(c, s.remove, "DELETE FROM chunk_vecs WHERE chunk_id = ?1"));
    TAVRIN_RETURN_IF_ERROR(remove->bind(1, write.chunk_id));
    TAVRIN_RETURN_IF_ERROR(remove->run());
    TAVRIN_ASSIGN_OR_RETURN(Statement* insert,
                            prepared(c, s.insert, "INSERT INTO chunk_vecs (chunk_id, embedding) VALUES (?1, ?2)"));
    TAVRIN_RETURN_IF_ERROR(insert->bind(1, write.chunk_id));
    TAVRIN_RETURN_IF_ERROR(insert->bind(2, *write.vector_json));
    TAVRIN_RETURN_IF_ERROR(insert->run());
  }
  TAVRIN_ASSIGN_OR_RETURN(Statement* mark, prepared(c, s.mark, kMarkChunk));
  TAVRIN_RETURN_IF_ERROR(mark_chunk(c, *mark, model, write.chunk_id));
  return {};
}

}  // namespace

Result<ChunkWriteOutcome> store_chunk_writes(Connection& connection, std::span<const ChunkWrite> writes,
                                             std::string_view model) {
  // One commit for the whole list: a commit per chunk cost more than the writes themselves. Each write has
  // a savepoint of its own, so a refused one is undone alone and the ones before it still commit.
  return with_deferred_transaction(connection, [&](Connection& c) -> Result<ChunkWriteOutcome> {
    ChunkWriteStatements statements;
    ChunkWriteOutcome outcome;
    for (const ChunkWrite& write : writes) {
      TAVRIN_RETURN_IF_ERROR(c.exec("SAVEPOINT chunk_write"));
      Status written = write_chunk(c, statements, write, model);
      if (!written) TAVRIN_RETURN_IF_ERROR(c.exec("ROLLBACK TO chunk_write"));
      TAVRIN_RETURN_IF_ERROR(c.exec("RELEASE chunk_write"));
      if (!written) {
        outcome.failed = std::move(written).error();
        break;
      }
      ++outcome.stored;
    }
    return outcome;
  });
}

Status store_chunk_vector(Connection& connection, std::string_view vector_json, std::string_view model,
                          std::int64_t chunk_id) {
  const ChunkWrite write{.chunk_id = chunk_id, .vector_json = std::string(vector_json)};
  TAVRIN_ASSIGN_OR_RETURN(ChunkWriteOutcome outcome, store_chunk_writes(connection, std::span(&write, 1), model));
  if (outcome.failed) return fail(std::move(*outcome.failed));
  return {};
}

Result<std::int64_t> mark_chunk_embedded(Connection& connection, std::string_view model, std::int64_t chunk_id) {
  TAVRIN_ASSIGN_OR_RETURN(Statement update, connection.prepare(kMarkChunk));
  return mark_chunk(connection, update, model, chunk_id);
}

std::int64_t vector_cache_kib(std::int64_t vectors, std::int64_t dim) {
  constexpr std::int64_t kBaseKib = 64 * 1024;
  const std::int64_t vector_bytes = std::max<std::int64_t>(vectors, 0) * std::max<std::int64_t>(dim, 0) * 4;
  return kBaseKib + vector_bytes / 1024 * 11 / 10;
}

Status size_vector_page_cache(Connection& connection) {
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t chunks, connection.query_int64("SELECT count(*) FROM content_chunks"));
  Result<std::int64_t> dim = read_vector_dim(connection);
  const std::int64_t kib = vector_cache_kib(chunks, dim ? *dim : kLegacyEmbedDim);
  // A negative size counts KiB rather than pages.
  return connection.exec("PRAGMA cache_size = -" + std::to_string(kib));
}

Result<std::int64_t> read_vector_dim(Connection& connection) {
  return connection.query_int64("SELECT dim FROM embed_meta WHERE id = 1");
}

Result<EmbeddingMeta> read_embedding_meta(Connection& connection) {
  EmbeddingMeta meta{std::string(kLegacyEmbedModel), kLegacyEmbedDim};
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t present,
                          connection.query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                                                 "AND name = 'embed_meta'"));
  if (present == 0) return meta;
  TAVRIN_ASSIGN_OR_RETURN(auto read, connection.prepare("SELECT model, dim FROM embed_meta WHERE id = 1"));
  TAVRIN_ASSIGN_OR_RETURN(auto stored, first_row<EmbeddingMeta>(read, [](RowReader& row) {
                            return EmbeddingMeta{row.text("model"), row.int64("dim")};
                          }));
  if (stored) meta = std::move(*stored);
  return meta;
}

Result<bool> ensure_embedding_meta(Connection& connection, std::string_view default_model, std::string_view model,
                                   std::int64_t default_dim, std::int64_t dim) {
  TAVRIN_RETURN_IF_ERROR(connection.exec(
      "CREATE TABLE IF NOT EXISTS embed_meta (id INTEGER PRIMARY KEY CHECK (id = 1), model TEXT NOT NULL, "
      "dim INTEGER NOT NULL)"));
  std::string stored_model(default_model);
  std::int64_t stored_dim = default_dim;
  {
    TAVRIN_ASSIGN_OR_RETURN(auto read, connection.prepare("SELECT model, dim FROM embed_meta WHERE id = 1"));
    using Meta = std::pair<std::string, std::int64_t>;
    TAVRIN_ASSIGN_OR_RETURN(auto stored, first_row<Meta>(read, [](RowReader& row) {
                              return Meta{row.text("model"), row.int64("dim")};
                            }));
    if (stored) std::tie(stored_model, stored_dim) = std::move(*stored);
  }
  const bool changed = stored_dim != dim || stored_model != model;
  return with_deferred_transaction(connection, [&](Connection& c) -> Result<bool> {
    if (changed) {
      TAVRIN_RETURN_IF_ERROR(c.exec("DROP TABLE IF EXISTS chunk_vecs"));
      TAVRIN_RETURN_IF_ERROR(c.exec(fmt::format(
          "CREATE VIRTUAL TABLE chunk_vecs USING vec0(\n  chunk_id INTEGER PRIMARY KEY,\n  embedding FLOAT[{}]\n)", dim)));
      TAVRIN_RETURN_IF_ERROR(c.exec("UPDATE content_chunks SET embed_at = NULL, embed_model = NULL"));
    }
    TAVRIN_ASSIGN_OR_RETURN(auto upsert, c.prepare("INSERT INTO embed_meta (id, model, dim) VALUES (1, ?1, ?2) "
                                                   "ON CONFLICT(id) DO UPDATE SET model = excluded.model, dim = excluded.dim"));
    TAVRIN_RETURN_IF_ERROR(upsert.bind(1, model));
    TAVRIN_RETURN_IF_ERROR(upsert.bind(2, dim));
    TAVRIN_RETURN_IF_ERROR(upsert.run());
    return changed;
  });
}

Result<std::vector<std::pair<std::int64_t, float>>> nearest_chunk_vectors(Connection& connection,
                                                                          std::string_view vector_json, std::int64_t k) {
  // vec0 takes the neighbour count as `k = ?`; a LIMIT alone is refused by this version of it.
  TAVRIN_ASSIGN_OR_RETURN(auto statement, connection.prepare("SELECT chunk_id, 1.0 / (1.0 + distance) AS score\n"
                                                             "FROM chunk_vecs\n"
                                                             "WHERE embedding MATCH ?1 AND k = ?2\n"
                                                             "ORDER BY distance"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, vector_json));
  TAVRIN_RETURN_IF_ERROR(statement.bind(2, k));
  return collect_rows<std::pair<std::int64_t, float>>(statement, [](RowReader& row) {
    return std::pair{row.int64("chunk_id"), static_cast<float>(row.real("score"))};
  });
}

}  // namespace tavrin::database::vault
