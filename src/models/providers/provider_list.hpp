// The provider records as the AI Model settings list them (a row never carries a key, only whether one
// is set; the maker cloud's row lists the managed catalogue's models).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/providers/registry.hpp"

namespace tavrin::models::providers {

struct ProviderListRow {
  std::string id;
  std::string kind;  // local, open_ai_compatible or open_ai_codex
  std::string display_name;
  std::optional<std::string> base_url;  // display_base_url of the stored one
  bool has_api_key = false;             // a key with something besides white space
  std::vector<std::string> models;
  bool builtin = false;
  std::optional<nlohmann::ordered_json> managed_catalog;  // the maker cloud's row only, when supplied

  friend bool operator==(const ProviderListRow&, const ProviderListRow&) = default;
};

// One row per record, in order. The maker cloud (id exactly "tavrin") lists "auto" and then the id of
// each entry of the catalogue's `models`, and carries the whole catalogue when one is supplied.
std::vector<ProviderListRow> provider_list_rows(std::vector<Provider> records,
                                                const std::optional<nlohmann::ordered_json>& catalog);
// The keys in field order; `managed_catalog` only when present.
nlohmann::ordered_json to_json(const ProviderListRow& row);

}  // namespace tavrin::models::providers
