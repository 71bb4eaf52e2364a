#include "models/providers/provider_list.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "models/providers/commands.hpp"

namespace tavrin::models::providers {

namespace {

constexpr std::string_view kMakerCloudId = "tavrin";

}  // namespace

std::vector<ProviderListRow> provider_list_rows(std::vector<Provider> records,
                                                const std::optional<nlohmann::ordered_json>& catalog) {
  std::vector<ProviderListRow> rows;
  rows.reserve(records.size());
  for (Provider& record : records) {
    ProviderListRow row;
    row.id = std::move(record.id);
    row.kind = provider_kind_text(record.kind);
    row.display_name = std::move(record.display_name);
    if (record.base_url) row.base_url = display_base_url(*record.base_url);
    row.has_api_key = record.api_key && !trim_unicode_space(*record.api_key).empty();
    row.builtin = record.builtin;
    if (row.id == kMakerCloudId) {
      row.models = {"auto"};
      if (catalog) {
        auto models = catalog->find("models");
        if (models != catalog->end() && models->is_array()) {
          for (const auto& model : *models) {
            if (model.is_object() && model.contains("id") && model["id"].is_string()) row.models.push_back(model["id"]);
          }
        }
        row.managed_catalog = *catalog;
      }
    } else {
      row.models = std::move(record.models);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::ordered_json to_json(const ProviderListRow& row) {
  nlohmann::ordered_json view = nlohmann::ordered_json::object();
  view["id"] = row.id;
  view["kind"] = row.kind;
  view["display_name"] = row.display_name;
  view["base_url"] = row.base_url ? nlohmann::ordered_json(*row.base_url) : nlohmann::ordered_json(nullptr);
  view["has_api_key"] = row.has_api_key;
  view["models"] = row.models;
  view["builtin"] = row.builtin;
  if (row.managed_catalog) view["managed_catalog"] = *row.managed_catalog;
  return view;
}

}  // namespace tavrin::models::providers
