// The account's provider records as routing reads them: the on-device provider `local`, the maker cloud
// `tavrin` and the user's own OpenAI-compatible or ChatGPT-account providers, with the process-wide notice
// of providers whose saved settings were restored to defaults. Until the provider store is built the
// registry holds the built-in records only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::models::providers {

enum class ProviderKind { local, open_ai_compatible, open_ai_codex };

struct Provider {
  std::string id;
  ProviderKind kind = ProviderKind::open_ai_compatible;
  std::string display_name;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  bool builtin = false;
  // Last, so the positional initialisers written before it still compile.
  std::vector<std::string> models;
  friend bool operator==(const Provider&, const Provider&) = default;
};

// The stored registry document.
struct ProvidersFile {
  std::vector<Provider> providers;
  std::optional<std::string> default_target;
  std::uint32_t version = 0;
  friend bool operator==(const ProvidersFile&, const ProvidersFile&) = default;
};

// "local", "open_ai_compatible", "open_ai_codex".
std::string_view provider_kind_text(ProviderKind kind);

// Reads the stored document: JSON with nothing but white space around it, unknown members ignored.
// `id`, `kind` and `display_name` are required in every entry; `providers` defaults to empty,
// `version` to 0, `models` to empty and `builtin` to false; `base_url`, `api_key` and `default_target`
// may be null. A repeated member, a missing required one, a value of the wrong type or an unknown kind
// fails the whole document ("invalid type: sequence, expected struct ProvidersFile", "missing field
// `kind`", "unknown variant `x`, expected one of `local`, `open_ai_compatible`, `open_ai_codex`").
[[nodiscard]] Result<ProvidersFile> read_providers_file(std::string_view text);

// Providers whose saved settings were replaced by defaults and not confirmed since.
struct ProviderNotice {
  enum class Kind { none, every_provider, listed };
  Kind kind = Kind::none;
  std::vector<std::string> provider_ids;  // listed only
  friend bool operator==(const ProviderNotice&, const ProviderNotice&) = default;
};

struct ProviderRegistry {
  std::vector<Provider> providers;
  ProviderNotice notice;
};

// The maker cloud's API origin, without a trailing slash: TAVRIN_MAKER_API_BASE when set, else the
// origin the build was configured with.
std::string maker_api_base();
// Tests point the maker cloud at a loopback fake; an empty text restores the configured origin.
void set_maker_api_base_for_testing(std::string base);

// The built-in records: `local` (on-device) and `tavrin` (the maker cloud, base "<api>/v1/openrouter").
std::vector<Provider> builtin_providers();
// Never fails: an unreadable store leaves the built-in records.
Task<ProviderRegistry> load_provider_registry();

}  // namespace tavrin::models::providers
