// The embedding client: one text in, one vector out, from the on-device embedding server or from an
// OpenAI-compatible provider as `embedding.json` and the provider settings name it. Resolution and
// probing never fail (they fall back to the on-device server, and answer false); embedding errors are
// returned, never logged or retried.
//
//   Embedder embedder = co_await load_embedder(runtime.db, runtime.model_road.providers);
//   if (co_await probe_embedder(embedder)) {
//     TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<float> vector, co_await embed_with_configured_provider(embedder, text));
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/infra/embedding_config.hpp"
#include "models/providers/registry.hpp"

namespace tavrin::memory {

inline constexpr std::string_view kLocalEmbeddingModel = "embeddinggemma";

// The time budgets of the client's requests; tests shorten them.
struct EmbedderTimings {
  std::chrono::milliseconds local_probe{std::chrono::seconds(2)};
  std::chrono::milliseconds remote_probe{std::chrono::seconds(5)};
  std::chrono::milliseconds embed_request{std::chrono::seconds(60)};
};

struct RemoteEmbedder {
  std::string base_url;  // the provider record's, as stored
  std::string model;
  std::optional<std::string> api_key;
  friend bool operator==(const RemoteEmbedder&, const RemoteEmbedder&) = default;
};

// A plain value, only read once resolved; safe to share between tasks.
struct Embedder {
  database::vault::Db db;  // for the users (the backfill reads chunks and writes vectors through it)
  std::string model;
  // "https://127.0.0.1:<port>" of the on-device server ("http://" while it runs in plaintext); used
  // only without `remote`.
  std::string base_url;
  std::optional<RemoteEmbedder> remote;
  std::uint64_t dim = DEFAULT_DIM;  // what the users compare with the vector table; never checked here
};

// The on-device server with "embeddinggemma" and DEFAULT_DIM.
Embedder local_embedder_target(database::vault::Db db);

// The resolution against the given provider records, in registry order: "local" (exactly) keeps the
// on-device server with the configured model and dimension; the first open_ai_compatible record of the
// configured id that has a base URL serves remotely; anything else is the on-device default.
Embedder embedder_for_providers(database::vault::Db db, const EmbeddingConfig& config,
                                const std::vector<models::providers::Provider>& providers);
// The same against the registry of `providers` as it is now.
[[nodiscard]] Task<Embedder> embedder_from_config(database::vault::Db db, EmbeddingConfig config,
                                                  std::shared_ptr<models::providers::ProviderStore> providers);
// The same for the stored configuration (its unreadable flag ignored).
[[nodiscard]] Task<Embedder> load_embedder(database::vault::Db db,
                                           std::shared_ptr<models::providers::ProviderStore> providers);

// One attempt, no retry: GET /health (/api/version while the on-device server runs in plaintext) or the
// provider's /models; true for a 2xx answer.
[[nodiscard]] Task<bool> probe_embedder(Embedder embedder, EmbedderTimings timings = {});

// POSTs {"model", "input"} to /v1/embeddings on the device or <provider base>/embeddings and answers the
// first item's vector. Errors: "embedder POST /embeddings: <cause>", "embedder http <code> <reason>",
// "embedder response parse: <cause>", "embedder returned no data", "embedder returned empty embedding",
// and the provider URL checks' own texts.
[[nodiscard]] Task<Result<std::vector<float>>> embed_with_configured_provider(Embedder embedder, std::string text,
                                                                              EmbedderTimings timings = {});

// The memory bridge takes 32 bytes for its secret (core/crypto.hpp).
using ::tavrin::random_hex_token;

}  // namespace tavrin::memory
