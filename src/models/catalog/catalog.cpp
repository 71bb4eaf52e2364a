#include "models/catalog/catalog.hpp"

#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "models/routing/stream.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::models::catalog {
namespace {

using nlohmann::ordered_json;

bool is_catalog_token(std::string_view text) {
  if (text.empty() || text.size() > 200) return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

Result<CatalogModel> parse_catalog_model(const ordered_json& value) {
  static constexpr JsonField kFields[] = {
      {"id", JsonFieldType::string, true},
      {"resolved_model", JsonFieldType::string, true},
      {"family", JsonFieldType::string, true},
  };
  TAVRIN_RETURN_IF_ERROR(check_json_record(value, "struct CatalogModel", kFields));
  return CatalogModel{value["id"].get<std::string>(), value["resolved_model"].get<std::string>(),
                      value["family"].get<std::string>()};
}

ordered_json catalog_model_json(const CatalogModel& model) {
  ordered_json out = ordered_json::object();
  out["id"] = model.id;
  out["resolved_model"] = model.resolved_model;
  out["family"] = model.family;
  return out;
}

struct CachedCatalog {
  std::string account_key;
  Catalog catalog;
  std::chrono::steady_clock::time_point fetched_at;
};

}  // namespace

struct ManagedCatalog::State {
  std::mutex setup_mutex;
  CatalogTransport transport;  // guarded by setup_mutex
  AsyncMutex cache_mutex;
  std::optional<CachedCatalog> slot;  // guarded by cache_mutex

  CatalogTransport current_transport() {
    std::lock_guard lock(setup_mutex);
    return transport;
  }

  std::chrono::steady_clock::time_point steady_now() {
    std::shared_ptr<const tavrin::Clock> clock;
    {
      std::lock_guard lock(setup_mutex);
      clock = transport.clock;
    }
    return clock->monotonic_now();
  }

