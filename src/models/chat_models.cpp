#include "models/chat_models.hpp"

#include <array>
#include <map>
#include <mutex>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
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
  static const std::vector<LocalModelSpec> models = {
      {"gemma-4-e4b", "Gemma 4 E4B", "Q4_K_M", "gemma-4-E4B-it-Q4_K_M.gguf", ""},
      {"gemma-4-26b-a4b", "Gemma 4 26B A4B", "UD-Q4_K_M", "gemma-4-26B-A4B-it-UD-Q4_K_M.gguf", "26B"},
  };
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
