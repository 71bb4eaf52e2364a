#include "models/install/catalog.hpp"

#include <nlohmann/json.hpp>

#include "core/json_optional.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::models::install {
namespace {

std::string_view tier_name(ModelTier tier) {
  switch (tier) {
    case ModelTier::small: return "small";
    case ModelTier::medium: return "medium";
    case ModelTier::large: return "large";
  }
  return "small";
}

}  // namespace

std::optional<std::filesystem::path> models_folder(std::string_view subdir) {
  auto root = platform::app_data_root();
  if (!root) return std::nullopt;
  auto folder = *root / "models";
  if (!subdir.empty()) folder /= subdir;
  return folder;
}

std::optional<std::filesystem::path> local_model_file_path(const LocalModelSpec& spec) {
  auto folder = models_folder(spec.subdir);
  if (!folder) return std::nullopt;
  return *folder / spec.chat_filename;
}

std::optional<std::filesystem::path> chat_projector_path(const LocalModelSpec& spec) {
  auto folder = models_folder(spec.subdir);
  if (!folder || !spec.mmproj_filename) return std::nullopt;
  return *folder / *spec.mmproj_filename;
}

std::optional<std::filesystem::path> embed_model_file() {
  auto folder = models_folder("embed");
  if (!folder) return std::nullopt;
  return *folder / kEmbedModelFilename;
}

nlohmann::ordered_json local_model_spec_json(const LocalModelSpec& spec) {
  nlohmann::ordered_json out;
  out["id"] = spec.id;
  out["display_name"] = spec.display_name;
  out["quant"] = spec.quant;
  out["tier"] = std::string(tier_name(spec.tier));
  out["chat_filename"] = spec.chat_filename;
  out["chat_url"] = spec.chat_url;
  out["ollama_size_label"] = value_or_null(spec.ollama_size_label);
  out["ollama_ram_label"] = value_or_null(spec.ollama_ram_label);
  out["mmproj_filename"] = value_or_null(spec.mmproj_filename);
  out["mmproj_url"] = value_or_null(spec.mmproj_url);
  out["subdir"] = spec.subdir;
  out["size_label"] = spec.size_label;
  out["chat_size_bytes"] = spec.chat_size_bytes;
  out["ollama_size_bytes"] = value_or_null(spec.ollama_size_bytes);
  out["ram_label"] = spec.ram_label;
  out["description"] = spec.description;
  return out;
}

nlohmann::ordered_json list_chat_models_json() {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& spec : builtin_chat_models()) rows.push_back(local_model_spec_json(spec));
  return rows;
}

}  // namespace tavrin::models::install
