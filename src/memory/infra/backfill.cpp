#include "memory/infra/backfill.hpp"

#include <algorithm>
#include <cstdio>
#include <span>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "database/record_fields.hpp"
#include "database/vault/chunk_vectors.hpp"
#include "memory/vault/layout.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::memory {

namespace fs = std::filesystem;
using database::Connection;
using database::vault::Db;

namespace backfill_impl {

void backfill_line(const std::string& line) {
  print_stderr_line(line);
}

// One chunk's write, made as soon as the chunk is done, so that each vector is searchable and kept from
// then on, whatever happens to the rest of the pass. Answers whether it was stored; false when the pass
// stops here, its reason told. A mark's failure fails the pass.
// `table` is what `chunk_vecs` was built for when the stale chunks were selected: a re-index since then
// re-created it for another model, and this pass's vectors, of the model it replaced, would sit beside
// the new model's as if they were its own, never stale again. They are dropped; the next pass embeds
// those chunks with the new model.
Task<Result<bool>> write_chunk(Db db, std::string model, database::vault::EmbeddingMeta table,
                               database::vault::ChunkWrite write) {
  using database::vault::ChunkWriteOutcome;
  using database::vault::EmbeddingMeta;
  const std::int64_t chunk_id = write.chunk_id;
  const bool mark = !write.vector_json;
  struct Written {
    std::optional<ChunkWriteOutcome> outcome;  // none: the table was re-created meanwhile
    EmbeddingMeta table;
  };
  auto statement = [write = std::move(write), model = std::move(model),
                    table = std::move(table)](Connection& c) mutable -> Result<Written> {
    TAVRIN_ASSIGN_OR_RETURN(EmbeddingMeta now, database::vault::read_embedding_meta(c));
    if (now != table) return Written{std::nullopt, std::move(now)};
    // A chunk deleted since it was selected (its page rewritten meanwhile) takes no vector: stored, it
    // would stand for text the vault no longer holds. Its mark alone changes nothing.
    if (write.vector_json) {
      TAVRIN_ASSIGN_OR_RETURN(auto exists, c.prepare("SELECT count(*) FROM content_chunks WHERE id = ?1"));
      TAVRIN_RETURN_IF_ERROR(exists.bind(1, write.chunk_id));
      TAVRIN_ASSIGN_OR_RETURN(std::int64_t present, exists.query_int64());
      if (present == 0) write.vector_json.reset();
    }
    TAVRIN_ASSIGN_OR_RETURN(ChunkWriteOutcome outcome,
                            database::vault::store_chunk_writes(c, std::span(&write, 1), model));
    return Written{std::move(outcome), std::move(now)};
  };
  auto written = co_await db.call(std::move(statement));
  if (written && !written->outcome) {
    backfill_line("memory embedder: chunk " + std::to_string(chunk_id) +
                  " write failed: chunk_vecs was re-created for " + written->table.model + " (" +
                  std::to_string(written->table.dim) + " dims) during this pass; resuming next tick");
    co_return false;
  }
  if (written && !written->outcome->failed) co_return true;
  // A write refused inside the call reads as a failed call does: "sqlite call: Error(...)".
  Error error = written ? database::vault::map_memory_db_call_error(std::move(*written->outcome->failed))
                        : std::move(written).error();
  if (mark) co_return fail(std::move(error).add_context("mark empty chunk"));
  backfill_line("memory embedder: chunk " + std::to_string(chunk_id) + " write failed: " + error.what() +
                "; resuming next tick");
  co_return false;
}

}  // namespace backfill_impl

using namespace backfill_impl;

bool SyncPasses::first_notice(const std::string& id) {
  std::lock_guard lock(mutex_);
  return noticed_.insert(id).second;
}

nlohmann::ordered_json sync_report_json(const SyncReport& report) {
  constexpr auto kFields = TAVRIN_RECORD_FIELDS(sources_seen, sources_pulled, events_ingested, embeddings_filled, errors);
  return database::record_json(report, kFields, database::RecordKeys::member_name);
}

