#include "integrations/google/discovery_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "core/service_request.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::integrations::google {
namespace {

constexpr auto kDiscoveryTimeout = std::chrono::seconds(30);
constexpr auto kCacheLifetime = std::chrono::seconds(86'400);

bool identifier_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The system's own words for a cache file that cannot be read ("Is a directory" for a folder in its
// place), without the path the file helpers put before them.
std::string cache_read_reason(const std::filesystem::path& path, const Error& error) {
  std::error_code ec;
  if (error.code() == "not_regular_file" && std::filesystem::is_directory(path, ec)) return std::strerror(EISDIR);
  return system_reason(error);
}

std::string replace_service(std::string origin, std::string_view service) {
  if (auto at = origin.find("{service}"); at != std::string::npos) origin.replace(at, 9, service);
  return origin;
}

}  // namespace

Result<std::string> validate_api_identifier(std::string_view value) {
  if (value.empty()) return fail(std::string("Identifier cannot be empty"));
  for (char c : value)
    if (!identifier_char(c)) return fail("Invalid API identifier: " + std::string(value));
  return std::string(value);
}

Result<std::optional<std::string>> read_cached_discovery(const std::filesystem::path& path, SystemTime now) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return std::optional<std::string>();
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return fail("Failed to read Discovery cache metadata: " + ec.message());
  const auto written_at = std::chrono::file_clock::to_sys(written);
  if (written_at > now || now - written_at > kCacheLifetime) return std::optional<std::string>();
  auto text = read_file(path);
  if (!text) return fail("Failed to read Discovery cache file: " + cache_read_reason(path, text.error()));
  if (!is_valid_utf8(*text)) return fail(std::string("Failed to read Discovery cache file: stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*text));
}

Task<Result<std::string>> fetch_discovery_document(const DiscoveryFetchServices& services, std::string url) {
  HttpClientConfig config = services.client_config;
  config.total_timeout = kDiscoveryTimeout;
  config.https_only = true;
  config.follow_redirects = false;
  auto client = HttpClient::create(std::move(config));
  if (!client) co_return fail(std::string("Could not initialize the secure connection"));
  HttpClientRequest request("GET", url);
  request.max_body = services.max_document_bytes;
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream response,
                             co_await tavrin::send_service_request(std::move(*client), std::move(request)));
  const int status = response.status();
  if (status < 200 || status > 299) {
    response.cancel();
    co_return fail("Discovery request failed (HTTP " + std::to_string(status) + ")");
  }
  auto body = co_await response.read_all();
  if (!body) co_return fail(std::string("Could not read the Discovery response"));
  if (!is_valid_utf8(*body)) co_return fail(std::string("Discovery response was not valid UTF-8"));
  co_return std::move(*body);
}

Task<Result<RestDescription>> load_discovery_document(const DiscoveryFetchServices& services, std::string service,
                                                      std::string version,
                                                      std::optional<std::filesystem::path> cache_dir) {
  TAVRIN_CO_RETURN_IF_ERROR(validate_api_identifier(service));
  TAVRIN_CO_RETURN_IF_ERROR(validate_api_identifier(version));
  std::optional<std::filesystem::path> cache_file;
  if (cache_dir) {
    cache_file = *cache_dir / (service + "_" + version + ".json");
    TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> cached,
                               read_cached_discovery(*cache_file, services.clock->system_now()));
    if (cached) {
      auto document = parse_rest_description(*cached);
      if (!document) co_return fail("Invalid cached Discovery document: " + std::string(document.error().what()));
      co_return std::move(*document);
    }
  }
  const std::string primary = services.public_discovery_origin + "/discovery/v1/apis/" + form_encode(service) + "/" +
                              form_encode(version) + "/rest";
  const std::string fallback =
      replace_service(services.service_discovery_origin, service) + "/$discovery/rest?version=" + form_encode(version);
  auto text = co_await fetch_discovery_document(services, primary);
  if (!text) text = co_await fetch_discovery_document(services, fallback);
  if (!text) co_return fail(text.error());
  // The copy is the download as received, written before it is read, so an unreadable answer is cached
  // too and the next day's loads report it without asking Google again.
  if (cache_file)
    ignore_error(atomic_write_file(*cache_file, *text, {.mode = 0600, .durable = false}),
                 "a failed write leaves the old cache file whole; the download is served either way");
  auto document = parse_rest_description(*text);
  if (!document) co_return fail("Invalid Discovery document: " + std::string(document.error().what()));
  co_return std::move(*document);
}

Result<std::filesystem::path> google_discovery_cache_dir() {
  auto home = platform::home_dir();
  if (!home) return fail(std::string("Could not determine home directory"));
  std::filesystem::path folder = *home / ".tavrin" / "integrations" / "google" / "discovery-cache";
  // Owner-only, like every folder the program keeps for itself; a folder that is a link of its own (kept
  // elsewhere by the user) is an existing folder, used where the link leads.
  auto made = ensure_private_dir_through_link(folder);
  // The system's words alone, as for an unreadable cache file.
  if (!made) return fail("Failed to create discovery cache: " + system_reason(made.error()));
  return std::move(*made);
}

}  // namespace tavrin::integrations::google
