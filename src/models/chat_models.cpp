#include "models/chat_models.hpp"

#include <array>
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/text.hpp"
#include "models/install/catalog.hpp"
#include "models/install/sources.hpp"
#include "models/local_endpoint.hpp"
#include "platform/account_context.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::models {
namespace {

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
         .tier = ModelTier::small,
         .chat_filename = "gemma-4-E4B-it-Q4_K_M.gguf",
         .chat_url = hub + "/unsloth/gemma-4-E4B-it-GGUF/resolve/199c9033dcd2e11a8f2d516a862e47d542a4d878/"
                           "gemma-4-E4B-it-Q4_K_M.gguf",
         .ollama_size_label = "9.6 GB",
         .ollama_ram_label = "~16 GB RAM",
         .mmproj_filename = "mmproj-F16.gguf",
         .mmproj_url = hub + "/unsloth/gemma-4-E4B-it-GGUF/resolve/199c9033dcd2e11a8f2d516a862e47d542a4d878/"
                             "mmproj-F16.gguf",
         .subdir = "",
         .size_label = "4.7 GB",
         .chat_size_bytes = 5046586573,
         .ollama_size_bytes = 10307921510,
         .ram_label = "~16 GB RAM",
         .description = "Fast and lightweight \u2014 recommended for most laptops.",
         .ollama_tag = "gemma4:e4b"},
        {.id = "gemma-4-26b-a4b",
         .display_name = "Gemma 4 26B A4B",
         .quant = "UD-Q4_K_M",
         .tier = ModelTier::large,
         .chat_filename = "gemma-4-26B-A4B-it-UD-Q4_K_M.gguf",
         .chat_url = hub + "/unsloth/gemma-4-26B-A4B-it-GGUF/resolve/b19ae878a3d8d38352d69c370321f94ff98023a0/"
                           "gemma-4-26B-A4B-it-UD-Q4_K_M.gguf",
         .ollama_size_label = "18 GB",
         .ollama_ram_label = "~32 GB RAM",
         .mmproj_filename = "mmproj-F16.gguf",
         .mmproj_url = hub + "/unsloth/gemma-4-26B-A4B-it-GGUF/resolve/b19ae878a3d8d38352d69c370321f94ff98023a0/"
                             "mmproj-F16.gguf",
         .subdir = "26B",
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

ActiveChatModel active_chat_model_choice() {
  const LocalModelSpec& fallback = builtin_chat_models().front();
  auto dir = account_profile_dir();
  if (!dir) return {fallback, false};
  auto text = read_state_file(*dir / "model.txt", 4096);
  if (!text) return {fallback, !is_not_found(text.error())};
  if (auto spec = builtin_chat_model(trim_unicode_space(*text))) return {*spec, false};
  return {fallback, true};
}

std::optional<std::filesystem::path> active_chat_model_path() {
  auto dir = account_profile_dir();
  if (!dir) return std::nullopt;
  return *dir / "model.txt";
}

LocalModelSpec active_chat_model() { return active_chat_model_choice().spec; }

Status save_active_chat_model(std::string_view id) {
  auto dir = account_profile_dir();
  if (!dir) return fail("Could not resolve the local application data directory for model selection");
  // The profile folder is the owner's alone; kept elsewhere through a link of its own, it is used there.
  if (auto made = ensure_private_dir_through_link(*dir); !made) return fail("create " + dir->string() + ": " + system_reason(made.error()));
  const auto path = *dir / "model.txt";
  if (auto written = atomic_write_file(path, id, {.mode = 0644}); !written) {
    return fail("write " + path.string() + ": " + system_reason(written.error()));
  }
  return {};
}

std::optional<std::filesystem::path> models_dir(std::string_view subdir) { return install::models_folder(subdir); }

std::optional<std::filesystem::path> chat_mmproj_path(const LocalModelSpec& spec) { return install::chat_projector_path(spec); }

std::optional<std::filesystem::path> embed_model_path() { return install::embed_model_file(); }

bool file_present(const std::optional<std::filesystem::path>& path) {
  if (!path) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  return !ec && std::filesystem::exists(status);
}

std::optional<std::uint64_t> installed_chat_model_size(const LocalModelSpec& spec) {
  auto file = install::local_model_file_path(spec);
  if (!file) return std::nullopt;
  std::error_code ec;
  auto size = std::filesystem::file_size(*file, ec);
  if (ec) return std::nullopt;
  return size;
}

std::optional<std::uint64_t> chat_model_file_size(const LocalModelSpec& spec) { return installed_chat_model_size(spec); }

std::vector<InstalledChatModel> list_installed_chat_models() {
  const std::string active = active_chat_model().id;
  std::vector<InstalledChatModel> installed;
  for (const auto& spec : builtin_chat_models()) {
    auto size = installed_chat_model_size(spec);
    if (!size) continue;
    installed.push_back({spec.id, spec.display_name, spec.quant, size, spec.id == active});
  }
  return installed;
}

std::vector<InstalledChatModel> list_local_chat_models() { return list_installed_chat_models(); }

std::optional<InstalledChatModel> first_other_installed(const std::vector<InstalledChatModel>& installed, std::string_view id) {
  for (const auto& entry : installed) {
    if (entry.id != id) return entry;
  }
  return std::nullopt;
}

}  // namespace tavrin::models
