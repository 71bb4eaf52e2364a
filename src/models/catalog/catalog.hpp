// The maker cloud's managed model catalogue: the hosted models the signed-in personal account may pick
// for the maker-cloud provider. Fetched through the signed personal transport, checked strictly (one bad
// entry rejects the whole catalogue) and kept in memory for up to 59 whole seconds per stored credential.
//
//   Task<Result<Catalog>> fetching = managed_catalog_of(app)->fetch(/*picker_opened=*/true);
//   TAVRIN_CO_ASSIGN_OR_RETURN(Catalog catalog, co_await std::move(fetching));
//   nlohmann::ordered_json shown = catalog_json(catalog);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace tavrin::platform::framework {
class AppHandle;
}

namespace tavrin::models::catalog {

inline constexpr std::string_view kInvalidCatalogText = "Invalid managed model catalog";
inline constexpr std::string_view kInvalidMetadataText = "Invalid managed model metadata";
inline constexpr std::string_view kInvalidResponseText = "Invalid model catalog response";
inline constexpr std::string_view kTooLargeText = "Managed model catalog is too large";
inline constexpr std::string_view kCredentialsChangedText = "Credentials changed while loading model catalog";
inline constexpr std::size_t kMaxCatalogModels = 500;
inline constexpr std::size_t kMaxCatalogBodyBytes = 262'144;
// The oldest cached catalogue handed out again, in whole seconds.
inline constexpr std::chrono::seconds kCatalogReuseAge{59};

struct CatalogModel {
  std::string id;
  std::string resolved_model;
  std::string family;

  bool operator==(const CatalogModel&) const = default;
};

struct Catalog {
  std::string wire;
  std::string registry_version;
  CatalogModel auto_model;  // the catalogue's `auto` entry
  std::vector<CatalogModel> models;

  bool operator==(const Catalog&) const = default;
};

// Nothing, or "Invalid managed model catalog" / "Invalid managed model metadata".
[[nodiscard]] Status validate_managed_catalog(const Catalog& catalog);

// The catalogue as the interface gets it: wire, registry_version, auto, models; each entry id,
// resolved_model, family.
nlohmann::ordered_json catalog_json(const Catalog& catalog);

// One document of the catalogue's JSON form, every key present and of its type, unknown keys skipped;
// otherwise "Invalid model catalog response". Not yet validated.
[[nodiscard]] Result<Catalog> parse_managed_catalog(std::string_view text);

// A catalogue answer whose body is unread: status, bounded body, document and validation.
[[nodiscard]] Task<Result<Catalog>> read_managed_catalog(HttpBodyStream response);

// What the catalogue needs of the personal cloud, which lives in a library built on this one and
// registers itself at start-up. Without one, both fail with the sign-in text.
struct CatalogTransport {
  // The identity of the stored personal credential, or why there is none usable.
  std::function<Task<Result<std::string>>()> load_stored_credentials;
  // One signed GET of the catalogue, each attempt limited to `limit` with the body read; a session
  // reload failure comes back as the failure text.
  std::function<Task<Result<HttpBodyStream>>(bool picker_opened, std::chrono::milliseconds limit)> send_catalog_request;
  // The clock that ages the cached catalogue (tests age it without sleeping).
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};

// The catalogue through one transport, with its cache. The program's is kept with the application, on the
// transport the personal cloud hands the start-up; tests make theirs on a transport of their own.
class ManagedCatalog {
 public:
  explicit ManagedCatalog(CatalogTransport transport = {});
  ManagedCatalog(const ManagedCatalog&) = delete;
  ManagedCatalog& operator=(const ManagedCatalog&) = delete;
  ~ManagedCatalog();

  // Replaces the transport and empties the cache.
  void set_transport(CatalogTransport transport);
  // One uncached request.
  [[nodiscard]] Task<Result<Catalog>> request(bool picker_opened);
  // Through the cache, at most one request in flight.
  [[nodiscard]] Task<Result<Catalog>> fetch(bool picker_opened);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The one the start-up kept with the application; a fresh one, without a transport, when it kept none. A
// fetch holds the pointer until it ends.
std::shared_ptr<ManagedCatalog> managed_catalog_of(const platform::framework::AppHandle& app);

}  // namespace tavrin::models::catalog
