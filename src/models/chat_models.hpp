// The built-in on-device chat models, which of them the account has active (`model.txt`) and where
// their files lie, and the on-device servers' ports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "models/local_endpoint.hpp"

namespace tavrin::models {

enum class ModelTier { small, medium, large };

// One row of the built-in chat model table. Its download URLs and pinned digests are the installer's
// (models/install/sources.hpp); the URLs here are the ones shown to the interface.
struct LocalModelSpec {
  std::string id;
  std::string display_name;
  std::string quant;
  ModelTier tier = ModelTier::small;
  std::string chat_filename;
  std::string chat_url{};
  std::optional<std::string> ollama_size_label{};
  std::optional<std::string> ollama_ram_label{};
  std::optional<std::string> mmproj_filename{};
  std::optional<std::string> mmproj_url{};
  std::string subdir;  // inside the models folder; empty for the folder itself
  std::string size_label{};
  std::uint64_t chat_size_bytes = 0;
  std::optional<std::uint64_t> ollama_size_bytes{};
  std::string ram_label{};
  std::string description{};
  std::string ollama_tag{};
  friend bool operator==(const LocalModelSpec&, const LocalModelSpec&) = default;
};

// Gemma 4 E4B ("gemma-4-e4b", the default) first, then Gemma 4 26B A4B ("gemma-4-26b-a4b").
const std::vector<LocalModelSpec>& builtin_chat_models();
// The entry with exactly this id, or none.
std::optional<LocalModelSpec> builtin_chat_model(std::string_view id);

struct ActiveChatModel {
  LocalModelSpec spec;
  // A stored choice existed but could not be used (unreadable, or no built-in id).
  bool fell_back = false;
};
// The entry named by the profile's trimmed `model.txt` (exact, case-sensitive); the first entry when the
// file is missing (fell_back false) or unreadable or names no built-in model (fell_back true).
ActiveChatModel active_chat_model_choice();
// The profile's `model.txt`; none without an account.
std::optional<std::filesystem::path> active_chat_model_path();
LocalModelSpec active_chat_model();
// Writes the id as the whole of `model.txt`. Failures: "Could not resolve the local application data
// directory for model selection", "create <folder>: <error>", "write <path>: <error>".
[[nodiscard]] Status save_active_chat_model(std::string_view id);

// <app data root>/models, joined with `subdir` when not empty; none without an app data root.
std::optional<std::filesystem::path> models_dir(std::string_view subdir = {});
// None also when the model has no projector.
std::optional<std::filesystem::path> chat_mmproj_path(const LocalModelSpec& spec);
// <models>/embed/embeddinggemma-300M-Q8_0.gguf.
std::optional<std::filesystem::path> embed_model_path();
// Whether the file's metadata can be read.
bool file_present(const std::optional<std::filesystem::path>& path);
std::optional<std::uint64_t> installed_chat_model_size(const LocalModelSpec& spec);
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
std::vector<InstalledChatModel> list_installed_chat_models();
std::vector<InstalledChatModel> list_local_chat_models();
// The first entry whose id differs from `id`.
std::optional<InstalledChatModel> first_other_installed(const std::vector<InstalledChatModel>& installed, std::string_view id);

struct LocalServerPort {
  std::uint16_t port = 0;
  bool plain_http = false;
};
// The recorded endpoint of a started server, else TAVRIN_CHAT_PORT / TAVRIN_EMBED_PORT / TAVRIN_ASR_PORT,
// else 41101 / 41102 / 41104, over HTTPS.
LocalServerPort local_server_port(LocalServerRole role);
// Records where a server runs (none forgets it); tests record plain-HTTP fakes this way.
void record_local_server_port(LocalServerRole role, std::optional<LocalServerPort> port);

}  // namespace tavrin::models
