#include "models/providers/commands.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "models/providers/chat_wire.hpp"
#include "models/providers/provider_list.hpp"
#include "models/providers/provider_urls.hpp"
#include "models/routing/local_chat.hpp"
#include "web/url_rules.hpp"

namespace tavrin::models::providers {
namespace {

using nlohmann::ordered_json;

}  // namespace

namespace {

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A browser reads an address of a web scheme with any run of slashes and backslashes after the colon, and a
// backslash before its query as a slash, dropping tabs and line breaks: "http:example.com" followed by a
// backslash and "v1" is http://example.com/v1. Written here the way the URL parser takes it.
std::string as_browser_reads(std::string text) {
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return text;
  std::string scheme = text.substr(0, colon);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  constexpr std::array<std::string_view, 5> kWebSchemes = {"http", "https", "ws", "wss", "ftp"};
  if (std::find(kWebSchemes.begin(), kWebSchemes.end(), scheme) == kWebSchemes.end()) return text;
  std::size_t rest = colon + 1;
  while (rest < text.size() && (text[rest] == '/' || text[rest] == '\\')) ++rest;
  std::string out = scheme + "://";
  for (std::size_t i = rest; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '?' || c == '#') {
      out.append(text, i, std::string::npos);
      break;
    }
    out += c == '\\' ? '/' : c;
  }
  return out;
}

}  // namespace

std::optional<std::string> display_base_url(std::string_view stored) {
  if (auto normalized = normalize_provider_base_url(stored)) return std::move(*normalized);
  const std::string trimmed = as_browser_reads(std::string(trim_unicode_space(stored)));
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
                  CURLUE_OK) {
    return std::nullopt;
  }
  // A host beyond ASCII is shown in its IDNA form, as the URL standard writes it; one without is no URL.
  if (!web::use_ascii_host(url.get())) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == '\0') {
    curl_free(host);
    return std::nullopt;
  }
  std::string lower_host(host);
  curl_free(host);
  for (char& c : lower_host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (curl_url_set(url.get(), CURLUPART_HOST, lower_host.c_str(), 0) != CURLUE_OK) return std::nullopt;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    if (curl_url_set(url.get(), part, nullptr, 0) != CURLUE_OK) return std::nullopt;
  }
  char* written = nullptr;
  // The scheme's own port is no part of the address as a browser writes it.
  if (curl_url_get(url.get(), CURLUPART_URL, &written, CURLU_NO_DEFAULT_PORT) != CURLUE_OK || written == nullptr) {
    return std::nullopt;
  }
  std::string out(written);
  curl_free(written);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Task<Result<ordered_json>> list_providers_command(ProviderStore& registry, bool include_managed_catalog,
                                                  bool picker_opened, ManagedCatalogFetch fetch_catalog) {
  std::optional<ordered_json> catalog;
  if (include_managed_catalog && fetch_catalog) {
    // A catalogue that cannot be had only leaves it out of the answer.
    auto fetched = co_await fetch_catalog(picker_opened);
    if (fetched) catalog = std::move(*fetched);
  }
  // A registry that cannot be read lists the built-in providers; the status report says it is unreadable.
  ProvidersFile loaded = co_await registry.load_providers();
  ordered_json views = ordered_json::array();
  for (const ProviderListRow& row : provider_list_rows(std::move(loaded.providers), catalog)) {
    views.push_back(to_json(row));
  }
  co_return views;
}

Task<Result<ordered_json>> get_default_target_command(ProviderStore& registry) {
  const std::optional<std::string> target = co_await registry.load_default_target();
  co_return target ? ordered_json(*target) : ordered_json(nullptr);
}

