#include "app/file_read_policy.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::app {
namespace {

nlohmann::ordered_json string_array(std::span<const std::string_view> items) {
  auto out = nlohmann::ordered_json::array();
  for (auto item : items) out.push_back(std::string(item));
  return out;
}

}  // namespace

nlohmann::ordered_json read_policy_descriptor() {
  auto ext_kinds = nlohmann::ordered_json::array();
  for (const auto& entry : readable_extension_kinds())
    ext_kinds.push_back(nlohmann::ordered_json::array({std::string(entry.extension), std::string(entry.kind)}));
  nlohmann::ordered_json sensitive;
  sensitive["exact"] = string_array(database::storage::sensitive_exact_names());
  sensitive["prefix"] = string_array(database::storage::sensitive_name_prefixes());
  sensitive["suffix"] = string_array(database::storage::sensitive_name_suffixes());
  nlohmann::ordered_json descriptor;
  descriptor["ext_kinds"] = std::move(ext_kinds);
  descriptor["sensitive"] = std::move(sensitive);
  return descriptor;
}

}  // namespace tavrin::app
