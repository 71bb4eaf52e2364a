#include "status/network_probes.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "local_tls/local_tls.hpp"
#include "models/providers/commands.hpp"
#include "models/providers/provider_urls.hpp"
#include "platform/account_context.hpp"
#include "status/redaction.hpp"
#include "status/runners.hpp"
#include "web/fetch.hpp"

namespace tavrin::status {
namespace {

namespace fs = std::filesystem;
using models::providers::Provider;
using models::providers::ProviderKind;

constexpr std::chrono::seconds kRequestLimit{3};

// A connection or handshake that could not be made in time is a time-out too, though its text may only
// say "SSL connection timeout".
bool timed_out(const Error& error) {
  if (error.code() == "timeout" || error.code() == "connect_timeout") return true;
  return error.what().find("timed out") != std::string::npos;
}

// The body up to `limit` bytes; beyond it the read stops with "response exceeds {limit} limit".
Task<Result<std::string>> read_bounded(HttpBodyStream& stream, std::size_t limit) {
  const std::string too_large = "response exceeds " + web::format_byte_limit(limit) + " limit";
  if (auto length = stream.headers().get("content-length")) {
    std::uint64_t announced = 0;
    if (std::from_chars(length->data(), length->data() + length->size(), announced).ec == std::errc() &&
        announced > limit) {
      co_return std::unexpected(Error(too_large));
    }
  }
  std::string body;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > limit) co_return std::unexpected(Error(too_large));
    body += **chunk;
  }
  co_return body;
}

Task<EndpointProbeOutcome> send_probe(const EndpointProbeRequest& request, ProbeClients& clients) {
  using Kind = EndpointProbeOutcome::Kind;
  std::optional<HttpClient> client = request.client;
  if (!client && request.provider) {
    // The provider's own client class for its URL (the URL is the normalised base followed by a path).
    auto chosen = models::providers::provider_client_for_url(request.url);
    if (!chosen) co_return EndpointProbeOutcome{Kind::failed, false, 0};
    client = chosen->client;
  } else if (!client) {
    const auto& shared = clients.endpoint_client();
    if (!shared) co_return EndpointProbeOutcome{Kind::failed, false, 0};
    client = *shared;
  }
  HttpClientRequest http(request.head ? "HEAD" : "GET", request.url);
  http.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  if (request.bearer && !request.bearer->empty()) {
    http.set_header("Authorization", "Bearer " + *request.bearer, HeaderValue::sensitive);
  }
  auto opened = co_await client->open(std::move(http));
  if (!opened) co_return EndpointProbeOutcome{timed_out(opened.error()) ? Kind::timed_out : Kind::failed, false, 0};
  const auto status = static_cast<std::uint16_t>(opened->status());
  if (!request.provider || status < 200 || status > 299) {
    std::move(*opened).finish_in_background();
    co_return EndpointProbeOutcome{Kind::response, false, status};
  }
  auto body = co_await read_bounded(*opened, kModelListLimit);
  if (!body) {
    const bool large = body.error().what().starts_with("response exceeds ");
    co_return EndpointProbeOutcome{large ? Kind::too_large : Kind::failed, false, status};
  }
  auto parsed = parse_json(*body);
  const bool models_ok = parsed && parse_model_list(*parsed).has_value();
  co_return EndpointProbeOutcome{Kind::model_list, models_ok, status};
}

// Both probes take the first answer as the answer.
HttpClientConfig probe_config(const std::shared_ptr<ExtraCaFiles>& ca_files) {
  HttpClientConfig config;
  config.environment = read_http_environment(ca_files);
  config.proxy = ProxyMode::none;
  config.follow_redirects = false;
  return config;
}

}  // namespace

struct ProbeClients::Clients {
  std::once_flag endpoint_made;
  std::optional<Result<HttpClient>> endpoint;
  std::once_flag health_made;
  std::optional<Result<HttpClient>> health;
};

ProbeClients::ProbeClients(std::shared_ptr<ExtraCaFiles> ca_files)
    : ca_files_(std::move(ca_files)), clients_(std::make_unique<Clients>()) {}

ProbeClients::~ProbeClients() = default;