Task<Result<ordered_json>> set_default_target_command(ProviderStore& registry, std::optional<std::string> target) {
  if (target) {
    const auto colon = target->find(':');
    if (colon != std::string::npos && target->substr(0, colon) == "local" && !routing::local_chat_enabled()) {
      co_return fail(std::string(kLocalModelNeedsOnDevice));
    }
    TAVRIN_CO_RETURN_IF_ERROR(check_default_target(*target));
  }
  AsyncMutex::Lock lock = co_await registry.lock_edits();
  TAVRIN_CO_ASSIGN_OR_RETURN(ProvidersFile file, co_await registry.read_for_edit());
  file.default_target = std::move(target);
  TAVRIN_CO_RETURN_IF_ERROR(co_await registry.save(std::move(file)));
  co_return ordered_json(nullptr);
}

Task<Result<ordered_json>> test_provider_command(std::string base_url, std::optional<std::string> api_key) {
  TAVRIN_CO_ASSIGN_OR_RETURN(ProviderClient chosen, provider_client_for_url(base_url));
  HttpClientRequest request("GET", chosen.base_url + "/models");
  request.timeout = kProviderTestLimit;
  if (api_key && !api_key->empty()) request.set_header("Authorization", "Bearer " + *api_key, HeaderValue::sensitive);
  auto response = co_await chosen.client.open(std::move(request));
  if (!response) co_return fail("request failed: " + response.error().what());
  const int status = response->status();
  if (status < 200 || status > 299) {
    co_return fail("endpoint returned HTTP " + std::to_string(status) + " " + std::string(http_reason_phrase(status)));
  }
  // The reply's head has come: a body that breaks off or stalls past the limit is one that could not be read.
  auto body = co_await response->read_all();
  if (!body) co_return fail("parse failed: " + body.error().what());
  auto reply = parse_json(*body);
  if (!reply) co_return fail("parse failed: " + reply.error().what());
  if (!reply->is_object() || !reply->contains("data") || !(*reply)["data"].is_array()) {
    co_return fail("response does not contain a model data array");
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<std::string> ids, model_ids_from_list((*reply)["data"]));
  co_return ordered_json(ids);
}

Task<Result<ordered_json>> upsert_provider_command(ProviderStore& registry, ProviderInput provider) {
  TAVRIN_CO_RETURN_IF_ERROR(co_await registry.upsert(provider_from_input(std::move(provider))));
  co_return ordered_json(nullptr);
}

Task<Result<ordered_json>> set_provider_api_key_command(ProviderStore& registry, std::string id,
                                                        std::string api_key) {
  AsyncMutex::Lock lock = co_await registry.lock_edits();
  TAVRIN_CO_ASSIGN_OR_RETURN(ProvidersFile file, co_await registry.read_for_edit());
  TAVRIN_CO_RETURN_IF_ERROR(set_provider_key(file, id, api_key));
  TAVRIN_CO_RETURN_IF_ERROR(co_await registry.save(std::move(file)));
  registry.forget_id(id);
  co_return ordered_json(nullptr);
}

Task<Result<ordered_json>> delete_provider_command(ProviderStore& registry, std::string id,
                                                   EmbeddingReset embedding) {
  AsyncMutex::Lock lock = co_await registry.lock_edits();
  TAVRIN_CO_ASSIGN_OR_RETURN(ProvidersFile file, co_await registry.read_for_edit());
  auto& list = file.providers;
  if (std::any_of(list.begin(), list.end(), [&](const Provider& p) { return p.id == id && p.builtin; })) {
    co_return fail(std::string(kBuiltinNotRemovable));
  }
  const auto removed = std::erase_if(list, [&](const Provider& p) { return p.id == id; });
  if (removed == 0) co_return ordered_json(false);
  if (file.default_target && !file.default_target->starts_with("strategy:")) {
    const auto colon = file.default_target->find(':');
    if (colon != std::string::npos && file.default_target->substr(0, colon) == id) file.default_target.reset();
  }
  bool reset = false;
  if (embedding.current_provider_id && embedding.current_provider_id() == id) {
    TAVRIN_CO_RETURN_IF_ERROR(co_await embedding.reset_to_default());
    reset = true;
  }
  TAVRIN_CO_RETURN_IF_ERROR(co_await registry.save(std::move(file)));
  co_return ordered_json(reset);
}

}  // namespace tavrin::models::providers