  Task<Result<std::string>> load_credential_identity() {
    auto current = current_transport();
    if (!current.load_stored_credentials) co_return fail(std::string(routing::kSignInRequired));
    Task<Result<std::string>> loading = current.load_stored_credentials();
    co_return co_await std::move(loading);
  }
};

Status validate_managed_catalog(const Catalog& catalog) {
  if (catalog.wire != "responses" || catalog.registry_version.empty() || catalog.auto_model.id != "auto" ||
      catalog.models.size() > kMaxCatalogModels) {
    return fail(std::string(kInvalidCatalogText));
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(catalog.models.size() + 1);
  auto check = [&seen](const CatalogModel& model) {
    return is_catalog_token(model.id) && is_catalog_token(model.resolved_model) && is_catalog_token(model.family) &&
           seen.insert(model.id).second;
  };
  if (!check(catalog.auto_model)) return fail(std::string(kInvalidMetadataText));
  for (const CatalogModel& model : catalog.models) {
    if (!check(model)) return fail(std::string(kInvalidMetadataText));
  }
  return {};
}

ordered_json catalog_json(const Catalog& catalog) {
  ordered_json out = ordered_json::object();
  out["wire"] = catalog.wire;
  out["registry_version"] = catalog.registry_version;
  out["auto"] = catalog_model_json(catalog.auto_model);
  ordered_json models = ordered_json::array();
  for (const CatalogModel& model : catalog.models) models.push_back(catalog_model_json(model));
  out["models"] = std::move(models);
  return out;
}

Result<Catalog> parse_managed_catalog(std::string_view text) {
  auto invalid = [] { return fail(std::string(kInvalidResponseText)); };
  auto document = parse_ordered_json_strict(text);
  if (!document) return invalid();
  static constexpr JsonField kFields[] = {
      {"wire", JsonFieldType::string, true},
      {"registry_version", JsonFieldType::string, true},
      {"auto", JsonFieldType::any, true},
      {"models", JsonFieldType::any, true},
  };
  if (!check_json_record(*document, "struct Catalog", kFields)) return invalid();
  Catalog catalog;
  catalog.wire = (*document)["wire"].get<std::string>();
  catalog.registry_version = (*document)["registry_version"].get<std::string>();
  auto auto_model = parse_catalog_model((*document)["auto"]);
  if (!auto_model) return invalid();
  catalog.auto_model = std::move(*auto_model);
  const ordered_json& models = (*document)["models"];
  if (!models.is_array()) return invalid();
  catalog.models.reserve(models.size());
  for (const ordered_json& entry : models) {
    auto model = parse_catalog_model(entry);
    if (!model) return invalid();
    catalog.models.push_back(std::move(*model));
  }
  return catalog;
}

Task<Result<Catalog>> read_managed_catalog(HttpBodyStream response) {
  const int status = response.status();
  if (status < 200 || status > 299) co_return fail("Managed model catalog returned HTTP " + std::to_string(status));
  std::string body;
  for (;;) {
    auto chunk = co_await response.next();
    if (!chunk) co_return fail(std::string(kInvalidResponseText));
    if (!*chunk) break;
    // Counted as the pieces arrive, so a server that never stops costs at most the cap.
    if (body.size() + (*chunk)->size() > kMaxCatalogBodyBytes) {
      response.cancel();
      co_return fail(std::string(kTooLargeText));
    }
    body += **chunk;
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(Catalog catalog, parse_managed_catalog(body));
  TAVRIN_CO_RETURN_IF_ERROR(validate_managed_catalog(catalog));
  co_return catalog;
}

ManagedCatalog::ManagedCatalog(CatalogTransport transport) : state_(std::make_unique<State>()) {
  state_->transport = std::move(transport);
}

ManagedCatalog::~ManagedCatalog() = default;

void ManagedCatalog::set_transport(CatalogTransport transport) {
  {
    std::lock_guard lock(state_->setup_mutex);
    state_->transport = std::move(transport);
  }
  // A catalogue fetched through another transport, or at another clock's time, is not reused.
  auto lock = state_->cache_mutex.lock_blocking();
  state_->slot.reset();
}

Task<Result<Catalog>> ManagedCatalog::request(bool picker_opened) {
  auto transport = state_->current_transport();
  if (!transport.send_catalog_request) co_return fail(std::string(routing::kSignInRequired));
  const std::chrono::milliseconds limit = std::chrono::seconds(10);
  Task<Result<HttpBodyStream>> sending = transport.send_catalog_request(picker_opened, limit);
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream response, co_await std::move(sending));
  Task<Result<Catalog>> reading = read_managed_catalog(std::move(response));
  co_return co_await std::move(reading);
}

Task<Result<Catalog>> ManagedCatalog::fetch(bool picker_opened) {
  State& cache = *state_;
  auto key = co_await cache.load_credential_identity();
  if (!key) {
    auto lock = co_await cache.cache_mutex.lock();
    cache.slot.reset();
    co_return std::unexpected(std::move(key).error());
  }
  auto lock = co_await cache.cache_mutex.lock();
  if (cache.slot && cache.slot->account_key == *key &&
      std::chrono::duration_cast<std::chrono::seconds>(cache.steady_now() - cache.slot->fetched_at) <=
          kCatalogReuseAge) {
    auto again = co_await cache.load_credential_identity();
    if (!again) {
      cache.slot.reset();
      co_return std::unexpected(std::move(again).error());
    }
    if (*again != *key) {
      cache.slot.reset();
      co_return fail(std::string(kCredentialsChangedText));
    }
    co_return cache.slot->catalog;
  }
  cache.slot.reset();
  Task<Result<Catalog>> requesting = request(picker_opened);
  TAVRIN_CO_ASSIGN_OR_RETURN(Catalog catalog, co_await std::move(requesting));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string after, co_await cache.load_credential_identity());
  if (after != *key) co_return fail(std::string(kCredentialsChangedText));
  cache.slot = CachedCatalog{*key, catalog, cache.steady_now()};
  co_return catalog;
}

std::shared_ptr<ManagedCatalog> managed_catalog_of(const platform::framework::AppHandle& app) {
  if (auto kept = app.try_state<ManagedCatalog>()) return kept;
  return std::make_shared<ManagedCatalog>();
}

}  // namespace tavrin::models::catalog
