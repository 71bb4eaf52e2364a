#include "memory/infra/reindex.hpp"

#include <nlohmann/json.hpp>

#include "database/vault/chunk_vectors.hpp"
#include "database/row_reader.hpp"
#include "memory/infra/embedding_config.hpp"

namespace tavrin::memory {

using database::Connection;
using database::vault::Db;

Task<Result<bool>> rebuild_embedding_index(Db db, std::string model_id, std::uint64_t dim) {
  if (dim == 0) co_return fail("embedding dim must be > 0");
  auto rebuilt_statement = [model_id, dim](Connection& c) {
    return database::vault::ensure_embedding_meta(c, database::vault::kLegacyEmbedModel, model_id,
                                                  database::vault::kLegacyEmbedDim, static_cast<std::int64_t>(dim));
  };
  auto rebuilt = co_await db.call(std::move(rebuilt_statement));
  if (!rebuilt) co_return fail("rebuild_embedding_index: " + rebuilt.error().what());
  co_return *rebuilt;
}

Task<Result<nlohmann::ordered_json>> estimate_reindex_tokens(Db db) {
  auto counted_statement = [](Connection& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
    TAVRIN_ASSIGN_OR_RETURN(auto statement, c.prepare("SELECT COUNT(*), COALESCE(SUM(LENGTH(body)), 0) FROM "
                                                      "content_chunks WHERE TRIM(body) != ''"));
    using Counts = std::pair<std::int64_t, std::int64_t>;
    TAVRIN_ASSIGN_OR_RETURN(auto counted, database::first_row<Counts>(statement, [](database::RowReader& row) {
                              return Counts{row.int64(0), row.int64(1)};
                            }));
    if (!counted) return fail("Query returned no rows");
    return *counted;
  };
  auto counted = co_await db.call(std::move(counted_statement));
  if (!counted) co_return fail("estimate_reindex_tokens: " + counted.error().what());
  nlohmann::ordered_json answer;
  answer["chunks"] = static_cast<std::uint64_t>(counted->first);
  answer["est_tokens"] = static_cast<std::uint64_t>(counted->second / 4);
  co_return answer;
}

nlohmann::ordered_json reindex_result_json(const ReindexResult& result) {
  nlohmann::ordered_json answer;
  answer["reindexed"] = result.reindexed;
  answer["dim"] = result.dim;
  return answer;
}

Task<Result<nlohmann::ordered_json>> reindex_embeddings(Db db) {
  const EmbeddingConfig config = load_embedding_config().config;
  TAVRIN_CO_ASSIGN_OR_RETURN(bool reindexed, co_await rebuild_embedding_index(db, config.model_id, config.dim));
  co_return reindex_result_json(ReindexResult{.reindexed = reindexed, .dim = config.dim});
}

Task<Result<std::uint64_t>> probe_embedding_dim(Db db, std::shared_ptr<models::providers::ProviderStore> providers,
                                                std::string provider_id, std::string model_id,
                                                EmbedderTimings timings) {
  if (provider_id == "local") co_return DEFAULT_DIM;
  EmbeddingConfig config{std::move(provider_id), std::move(model_id), 0};
  Task<Embedder> resolving = embedder_from_config(db, std::move(config), std::move(providers));
  Embedder embedder = co_await std::move(resolving);
  if (!embedder.remote) co_return fail("embedding provider is not configured (missing base URL or API key)");
  auto vector = co_await embed_with_configured_provider(embedder, "probe", timings);
  if (!vector) co_return fail("probe embedding: " + vector.error().what());
  co_return static_cast<std::uint64_t>(vector->size());
}

}  // namespace tavrin::memory
