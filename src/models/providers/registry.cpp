#include "models/providers/registry.hpp"

#include <cstdlib>
#include <mutex>

namespace tavrin::models::providers {
namespace {

constexpr std::string_view kConfiguredMakerApiBase = TAVRIN_MAKER_API_BASE_DEFAULT;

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
  Provider local{"local", ProviderKind::local, "On-device", std::nullopt, std::nullopt, true};
  Provider cloud{"tavrin", ProviderKind::open_ai_compatible, "Tavrin", maker_api_base() + "/v1/openrouter",
                 std::nullopt, true};
  return {std::move(local), std::move(cloud)};
}

Task<ProviderRegistry> load_provider_registry() {
  // The provider store is not built yet: the built-in records, with nothing restored.
  co_return ProviderRegistry{builtin_providers(), ProviderNotice{}};
}

}  // namespace tavrin::models::providers
