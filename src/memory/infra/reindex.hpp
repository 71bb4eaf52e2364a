// Keeping the vector index in line with the embedding configuration: the rebuild that re-creates
// `chunk_vecs` for a new model or width (every chunk then waits for the backfill), and the interface's
// commands around it: the re-index itself, the estimate of its embedding work and the probe of a
// provider's vector width.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/infra/embedder.hpp"

namespace tavrin::memory {

// Answers whether the table was re-created. Errors: "embedding dim must be > 0" (nothing touched),
// "rebuild_embedding_index: sqlite call: ..." (the old table, vectors and marks stay).
[[nodiscard]] Task<Result<bool>> rebuild_embedding_index(database::vault::Db db, std::string model_id,
                                                         std::uint64_t dim);

// {chunks, est_tokens}: the chunks whose body is not blank (spaces only), and their characters / 4.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> estimate_reindex_tokens(database::vault::Db db);

// What a re-index answers: whether the vector table was dropped and created again for the configuration
// (its stored model or dimension differed), and the configuration's dimension.
struct ReindexResult {
  bool reindexed = false;
  std::uint64_t dim = 0;
};
// {"reindexed", "dim"}, in that order.
nlohmann::ordered_json reindex_result_json(const ReindexResult& result);

// {reindexed, dim} after the rebuild for the stored configuration (the default one when the file is
// missing or unreadable).
[[nodiscard]] Task<Result<nlohmann::ordered_json>> reindex_embeddings(database::vault::Db db);

// The width of the vectors `model_id` of provider `provider_id` returns: 768 for "local" without a
// request, else the length of the vector of one request embedding "probe".
// A provider other than "local" is looked up in the registry of `providers`.
[[nodiscard]] Task<Result<std::uint64_t>> probe_embedding_dim(database::vault::Db db,
                                                              std::shared_ptr<models::providers::ProviderStore> providers,
                                                              std::string provider_id,
                                                              std::string model_id, EmbedderTimings timings = {});

}  // namespace tavrin::memory
