#include "models/providers/registry.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace tavrin::models::providers {
namespace {

constexpr std::string_view kConfiguredMakerApiBase = TAVRIN_MAKER_API_BASE_DEFAULT;

constexpr std::array<std::pair<ProviderKind, std::string_view>, 3> kKindTexts = {{
    {ProviderKind::local, "local"},
    {ProviderKind::open_ai_compatible, "open_ai_compatible"},
    {ProviderKind::open_ai_codex, "open_ai_codex"},
}};

constexpr JsonField kProviderFields[] = {
    {"id", JsonFieldType::string, true},
    {"kind", JsonFieldType::string, true},
    {"display_name", JsonFieldType::string, true},
    {"base_url", JsonFieldType::optional_string},
    {"api_key", JsonFieldType::optional_string},
    {"models", JsonFieldType::string_list},
    {"builtin", JsonFieldType::boolean},
};

constexpr JsonField kProvidersFileFields[] = {
    {"providers", JsonFieldType::any},
    {"default_target", JsonFieldType::optional_string},
    {"version", JsonFieldType::u32},
};

std::optional<std::string> optional_text(const nlohmann::ordered_json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

Result<Provider> read_provider(const nlohmann::ordered_json& record) {
  TAVRIN_RETURN_IF_ERROR(check_json_record(record, "struct Provider", kProviderFields));
  const auto& kind_text = record["kind"].get_ref<const std::string&>();
  auto kind = std::find_if(kKindTexts.begin(), kKindTexts.end(), [&](const auto& k) { return k.second == kind_text; });
  if (kind == kKindTexts.end())
    return fail("unknown variant `" + kind_text + "`, expected one of `local`, `open_ai_compatible`, `open_ai_codex`");
  Provider provider;
  provider.id = record["id"].get<std::string>();
  provider.kind = kind->first;
  provider.display_name = record["display_name"].get<std::string>();
  provider.base_url = optional_text(record, "base_url");
  provider.api_key = optional_text(record, "api_key");
  if (record.contains("models")) provider.models = record["models"].get<std::vector<std::string>>();
  provider.builtin = record.value("builtin", false);
  return provider;
}

std::mutex g_api_base_mutex;
std::string g_api_base_override;

}  // namespace

std::string maker_api_base() {
  std::lock_guard lock(g_api_base_mutex);
  if (!g_api_base_override.empty()) return g_api_base_override;
  const char* from_environment = std::getenv("TAVRIN_MAKER_API_BASE");
  if (from_environment != nullptr && *from_environment != '\0') return from_environment;
  return std::string(kConfiguredMakerApiBase);
}

void set_maker_api_base_for_testing(std::string base) {
  std::lock_guard lock(g_api_base_mutex);
  g_api_base_override = std::move(base);
}

std::vector<Provider> builtin_providers() {
  Provider local{.id = "local",
                 .kind = ProviderKind::local,
                 .display_name = "On-device",
                 .base_url = std::nullopt,
                 .api_key = std::nullopt,
                 .builtin = true,
                 .models = {}};
  Provider cloud{.id = "tavrin",
                 .kind = ProviderKind::open_ai_compatible,
                 .display_name = "Tavrin",
                 .base_url = maker_api_base() + "/v1/openrouter",
                 .api_key = std::nullopt,
                 .builtin = true,
                 .models = {}};
  return {std::move(local), std::move(cloud)};
}

std::string_view provider_kind_text(ProviderKind kind) {
  for (const auto& [k, text] : kKindTexts)
    if (k == kind) return text;
  return "local";
}

Result<ProvidersFile> read_providers_file(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(auto document, parse_ordered_json_strict(text));
  TAVRIN_RETURN_IF_ERROR(check_json_record(document, "struct ProvidersFile", kProvidersFileFields));
  ProvidersFile file;
  if (auto list = document.find("providers"); list != document.end()) {
    if (!list->is_array()) return fail(json_invalid_type(*list, "a sequence"));
    for (const auto& entry : *list) {
      TAVRIN_ASSIGN_OR_RETURN(auto provider, read_provider(entry));
      file.providers.push_back(std::move(provider));
    }
  }
  file.default_target = optional_text(document, "default_target");
  if (document.contains("version")) file.version = document["version"].get<std::uint32_t>();
  return file;
}

Task<ProviderRegistry> load_provider_registry() {
  // The provider store is not built yet: the built-in records, with nothing restored.
  co_return ProviderRegistry{builtin_providers(), ProviderNotice{}};
}

}  // namespace tavrin::models::providers
