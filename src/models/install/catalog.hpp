// The downloadable model catalogue as the installer sees it: where each model file goes in the app
// data folder, and a chat model row as the interface lists it.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "models/chat_models.hpp"

namespace tavrin::models::install {

// <app data root>/models, joined with `subdir` when it is not empty; none without an app data root.
std::optional<std::filesystem::path> models_folder(std::string_view subdir = {});
// <models folder>/<model folder>/<file name> of a chat model; none without an app data root.
std::optional<std::filesystem::path> local_model_file_path(const LocalModelSpec& spec);
// None also when the row has no projector.
std::optional<std::filesystem::path> chat_projector_path(const LocalModelSpec& spec);
std::optional<std::filesystem::path> embed_model_file();

inline constexpr std::string_view kEmbedModelFilename = "embeddinggemma-300M-Q8_0.gguf";

// The row with its serialised members in their fixed order (digests and the model tag stay out).
nlohmann::ordered_json local_model_spec_json(const LocalModelSpec& spec);
// Every row, in table order: the `list_chat_models` answer.
nlohmann::ordered_json list_chat_models_json();

}  // namespace tavrin::models::install
