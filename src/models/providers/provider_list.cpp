#include "models/providers/provider_list.hpp"

#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "models/providers/commands.hpp"

namespace tavrin::models::providers {

namespace {

constexpr std::string_view kMakerCloudId = "tavrin";

struct PendingCheck {
  AsyncEvent done;
  std::optional<ProviderCheckResult> result;
};

Task<void> run_check(ProviderCheck check, ProviderCheckInput input, std::shared_ptr<PendingCheck> pending) {
  const std::string display_name = input.display_name;
  try {
    pending->result = co_await check(std::move(input));
  } catch (...) {
    // The set is awaited in order; a check that breaks must not hold up those after it.
    pending->result = ProviderCheckResult{display_name, ProviderCheckOutcome::unreachable};
  }
  pending->done.set();
}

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

Task<std::vector<ProviderCheckResult>> collect_provider_checks(std::vector<Provider> records, ProviderCheck check) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  std::vector<std::shared_ptr<PendingCheck>> pending;
  pending.reserve(records.size());
  for (Provider& record : records) {
    auto slot = std::make_shared<PendingCheck>();
    ProviderCheckInput input{std::move(record.id), std::move(record.display_name), std::move(record.base_url),
                             std::move(record.api_key)};
    spawn(executor, run_check(check, std::move(input), slot), "provider check");
    pending.push_back(std::move(slot));
  }
  std::vector<ProviderCheckResult> results;
  results.reserve(pending.size());
  for (const auto& slot : pending) {
    (void)co_await slot->done.wait();
    results.push_back(slot->result.value_or(ProviderCheckResult{}));
  }
  co_return results;
}

}  // namespace tavrin::models::providers
