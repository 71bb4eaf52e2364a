#include "models/providers/provider_urls.hpp"

#include <mutex>
#include <unordered_map>

#include "models/local_endpoint.hpp"
#include "web/url_rules.hpp"

namespace tavrin::models::providers {
namespace {

constexpr auto kProviderRequestLimit = std::chrono::seconds(300);
// Base URL texts whose normalised form a set remembers: a busy gateway asks for the same few providers on
// every request, and parsing a URL costs more than the rest of the choice.
constexpr std::size_t kRememberedUrls = 64;

}  // namespace

Result<std::string> normalize_provider_base_url(std::string_view base_url) {
  TAVRIN_ASSIGN_OR_RETURN(std::string normalized, web::validate_https_url(base_url));
  // The rules passed no backslash or control character, so a '?' or '#' anywhere can only start a query
  // or a fragment; the parser drops an empty one when writing, so look at what was given.
  if (normalized.find_first_of("?#") != std::string::npos || base_url.find_first_of("?#") != std::string_view::npos) {
    return fail(std::string(kProviderUrlQuery));
  }
  while (!normalized.empty() && normalized.back() == '/') normalized.pop_back();
  return normalized;
}

HttpClientConfig provider_client_builder(std::string_view normalized_base_url, HttpClientConfig config) {
  config.min_tls = TlsVersion::v1_2;
  config.follow_redirects = false;
  // A provider on this machine answers on the gateway's own lane, over connections the lane keeps.
  config.loopback_lanes = true;
  if (normalized_base_url.starts_with("http://")) {
    config.proxy = ProxyMode::none;
  } else {
    config.https_only = true;
    config.proxy = ProxyMode::system;
  }
  return config;
}

struct ProviderClients::Slots {
  std::mutex mutex;
  // State below is protected by mutex.
  std::optional<Result<HttpClient>> https;
  std::optional<Result<HttpClient>> loopback;
  // Accepted base URL texts as given, with their normalised forms; refusals are not kept.
  std::unordered_map<std::string, std::string> normalized;
};

ProviderClients::ProviderClients() : ProviderClients([](HttpClientConfig config) { return HttpClient::create(std::move(config)); }) {}
ProviderClients::ProviderClients(std::shared_ptr<ExtraCaFiles> ca_files)
    : ProviderClients([ca_files = std::move(ca_files)](HttpClientConfig config) {
        config.environment = read_http_environment(ca_files);
        return HttpClient::create(std::move(config));
      }) {}
ProviderClients::ProviderClients(Builder build) : build_(std::move(build)), slots_(std::make_unique<Slots>()) {}
ProviderClients::~ProviderClients() = default;

Result<ProviderClient> ProviderClients::for_url(std::string_view base_url) {
  std::optional<std::string> normalized;
  {
    std::lock_guard lock(slots_->mutex);
    if (auto it = slots_->normalized.find(std::string(base_url)); it != slots_->normalized.end()) {
      normalized = it->second;
    }
  }
  if (!normalized) {
    TAVRIN_ASSIGN_OR_RETURN(normalized, normalize_provider_base_url(base_url));
    std::lock_guard lock(slots_->mutex);
    if (slots_->normalized.size() >= kRememberedUrls) slots_->normalized.clear();
    slots_->normalized.emplace(std::string(base_url), *normalized);
  }
  const bool loopback = normalized->size() >= 7 && normalized->starts_with("http://");
  std::lock_guard lock(slots_->mutex);
  auto& slot = loopback ? slots_->loopback : slots_->https;
  if (!slot) {
    HttpClientConfig config = provider_client_builder(*normalized, HttpClientConfig{});
    config.total_timeout = kProviderRequestLimit;
    Result<HttpClient> built = build_(std::move(config));
    // The cause is dropped: the user can do nothing with it, and it is not retried.
    slot = built ? std::move(built) : Result<HttpClient>(fail(std::string(kProviderClientFailed)));
  }
  if (!*slot) return fail(slot->error().what());
  return ProviderClient{std::move(*normalized), **slot};
}

ProviderClients& process_provider_clients(const std::shared_ptr<ExtraCaFiles>& ca_files) {
  // Never destroyed: at exit its clients' connections would be closed through runtimes and lanes that
  // the exit has already torn down.
  static ProviderClients* const clients = new ProviderClients(ca_files);
  return *clients;
}

Result<ProviderClient> provider_client_for_url(std::string_view base_url) {
  return process_provider_clients().for_url(base_url);
}

std::optional<std::string> local_server_api_key(std::string_view origin) { return models::local_server_api_key(origin); }

HttpClientRequest& authorize_local_request(HttpClientRequest& request, std::string_view base_url) {
  if (auto key = local_server_api_key(base_url)) {
    request.set_header("Authorization", "Bearer " + *key, HeaderValue::sensitive);
  }
  return request;
}

}  // namespace tavrin::models::providers
