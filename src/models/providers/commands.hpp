// The bodies of the AI Model settings' provider commands. Each answers the JSON value of the command or
// the text the interface shows; the desktop command table decodes the arguments and calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/http_reason.hpp"
#include "core/runtime.hpp"
#include "models/providers/registry.hpp"

namespace tavrin::models::providers {

inline constexpr std::string_view kLocalModelNeedsOnDevice = "turn on On-device AI before selecting a local model";
inline constexpr std::string_view kBuiltinNotRemovable = "builtin providers can't be removed";
inline constexpr std::chrono::seconds kProviderTestLimit{10};

// The listing form of a stored base URL: normalised when the rules accept it, else without
// credentials, query, fragment and trailing '/', or none when it does not parse or has no host.
std::optional<std::string> display_base_url(std::string_view stored);

// The maker cloud's managed model catalogue, or the text of why it could not be had.
using ManagedCatalogFetch = std::function<Task<Result<nlohmann::ordered_json>>(bool picker_opened)>;

// Neither fails: a registry that cannot be read answers the built-in providers and no default target.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> list_providers_command(ProviderStore& registry,
                                                                          bool include_managed_catalog,
                                                                          bool picker_opened,
                                                                          ManagedCatalogFetch fetch_catalog);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> get_default_target_command(ProviderStore& registry);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> set_default_target_command(ProviderStore& registry,
                                                                              std::optional<std::string> target);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> test_provider_command(std::string base_url,
                                                                         std::optional<std::string> api_key);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> upsert_provider_command(ProviderStore& registry,
                                                                           ProviderInput provider);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> set_provider_api_key_command(ProviderStore& registry,
                                                                                std::string id, std::string api_key);

// What delete_provider needs of the memory: its embedding configuration's provider id, and the reset to
// the default configuration (re-index, then store) when that is the deleted provider.
struct EmbeddingReset {
  std::function<std::string()> current_provider_id;
  std::function<Task<Status>()> reset_to_default;
};
[[nodiscard]] Task<Result<nlohmann::ordered_json>> delete_provider_command(ProviderStore& registry, std::string id,
                                                                           EmbeddingReset embedding);

using tavrin::http_reason_phrase;

}  // namespace tavrin::models::providers
