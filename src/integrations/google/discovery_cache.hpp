// Google's Discovery documents, downloaded and kept for a day in the user's discovery cache: a fresh
// cache file serves; otherwise Google's public Discovery service is asked, then the service's own
// Discovery endpoint, and the download is written over the cache file as received, before it is read
// (to a temporary file renamed over it, so no reader ever sees half a file).
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(RestDescription gmail,
//                              co_await load_discovery_document(services, "gmail", "v1", cache_dir));
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "integrations/google/discovery.hpp"

namespace tavrin::integrations::google {

inline constexpr std::size_t kMaxDiscoveryDocument = std::size_t{16} << 20;

struct DiscoveryFetchServices {
  std::shared_ptr<const Clock> clock = shared_real_clock();
  // Extra certificates and fixed addresses of the HTTPS clients; each download sets its own time-out.
  HttpClientConfig client_config{};
  // Google's public Discovery service, followed by /discovery/v1/apis/<service>/<version>/rest.
  std::string public_discovery_origin = "https://www.googleapis.com";
  // The service's own endpoint, "{service}" standing for the service name, followed by
  // /$discovery/rest?version=<version>.
  std::string service_discovery_origin = "https://{service}.googleapis.com";
  // The largest document read; a longer body is one that cannot be read. The services' documents are
  // some hundreds of kilobytes (the largest Google publishes a few megabytes); the general answer cap of
  // 64 MiB would let a bad answer cost the parse a gigabyte.
  std::size_t max_document_bytes = kMaxDiscoveryDocument;
};

// The name check: "Identifier cannot be empty", "Invalid API identifier: <value>".
[[nodiscard]] Result<std::string> validate_api_identifier(std::string_view value);

// The text of a cache file written at most 86,400 s ago (not in the future), none when it is missing or
// stale, or "Failed to read Discovery cache metadata: ..." / "Failed to read Discovery cache file: ...".
[[nodiscard]] Result<std::optional<std::string>> read_cached_discovery(const std::filesystem::path& path,
                                                                     SystemTime now);

// One download: the UTF-8 text of a 2xx answer.
[[nodiscard]] Task<Result<std::string>> fetch_discovery_document(const DiscoveryFetchServices& services,
                                                                 std::string url);

// <home>/.tavrin/integrations/google/discovery-cache, made when missing: "Could not determine home
// directory" or "Failed to create discovery cache: <error>".
[[nodiscard]] Result<std::filesystem::path> google_discovery_cache_dir();

// Without a cache folder every load downloads and nothing is written.
[[nodiscard]] Task<Result<RestDescription>> load_discovery_document(const DiscoveryFetchServices& services,
                                                                    std::string service, std::string version,
                                                                    std::optional<std::filesystem::path> cache_dir);

}  // namespace tavrin::integrations::google