const Result<HttpClient>& ProbeClients::endpoint_client() {
  std::call_once(clients_->endpoint_made, [this] {
    HttpClientConfig config = probe_config(ca_files_);
    config.min_tls = TlsVersion::v1_2;
    // Outside hosts are reached the way the program's own secure client reaches them, through the user's
    // proxy when one is set: a direct attempt would report a feed unreachable that the program can reach.
    config.proxy = ProxyMode::system;
    auto built = HttpClient::create(std::move(config));
    if (!built) built = std::unexpected(Error(built.error()).add_context("status probe client"));
    clients_->endpoint.emplace(std::move(built));
  });
  return *clients_->endpoint;
}

const Result<HttpClient>& ProbeClients::health_client() {
  std::call_once(clients_->health_made, [this] {
    HttpClientConfig config = probe_config(ca_files_);
    config.extra_ca_pem = local_tls::local_ca_pem();
    clients_->health.emplace(HttpClient::create(std::move(config)));
  });
  return *clients_->health;
}

Result<std::vector<std::string>> parse_model_list(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::unexpected(Error("response does not contain a model data array"));
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) {
    return std::unexpected(Error("response does not contain a model data array"));
  }
  std::vector<std::string> ids;
  for (const auto& model : *data) {
    if (!model.is_object() || !model.contains("id") || !model["id"].is_string()) {
      return std::unexpected(Error("response contains a model without a string id"));
    }
    ids.push_back(model["id"].get<std::string>());
  }
  return ids;
}

std::shared_ptr<EndpointCache::Entry> EndpointCache::entry(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kEndpointCacheKeys && !entries_.contains(key)) entries_.clear();
  auto& slot = entries_[key];
  if (!slot) slot = std::make_shared<Entry>();
  return slot;
}

Task<EndpointProbeOutcome> probe_endpoint_cached(EndpointCache& cache, EndpointProbeRequest request) {
  std::shared_ptr<EndpointCache::Entry> entry = cache.entry(request.key);
  std::optional<EndpointProbeOutcome> stale;
  {
    std::lock_guard lock(entry->mutex);
    if (entry->stored) {
      if (cache.clock().monotonic_now() - entry->stored->second <= kProbeCacheLife) co_return entry->stored->first;
      stale = entry->stored->first;
    }
  }
  bool expected = false;
  if (!entry->in_flight.compare_exchange_strong(expected, true)) {
    if (stale) co_return *stale;
    if (!request.own_request_when_busy) co_return EndpointProbeOutcome{EndpointProbeOutcome::Kind::timed_out, false, 0};
    // Nothing timed out: ask on its own, within its own limit, and leave storing to the running probe.
    co_return co_await send_probe(request, cache.clients());
  }
  // A probe dropped mid-request stores nothing and frees the key for the next one.
  InFlightGuard guard(entry->in_flight);
  const EndpointProbeOutcome outcome = co_await send_probe(request, cache.clients());
  const MonotonicTime stored_at = cache.clock().monotonic_now();
  {
    std::lock_guard lock(entry->mutex);
    entry->stored.emplace(outcome, stored_at);
  }
  co_return outcome;
}

// --- custom providers ------------------------------------------------------------------------------

void add_active_provider(const std::vector<Provider>& providers, std::string_view id, std::vector<Provider>& list) {
  if (list.size() >= 3) return;
  if (std::any_of(list.begin(), list.end(), [&](const Provider& p) { return p.id == id; })) return;
  // The first saved custom provider of that id with a base URL: an entry of the same id that is none (a
  // hand-edited file may repeat an id) does not hide a later one that is.
  for (const Provider& provider : providers) {
    if (provider.id != id || provider.builtin || provider.kind != ProviderKind::open_ai_compatible) continue;
    if (!provider.base_url || trim_unicode_space(lossy_utf8(*provider.base_url)).empty()) continue;
    list.push_back(provider);
    return;
  }
}

