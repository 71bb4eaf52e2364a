// Which model embeds the memory: `embedding.json` in the account's profile folder. The memory runtime
// that re-indexes the vectors is not built yet; what other subsystems ask of the configuration is here.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory {

struct EmbeddingConfig {
  std::string provider_id;
  std::string model_id;
  std::uint64_t dim = 0;
  friend bool operator==(const EmbeddingConfig&, const EmbeddingConfig&) = default;
};

struct LoadedEmbeddingConfig {
  EmbeddingConfig config;
  bool invalid = false;  // the file existed but could not be read or was not a configuration
};

// Provider "local", model "embeddinggemma", 768 dimensions.
EmbeddingConfig default_embedding_config();
// The stored configuration, or the default one when the file is missing, unreadable or invalid.
LoadedEmbeddingConfig load_embedding_config();
// Refuses an empty provider or model and a zero dimension; written whole through a temporary file.
[[nodiscard]] Status save_embedding_config(const EmbeddingConfig& config);
// Re-indexes the memory's vectors for the model and dimension; fails while no memory runtime runs.
[[nodiscard]] Status reindex_memory_embeddings(const platform::framework::AppHandle& app, const std::string& model_id,
                                               std::uint64_t dim);

}  // namespace tavrin::memory
