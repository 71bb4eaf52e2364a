// The built-in on-device chat models, which of them the account has active (`model.txt`) and where
// their files lie, and the on-device servers' ports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::models {

enum class ModelTier { small, medium, large };

// One row of the built-in chat model table. Its download URLs and pinned digests are the installer's
// (models/install/sources.hpp); the URLs here are the ones shown to the interface.
struct LocalModelSpec {
  std::string id;
  std::string display_name;
  std::string quant;
  std::string chat_filename;
  std::string subdir;  // inside the models folder; empty for the folder itself
  ModelTier tier = ModelTier::small;
  std::string chat_url{};
  std::optional<std::string> ollama_size_label{};
  std::optional<std::string> ollama_ram_label{};
  std::optional<std::string> mmproj_filename{};
  std::optional<std::string> mmproj_url{};
  std::string size_label{};
  std::uint64_t chat_size_bytes = 0;
  std::optional<std::uint64_t> ollama_size_bytes{};
  std::string ram_label{};
  std::string description{};
  std::string ollama_tag{};
  friend bool operator==(const LocalModelSpec&, const LocalModelSpec&) = default;
};

// Gemma 4 E4B ("gemma-4-e4b") first, then Gemma 4 26B A4B ("gemma-4-26b-a4b").
const std::vector<LocalModelSpec>& builtin_chat_models();
// The entry with exactly this id, or none.
std::optional<LocalModelSpec> builtin_chat_model(std::string_view id);
// The entry named by the profile's trimmed `model.txt`; the first entry when the file is missing,
// unreadable or names no built-in model.
LocalModelSpec active_chat_model();
// <profile>/models, or none without a signed-in account.
std::optional<std::filesystem::path> models_dir();
std::optional<std::uint64_t> chat_model_file_size(const LocalModelSpec& spec);

// A built-in chat model whose file is on disk.
struct InstalledChatModel {
  std::string id;
  std::string name;
  std::string quant;
  std::optional<std::uint64_t> size_bytes;
  bool active = false;
  friend bool operator==(const InstalledChatModel&, const InstalledChatModel&) = default;
};
// In table order; models whose chat file cannot be found are left out.
std::vector<InstalledChatModel> list_local_chat_models();

enum class LocalServerRole { chat, embed, asr };
struct LocalServerPort {
  std::uint16_t port = 0;
  bool plain_http = false;
};
// The recorded endpoint of a started server, else TAVRIN_CHAT_PORT / TAVRIN_EMBED_PORT / TAVRIN_ASR_PORT,
// else 41101 / 41102 / 41104, over HTTPS.
LocalServerPort local_server_port(LocalServerRole role);
// The local model runtime records where it started a server (and clears it with none).
void record_local_server_port(LocalServerRole role, std::optional<LocalServerPort> port);

}  // namespace tavrin::models