std::vector<Provider> select_active_providers(const models::providers::ProvidersFile& settings,
                                              const std::vector<models::routing::ComplexityStrategy>& strategies,
                                              const std::vector<ChatRoutingTarget>& chat_targets) {
  std::vector<Provider> list;
  auto add_strategy = [&](std::string_view id) {
    for (const auto& strategy : strategies) {
      if (strategy.id != id) continue;
      add_active_provider(settings.providers, strategy.fast.provider_id, list);
      add_active_provider(settings.providers, strategy.strong.provider_id, list);
      return;
    }
  };
  if (settings.default_target) {
    const std::string_view target = *settings.default_target;
    if (target.starts_with("strategy:")) {
      add_strategy(target.substr(9));
    } else if (!target.starts_with("harness:")) {
      if (auto colon = target.find(':'); colon != std::string_view::npos) {
        add_active_provider(settings.providers, target.substr(0, colon), list);
      }
    }
  }
  for (const ChatRoutingTarget& target : chat_targets) {
    if (target.kind == ChatRoutingTarget::Kind::strategy) {
      add_strategy(target.id);
    } else {
      add_active_provider(settings.providers, target.id, list);
    }
  }
  return list;
}

Task<ProviderCheckResult> probe_custom_provider(EndpointCache& cache, Provider provider) {
  auto normalised = models::providers::normalize_provider_base_url(provider.base_url.value_or(""));
  if (!normalised) co_return ProviderCheckResult{provider.id, ProviderCheckOutcome::url_not_allowed};
  EndpointProbeRequest request{.key = "custom-provider:" + *normalised,
                               .url = *normalised + "/models",
                               .bearer = provider.api_key,
                               .head = false,
                               .provider = true};
  const EndpointProbeOutcome outcome = co_await probe_endpoint_cached(cache, std::move(request));
  using Kind = EndpointProbeOutcome::Kind;
  ProviderCheckOutcome mapped = ProviderCheckOutcome::unreachable;
  switch (outcome.kind) {
    case Kind::too_large: mapped = ProviderCheckOutcome::not_openai_compatible; break;
    case Kind::model_list:
      mapped = outcome.models_ok ? ProviderCheckOutcome::authorized : ProviderCheckOutcome::not_openai_compatible;
      break;
    case Kind::response:
      if (outcome.status >= 200 && outcome.status <= 299) {
        mapped = ProviderCheckOutcome::not_openai_compatible;
      } else if (outcome.status == 401 || outcome.status == 403) {
        mapped = ProviderCheckOutcome::credentials_rejected;
      }
      break;
    case Kind::failed:
    case Kind::timed_out: break;
  }
  co_return ProviderCheckResult{provider.id, mapped};
}

// --- update feed, local servers, memory bridge -----------------------------------------------------

Task<UpdateFeedOutcome> update_feed_probe(EndpointCache& cache, std::optional<std::string> endpoint) {
  if (!endpoint) co_return UpdateFeedOutcome::unreachable;
  EndpointProbeRequest request{.key = "update-feed", .url = *endpoint, .bearer = std::nullopt, .head = false, .provider = false};
  const EndpointProbeOutcome outcome = co_await probe_endpoint_cached(cache, std::move(request));
  if (outcome.kind == EndpointProbeOutcome::Kind::timed_out) co_return UpdateFeedOutcome::timed_out;
  if (outcome.kind == EndpointProbeOutcome::Kind::response && outcome.status >= 200 && outcome.status <= 399) {
    co_return UpdateFeedOutcome::reachable;
  }
  co_return UpdateFeedOutcome::unreachable;
}

namespace {

std::string status_with_reason(int status) {
  return fmt::format("{} {}", status, models::providers::http_reason_phrase(status));
}

// The error's display text already carries its whole chain of causes.
std::string chained_text(const Error& error) { return error.what(); }

}  // namespace

std::optional<std::string> log_error_excerpt(const std::string& path) {
  constexpr std::size_t kTailBytes = 16'384;
  // A FIFO, link or folder in the log's place holds no excerpt (a FIFO would stop the probe on open).
  // One byte more than kept tells whether the log is longer than the tail.
  auto bytes = read_state_file_tail(path, kTailBytes + 1);
  if (!bytes) return std::nullopt;
  const bool cut = bytes->size() > kTailBytes;
  std::string text = lossy_utf8(std::string_view(*bytes).substr(cut ? 1 : 0));
  if (cut) {
    const auto newline = text.find('\n');
    text = newline == std::string::npos ? std::string() : text.substr(newline + 1);
  }
  std::vector<std::string> lines;
  std::size_t end = text.size();
  while (lines.size() < 4 && end > 0) {
    std::size_t begin = text.rfind('\n', end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::string line = text.substr(begin, end - begin);
    std::string lower = line;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos) {
      lines.emplace_back(trim_unicode_space(line));
    }
    if (begin == 0) break;
    end = begin - 1;
  }
  if (lines.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& line : lines) joined += (joined.empty() ? "" : " | ") + line;
  return truncate_with_ellipsis(joined, kStatusTextChars);
}

