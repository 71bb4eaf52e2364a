// The provider records as the AI Model settings list them (a row never carries a key, only whether one
// is set; the maker cloud's row lists the managed catalogue's models), and the reachability checks of a
// list of providers run together with their results handed back in list order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.hpp"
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

// What one check is given of a record, and what it tells.
struct ProviderCheckInput {
  std::string id;
  std::string display_name;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
};
enum class ProviderCheckOutcome { reachable = 0, key_refused = 1, unexpected_answer = 2, unreachable = 3, invalid_url = 4 };
struct ProviderCheckResult {
  std::string display_name;
  ProviderCheckOutcome outcome = ProviderCheckOutcome::unreachable;
};
using ProviderCheck = std::function<Task<ProviderCheckResult>(ProviderCheckInput)>;

// Starts one check per record, all at once on the awaiting task's executor, and answers their results in
// record order whatever order they finish in.
Task<std::vector<ProviderCheckResult>> collect_provider_checks(std::vector<Provider> records, ProviderCheck check);

}  // namespace tavrin::models::providers
