// Which model embeds the memory: `embedding.json` in the account's profile folder, read afresh by every
// reader (no cache), shown and changed by the interface, reset when its provider is deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory {

// The width the on-device model `embeddinggemma` produces, and the vector table's width as created.
inline constexpr std::uint64_t DEFAULT_DIM = 768;

struct EmbeddingConfig {
  std::string provider_id;  // "local" for the on-device server, else a provider record's id
  std::string model_id;
  std::uint64_t dim = 0;
  friend bool operator==(const EmbeddingConfig&, const EmbeddingConfig&) = default;
};

struct LoadedEmbeddingConfig {
  EmbeddingConfig config;
  bool invalid = false;  // the file existed but could not be read or was not a configuration
};

// Provider "local", model "embeddinggemma", DEFAULT_DIM.
EmbeddingConfig default_embedding_config();

// <signed-in account's profile>/embedding.json; none without an account or a profile folder.
std::optional<std::filesystem::path> embedding_config_path();

// The record from its object form (the three snake-case keys; others ignored) or its array form (the
// three values in field order). Values are taken as they are. Failures read as the record readers'
// ("missing field `dim`", "invalid value: integer `-1`, expected u64", "invalid type: string \"x\",
// expected struct EmbeddingConfig", "invalid length 2, expected struct EmbeddingConfig with 3 elements").
// `repeated` names the keys the record's text gave more than once, of which the parsed value kept the last:
// the first that is a field is refused where it stands ("duplicate field `dim`"), as a record argument is.
[[nodiscard]] Result<EmbeddingConfig> embedding_config_from_json(const nlohmann::ordered_json& value,
                                                                 std::span<const std::string> repeated = {});
nlohmann::ordered_json embedding_config_to_json(const EmbeddingConfig& config);

// The stored configuration, or the default one when the file is missing (flag clear) or unreadable or
// invalid (flag set). Never fails.
LoadedEmbeddingConfig load_embedding_config();

// Refuses a provider or model id that is empty after trimming white space and a zero dimension, then
// writes the record (two-space indented, no final newline) as given. Failures are the interface's texts.
[[nodiscard]] Status save_embedding_config(const EmbeddingConfig& config);

// Applies a configuration's model and dimension to the running memory's index; fails while no memory
// runtime runs.
[[nodiscard]] Task<Status> reindex_memory_embeddings(platform::framework::AppHandle app, std::string model_id,
                                                     std::uint64_t dim);

// What deleting the configured provider does: the default configuration goes to the memory index when
// memory runs (an index that is not open has nothing to apply it to), then it is stored.
[[nodiscard]] Task<Status> reset_embedding_config_to_default(platform::framework::AppHandle app);

}  // namespace tavrin::memory
