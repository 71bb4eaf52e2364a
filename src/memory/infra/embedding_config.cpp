#include "memory/infra/embedding_config.hpp"

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "memory/infra/runtime.hpp"
#include "platform/account_context.hpp"

namespace tavrin::memory {
namespace {

std::optional<std::filesystem::path> embedding_config_path() {
  auto account = platform::current_account_id();
  if (!account) return std::nullopt;
  auto dir = platform::profile_dir_for_user(*account);
  if (!dir) return std::nullopt;
  return *dir / "embedding.json";
}

}  // namespace

EmbeddingConfig default_embedding_config() { return EmbeddingConfig{"local", "embeddinggemma", 768}; }

LoadedEmbeddingConfig load_embedding_config() {
  LoadedEmbeddingConfig loaded{default_embedding_config(), false};
  auto path = embedding_config_path();
  if (!path) return loaded;
  auto text = read_state_file(*path, 1 << 20);
  if (!text) {
    loaded.invalid = !is_not_found(text.error());
    return loaded;
  }
  auto value = parse_json_strict(*text);
  if (!value || !value->is_object() || !(*value)["provider_id"].is_string() || !(*value)["model_id"].is_string() ||
      !(*value)["dim"].is_number_unsigned()) {
    loaded.invalid = true;
    return loaded;
  }
  loaded.config = EmbeddingConfig{(*value)["provider_id"].get<std::string>(), (*value)["model_id"].get<std::string>(),
                                  (*value)["dim"].get<std::uint64_t>()};
  return loaded;
}

Status save_embedding_config(const EmbeddingConfig& config) {
  if (config.provider_id.empty()) return fail("embedding provider_id is required");
  if (config.model_id.empty()) return fail("embedding model_id is required");
  if (config.dim == 0) return fail("embedding dim must be > 0");
  auto path = embedding_config_path();
  if (!path) return fail("local_ai_home unavailable; can't persist embedding config");
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail("create " + path->parent_path().string() + ": " + ec.message());
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["provider_id"] = config.provider_id;
  value["model_id"] = config.model_id;
  value["dim"] = config.dim;
  return atomic_write_file(*path, value.dump(2));
}

Status reindex_memory_embeddings(const platform::framework::AppHandle& app, const std::string& /*model_id*/,
                                 std::uint64_t dim) {
  if (dim == 0) return fail("embedding dim must be > 0");
  if (!app.try_state<MemoryRuntime>()) return fail("memory runtime is not running; can't re-index embeddings");
  // The runtime's vector index is not built yet, so there is nothing to re-index.
  return {};
}

}  // namespace tavrin::memory
