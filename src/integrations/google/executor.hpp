// Running any Discovery method of Gmail, Calendar or Drive: the per-process registry of parsed Discovery
// documents (fresh for a day in memory), the method found by resource path and name and checked against
// the service's scope, and the call itself with the caller's arguments, once or page by page.
//
//   auto listed = co_await call_google_method(api, "gmail", {"users", "messages"}, "list",
//                                             {{"params", {{"userId", "me"}}}});
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "integrations/google/helper_operations.hpp"
#include "integrations/google/mod.hpp"
#include "integrations/google/discovery.hpp"
#include "integrations/google/discovery_cache.hpp"

namespace tavrin::integrations::google {
struct GoogleAccountServices;
}

namespace tavrin::integrations::google {

// The parsed documents of one process, one per service, each served for 86,400 s after it was stored
// (by the monotonic clock). An entry is only ever replaced, by the next successful load after it went
// stale; the lock is held for one lookup or one store, never while a document loads.
class DiscoveryRegistry {
 public:
  std::shared_ptr<const RestDescription> fresh(const std::string& service, MonotonicTime now) const;
  void store(const std::string& service, std::shared_ptr<const RestDescription> document, MonotonicTime now);

 private:
  struct Entry {
    std::shared_ptr<const RestDescription> document;
    MonotonicTime loaded_at;
  };
  mutable std::shared_mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, Entry> entries_;
};

// What the Google API code works with; start-up builds one for the process, tests their own.
struct GoogleApiServices {
  std::shared_ptr<const integrations::google::GoogleAccountServices> account;
  DiscoveryFetchServices discovery{};
  // The base of each API request's HTTPS client (extra certificates, fixed addresses).
  HttpClientConfig client_config{};
  // The pause between two result pages.
  std::function<Task<void>(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds delay) {
    return sleep_for(delay);
  };
  // The discovery cache folder; unset, <home>/.tavrin/integrations/google/discovery-cache, made when missing.
  std::function<Result<std::filesystem::path>()> cache_dir{};
  std::shared_ptr<DiscoveryRegistry> registry = std::make_shared<DiscoveryRegistry>();
  // The named operations of each family; an empty one declines every name.
  integrations::google::RunGoogleHelper gmail_helpers{};
  integrations::google::RunGoogleHelper calendar_helpers{};
  integrations::google::RunGoogleHelper drive_helpers{};
};

struct GoogleServiceDocument {
  integrations::google::GoogleServiceSpec spec;
  std::shared_ptr<const RestDescription> document;
};

// The service's record and document, from the registry while fresh, else loaded (cache file or
// download) and stored. "Unknown Google Workspace service: <name>" before anything is loaded.
[[nodiscard]] Task<Result<GoogleServiceDocument>> google_service_document(const GoogleApiServices& services,
                                                                          std::string service);

// The method at `resources` / `method`, refused when it lists scopes and none is the service's.
[[nodiscard]] Result<const RestMethod*> resolve_google_method(const integrations::google::GoogleServiceSpec& spec,
                                                              const RestDescription& document,
                                                              const std::vector<std::string>& resources,
                                                              std::string_view method);

// One resolved method run with the caller's arguments object: the method's JSON answer, or with
// `page_all` the array of its pages.
[[nodiscard]] Task<Result<nlohmann::json>> execute_google_method(const GoogleApiServices& services,
                                                                 const RestDescription& document,
                                                                 const RestMethod& method, nlohmann::json arguments,
                                                                 integrations::google::GoogleService service);

// Document, resolution, execution; every failure is its step's text unchanged.
[[nodiscard]] Task<Result<nlohmann::json>> call_google_method(const GoogleApiServices& services, std::string service,
                                                              std::vector<std::string> resources, std::string method,
                                                              nlohmann::json arguments);

// `call_google_method` bound to these services, for the named operations.
integrations::google::CallGoogleMethod google_method_caller(std::shared_ptr<const GoogleApiServices> services);

}  // namespace tavrin::integrations::google