std::optional<std::string> profile_log_path(std::string_view name) {
  auto account = platform::current_account_id();
  if (!account) return std::nullopt;
  auto profile = platform::profile_dir_for_user(*account);
  if (!profile) return std::nullopt;
  return (fs::path(*profile) / "logs" / std::string(name)).string();
}

Task<std::optional<std::string>> server_health_probe(std::shared_ptr<ProbeClients> clients, bool expected,
                                                     std::string base_url, std::string path,
                                                     std::optional<std::string> log_name,
                                                     std::optional<std::string> earlier_error) {
  if (!expected) co_return std::nullopt;
  const std::string url = base_url + path;
  std::optional<std::string> probe_text;
  const auto& client = clients->health_client();
  if (!client) {
    probe_text = redact_home_paths(fmt::format("health probe {} failed: {}", url, chained_text(client.error())));
  } else {
    HttpClientRequest request("GET", url);
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
    models::providers::authorize_local_request(request, base_url);
    auto answer = co_await client->send(std::move(request));
    if (!answer) {
      probe_text = redact_home_paths(fmt::format("health probe {} failed: {}", url, chained_text(answer.error())));
    } else if (answer->status < 200 || answer->status > 299) {
      probe_text = redact_home_paths(fmt::format("health probe {} returned HTTP {}", url, status_with_reason(answer->status)));
    }
  }
  std::optional<std::string> excerpt;
  if (log_name) {
    if (auto log = profile_log_path(*log_name)) excerpt = log_error_excerpt(*log);
  }
  std::optional<std::string_view> a, b, c;
  if (probe_text) a = *probe_text;
  if (earlier_error) b = *earlier_error;
  if (excerpt) c = *excerpt;
  co_return join_status_details({a, b, c});
}

Task<BridgeLiveOutcome> memory_bridge_health_probe(bool memory_running, std::optional<std::uint16_t> port) {
  using Kind = BridgeLiveOutcome::Kind;
  if (!memory_running) co_return BridgeLiveOutcome{Kind::not_run, {}};
  if (!port) co_return BridgeLiveOutcome{Kind::failed, "memory bridge state is unavailable"};
  auto config = local_tls::local_tls_client_builder(local_tls::local_ca_pem());
  if (!config) co_return BridgeLiveOutcome{Kind::failed, config.error().what()};
  config->proxy = ProxyMode::none;
  config->follow_redirects = false;
  auto client = HttpClient::create(std::move(*config));
  if (!client) co_return BridgeLiveOutcome{Kind::failed, "Cannot initialize memory TLS probe"};
  HttpClientRequest request("GET", fmt::format("https://127.0.0.1:{}/healthz", *port));
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  auto opened = co_await client->open(std::move(request));
  if (!opened) {
    co_return BridgeLiveOutcome{Kind::failed, "memory bridge health request failed: " + chained_text(opened.error())};
  }
  const int status = opened->status();
  auto body = co_await read_bounded(*opened, 65'536);
  if (!body) {
    if (body.error().what().starts_with("response exceeds ")) {
      co_return BridgeLiveOutcome{Kind::failed, "memory bridge health response exceeded the 64 KiB limit"};
    }
    co_return BridgeLiveOutcome{Kind::failed, "memory bridge response could not be read: " + body.error().what()};
  }
  auto parsed = parse_json(*body);
  if (!parsed) co_return BridgeLiveOutcome{Kind::failed, "memory bridge returned invalid JSON: " + parsed.error().what()};
  const bool ok = parsed->is_object() && parsed->contains("ok") && (*parsed)["ok"].is_boolean() &&
                  (*parsed)["ok"].get<bool>() && parsed->contains("service") && (*parsed)["service"].is_string() &&
                  (*parsed)["service"].get<std::string>() == "tavrin-memory-bridge";
  if (status >= 200 && status <= 299 && ok) co_return BridgeLiveOutcome{Kind::live, {}};
  co_return BridgeLiveOutcome{
      Kind::failed,
      fmt::format("memory bridge returned HTTP {} with an unexpected health payload", status_with_reason(status))};
}

}  // namespace tavrin::status