Task<Result<std::uint64_t>> embed_stale(Embedder embedder, std::int64_t limit, EmbedderTimings timings) {
  const bool answers = co_await probe_embedder(embedder, timings);
  if (!answers) co_return std::uint64_t{0};
  auto live_statement = [](Connection& c) { return database::vault::read_vector_dim(c); };
  auto live = co_await embedder.db.call(std::move(live_statement));
  const std::int64_t live_dim = live ? *live : database::vault::kLegacyEmbedDim;
  if (live_dim < 0 || static_cast<std::uint64_t>(live_dim) != embedder.dim) {
    backfill_line("memory embedder: configured dim " + std::to_string(embedder.dim) + " != live chunk_vecs dim " +
             std::to_string(live_dim) + "; run Re-index. Skipping backfill to avoid wasted embedding calls.");
    co_return std::uint64_t{0};
  }
  limit = std::clamp<std::int64_t>(limit, 1, 500);
  struct Stale {
    std::vector<database::vault::StaleChunk> chunks;
    database::vault::EmbeddingMeta table;  // what the chunks are stale against
  };
  auto stale_statement = [limit](Connection& c) -> Result<Stale> {
    TAVRIN_ASSIGN_OR_RETURN(auto chunks, database::vault::select_stale_chunks(c, limit));
    TAVRIN_ASSIGN_OR_RETURN(auto table, database::vault::read_embedding_meta(c));
    return Stale{std::move(chunks), std::move(table)};
  };
  auto stale = co_await embedder.db.call(std::move(stale_statement));
  if (!stale) co_return fail(std::move(stale).error().add_context("select stale chunks"));

  std::uint64_t done = 0;
  for (const auto& chunk : stale->chunks) {
    const std::string id = std::to_string(chunk.id);
    database::vault::ChunkWrite write{.chunk_id = chunk.id, .vector_json = std::nullopt};
    if (!trim_unicode_space(chunk.body).empty()) {
      auto vector = co_await embed_with_configured_provider(embedder, chunk.body, timings);
      if (!vector) {
        backfill_line("memory embedder: chunk " + id + " failed: " + database::vault::outer_text(vector.error()) +
                      "; resuming next tick");
        break;
      }
      if (vector->size() != embedder.dim) {
        backfill_line("memory embedder: chunk " + id + " got " + std::to_string(vector->size()) +
                      " dims, expected " + std::to_string(embedder.dim) + "; stopping backfill until Re-index");
        break;
      }
      // Refused like a wrong width: stored, such a vector would spoil every distance computed with it.
      if (std::int64_t bad = database::vault::first_non_finite(*vector); bad >= 0) {
        backfill_line("memory embedder: chunk " + id + " got a non-finite value at index " + std::to_string(bad) +
                      "; resuming next tick");
        break;
      }
      auto encoded = database::vault::encode_vector_json(*vector);
      if (!encoded) co_return fail(std::move(encoded).error().add_context("encode embedding"));
      write.vector_json = std::move(*encoded);
    }
    Task<Result<bool>> writing = write_chunk(embedder.db, embedder.model, stale->table, std::move(write));
    Result<bool> written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written).error());
    if (!*written) break;
    ++done;
  }
  co_return done;
}

Task<SyncReport> run_memory_sync(std::shared_ptr<SyncPasses> passes, Db db, fs::path vault_root, SyncOptions options) {
  AsyncMutex::Lock one_at_a_time = co_await passes->one_at_a_time();
  SyncReport report;
  auto sources = vault::load_sources_file(vault_root);
  if (!sources) {
    report.errors.push_back("sources.yaml: " + sources.error().what());
    sources = std::vector<vault::Source>{};
  }
  report.sources_seen = sources->size();
  for (const vault::Source& source : *sources) {
    if (source.trigger != vault::SourceTrigger::pull) continue;
    ++report.sources_pulled;
    if (source.kind == "gmail" || source.kind == "calendar") {
      if (passes->first_notice(source.id)) {
        backfill_line("memory sync: source '" + source.id + "' (" + source.kind +
                 ") is ignored because Radar now owns Gmail and Calendar sync");
      }
      continue;
    }
    report.errors.push_back("source " + source.id + ": unknown pull source kind: " + source.kind);
  }
  status::record_status_heartbeat(kEmbeddingBackfillCell);

  // No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.
  std::optional<Embedder> chosen = std::move(options.embedder);
  if (!chosen) chosen = co_await load_embedder(db, options.providers);
  Embedder embedder = std::move(*chosen);
  const bool answers = co_await probe_embedder(embedder, options.timings);
  if (!answers) {
    status::record_status_ok(kEmbeddingBackfillCell);
    co_return report;
  }
  auto filled = co_await embed_stale(std::move(embedder), kSyncEmbedBatch, options.timings);
  if (filled) {
    report.embeddings_filled = *filled;
    status::record_status_ok(kEmbeddingBackfillCell);
  } else {
    status::record_status_error(kEmbeddingBackfillCell, filled.error());
    report.errors.push_back("embed_stale: " + filled.error().what());
  }
  co_return report;
}

}  // namespace tavrin::memory
