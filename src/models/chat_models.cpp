#include "models/chat_models.hpp"

#include <array>
#include <map>
#include <mutex>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "models/install/sources.hpp"
#include "models/local_endpoint.hpp"
#include "platform/account_context.hpp"

namespace tavrin::models {
namespace {

std::mutex g_ports_mutex;
std::map<LocalServerRole, LocalServerPort> g_recorded_ports;

std::optional<std::filesystem::path> account_profile_dir() {
  auto account = platform::current_account_id();
  if (!account) return std::nullopt;
  auto dir = platform::profile_dir_for_user(*account);
  if (!dir) return std::nullopt;
  return *dir;
}

}  // namespace

const std::vector<LocalModelSpec>& builtin_chat_models() {
  static const std::vector<LocalModelSpec> models = [] {
    const std::string hub = install::model_hub_base();
    return std::vector<LocalModelSpec>{
        {.id = "gemma-4-e4b",
         .display_name = "Gemma 4 E4B",
         .quant = "Q4_K_M",
         .chat_filename = "gemma-4-E4B-it-Q4_K_M.gguf",
         .subdir = "",
         .tier = ModelTier::small,
         .chat_url = hub + "/unsloth/gemma-4-E4B-it-GGUF/resolve/199c9033dcd2e11a8f2d516a862e47d542a4d878/"
                           "gemma-4-E4B-it-Q4_K_M.gguf",
         .ollama_size_label = "9.6 GB",
         .ollama_ram_label = "~16 GB RAM",
         .mmproj_filename = "mmproj-F16.gguf",
         .mmproj_url = hub + "/unsloth/gemma-4-E4B-it-GGUF/resolve/199c9033dcd2e11a8f2d516a862e47d542a4d878/"
                             "mmproj-F16.gguf",
         .size_label = "4.7 GB",
         .chat_size_bytes = 5046586573,
         .ollama_size_bytes = 10307921510,
         .ram_label = "~16 GB RAM",
         .description = "Fast and lightweight \u2014 recommended for most laptops.",
         .ollama_tag = "gemma4:e4b"},
        {.id = "gemma-4-26b-a4b",
         .display_name = "Gemma 4 26B A4B",
         .quant = "UD-Q4_K_M",
         .chat_filename = "gemma-4-26B-A4B-it-UD-Q4_K_M.gguf",
         .subdir = "26B",
         .tier = ModelTier::large,
         .chat_url = hub + "/unsloth/gemma-4-26B-A4B-it-GGUF/resolve/b19ae878a3d8d38352d69c370321f94ff98023a0/"
                           "gemma-4-26B-A4B-it-UD-Q4_K_M.gguf",
         .ollama_size_label = "18 GB",
         .ollama_ram_label = "~32 GB RAM",
         .mmproj_filename = "mmproj-F16.gguf",
         .mmproj_url = hub + "/unsloth/gemma-4-26B-A4B-it-GGUF/resolve/b19ae878a3d8d38352d69c370321f94ff98023a0/"
                             "mmproj-F16.gguf",
         .size_label = "16.9 GB",
         .chat_size_bytes = 18145361100,
         .ollama_size_bytes = 19327352832,
         .ram_label = "~32 GB RAM",
         .description = "Mixture-of-experts \u2014 26B total params (3.8B active per token). Much higher quality on "
                        "complex tasks; needs significantly more memory.",
         .ollama_tag = "gemma4:26b"},
    };
  }();
  return models;
}

std::optional<LocalModelSpec> builtin_chat_model(std::string_view id) {
  for (const auto& spec : builtin_chat_models()) {
    if (spec.id == id) return spec;
  }
  return std::nullopt;
}

LocalModelSpec active_chat_model() {
  if (auto dir = account_profile_dir()) {
    if (auto text = read_file(*dir / "model.txt", 4096)) {
      if (auto spec = builtin_chat_model(trim_unicode_space(*text))) return *spec;
    }
  }
  return builtin_chat_models().front();
}

std::optional<std::filesystem::path> models_dir() {
  auto dir = account_profile_dir();
  if (!dir) return std::nullopt;
  return *dir / "models";
}

std::optional<std::uint64_t> chat_model_file_size(const LocalModelSpec& spec) {
  auto dir = models_dir();
  if (!dir) return std::nullopt;
  auto file = spec.subdir.empty() ? *dir / spec.chat_filename : *dir / spec.subdir / spec.chat_filename;
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  return size;
}

std::vector<InstalledChatModel> list_local_chat_models() {
  const std::string active = active_chat_model().id;
  std::vector<InstalledChatModel> installed;
  for (const auto& spec : builtin_chat_models()) {
    auto size = chat_model_file_size(spec);
    if (!size) continue;
    installed.push_back({spec.id, spec.display_name, spec.quant, size, spec.id == active});
  }
  return installed;
}

LocalServerPort local_server_port(LocalServerRole role) {
  {
    std::lock_guard lock(g_ports_mutex);
    if (auto it = g_recorded_ports.find(role); it != g_recorded_ports.end()) return it->second;
  }
  switch (role) {
    case LocalServerRole::chat:
      return {env_port("TAVRIN_CHAT_PORT", 41101), false};
    case LocalServerRole::embed:
      return {env_port("TAVRIN_EMBED_PORT", 41102), false};
    case LocalServerRole::asr:
      return {env_port("TAVRIN_ASR_PORT", 41104), false};
  }
  return {};
}

void record_local_server_port(LocalServerRole role, std::optional<LocalServerPort> port) {
  std::lock_guard lock(g_ports_mutex);
  if (port) {
    g_recorded_ports[role] = *port;
  } else {
    g_recorded_ports.erase(role);
  }
}

}  // namespace tavrin::models
