#include "memory/infra/embedder.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "models/chat_models.hpp"
#include "models/local_endpoint.hpp"
#include "models/providers/commands.hpp"
#include "models/providers/provider_urls.hpp"

namespace tavrin::memory {

namespace providers = models::providers;
using database::vault::Db;

namespace embedder_impl {

models::LocalServerPort embed_server() { return models::local_server_port(models::LocalServerRole::embed); }

std::string local_origin(const models::LocalServerPort& server) {
  return std::string(server.plain_http ? "http" : "https") + "://127.0.0.1:" + std::to_string(server.port);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

void set_bearer(HttpClientRequest& request, const std::optional<std::string>& key) {
  if (key) request.set_header("Authorization", "Bearer " + *key, HeaderValue::sensitive);
}

Task<bool> answers_2xx(const HttpClient& client, HttpClientRequest request) {
  auto response = co_await client.open(std::move(request));
  // Only the status counts; dropping the stream ends the transfer.
  co_return response && is_success(response->status());
}

// Every item's vector of an OpenAI-style embeddings answer; members other than `data` and `embedding`
// are ignored.
Result<std::vector<std::vector<float>>> parse_embeddings(std::string_view body) {
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::json value, parse_json(body));
  if (!value.is_object()) return fail("invalid type: expected struct Resp");
  auto data = value.find("data");
  if (data == value.end()) return fail("missing field `data`");
  if (!data->is_array()) return fail("invalid type: `data` is not a sequence");
  std::vector<std::vector<float>> items;
  items.reserve(data->size());
  for (const nlohmann::json& item : *data) {
    auto embedding = item.is_object() ? item.find("embedding") : item.end();
    if (!item.is_object() || embedding == item.end()) return fail("missing field `embedding`");
    if (!embedding->is_array()) return fail("invalid type: `embedding` is not a sequence");
    std::vector<float>& vector = items.emplace_back();
    vector.reserve(embedding->size());
    for (const auto& number : *embedding) {
      if (!number.is_number()) return fail("invalid type: `embedding` holds a value that is not a number");
      vector.push_back(number.get<float>());
    }
  }
  return items;
}

// The first item's vector; further items are ignored.
Result<std::vector<float>> first_embedding(std::string_view body) {
  auto items = parse_embeddings(body);
  if (!items) return fail(std::move(items).error().add_context("embedder response parse"));
  if (items->empty()) return fail("embedder returned no data");
  if (items->front().empty()) return fail("embedder returned empty embedding");
  return std::move(items->front());
}

Task<Result<std::vector<float>>> post_embedding(const HttpClient& client, std::string url,
                                                std::optional<std::string> key, std::string model, std::string text,
                                                std::chrono::milliseconds timeout) {
  HttpClientRequest request("POST", std::move(url));
  request.set_header("Content-Type", "application/json");
  set_bearer(request, key);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = std::move(model);
  body["input"] = std::move(text);
  try {
    request.body = body.dump();
  } catch (const std::exception& e) {  // a text that is not UTF-8
    co_return fail(Error(e.what()).add_context("embedder POST /embeddings"));
  }
  request.timeout = timeout;
  auto stream = co_await client.open(std::move(request));
  if (!stream) co_return fail(std::move(stream).error().add_context("embedder POST /embeddings"));
  const int status = stream->status();
  if (!is_success(status)) {
    co_return fail("embedder http " + std::to_string(status) + " " +
                   std::string(providers::http_reason_phrase(status)));
  }
  auto answer = co_await stream->read_all();
  if (!answer) co_return fail(std::move(answer).error().add_context("embedder response parse"));
  co_return first_embedding(*answer);
}

}  // namespace embedder_impl

using namespace embedder_impl;

Embedder local_embedder_target(Db db) {
  return Embedder{std::move(db), std::string(kLocalEmbeddingModel), local_origin(embed_server()), std::nullopt,
                  DEFAULT_DIM};
}

Embedder embedder_for_providers(Db db, const EmbeddingConfig& config,
                                const std::vector<providers::Provider>& records) {
  Embedder embedder = local_embedder_target(std::move(db));
  if (config.provider_id == "local") {
    embedder.model = config.model_id;
    embedder.dim = config.dim;
    return embedder;
  }
  for (const providers::Provider& record : records) {
    if (record.id != config.provider_id || record.kind != providers::ProviderKind::open_ai_compatible ||
        !record.base_url) {
      continue;
    }
    embedder.remote = RemoteEmbedder{*record.base_url, config.model_id, record.api_key};
    embedder.model = config.model_id;
    embedder.dim = config.dim;
    return embedder;
  }
  // No usable provider: the on-device model, whose width matches the vector table as created.
  return embedder;
}

Task<Embedder> embedder_from_config(Db db, EmbeddingConfig config, std::shared_ptr<providers::ProviderStore> providers) {
  if (config.provider_id == "local") co_return embedder_for_providers(std::move(db), config, {});
  providers::ProviderRegistry registry = co_await providers->load_registry();
  co_return embedder_for_providers(std::move(db), config, registry.file.providers);
}

Task<Embedder> load_embedder(Db db, std::shared_ptr<providers::ProviderStore> providers) {
  EmbeddingConfig config = load_embedding_config().config;
  Task<Embedder> resolving = embedder_from_config(std::move(db), std::move(config), std::move(providers));
  co_return co_await std::move(resolving);
}

Task<bool> probe_embedder(Embedder embedder, EmbedderTimings timings) {
  if (!embedder.remote) {
    // Asked again: the server may have changed to or from plaintext since the resolution.
    HttpClientRequest request("GET", embedder.base_url + (embed_server().plain_http ? "/api/version" : "/health"));
    request.timeout = timings.local_probe;
    Task<bool> probing = answers_2xx(models::local_http_client(), std::move(request));
    co_return co_await std::move(probing);
  }
  auto chosen = providers::provider_client_for_url(embedder.remote->base_url);
  if (!chosen) co_return false;
  HttpClientRequest request("GET", chosen->base_url + "/models");
  request.timeout = timings.remote_probe;
  set_bearer(request, embedder.remote->api_key);
  Task<bool> probing = answers_2xx(chosen->client, std::move(request));
  co_return co_await std::move(probing);
}

Task<Result<std::vector<float>>> embed_with_configured_provider(Embedder embedder, std::string text,
                                                                EmbedderTimings timings) {
  if (!embedder.remote) {
    std::optional<std::string> key = providers::local_server_api_key(embedder.base_url);
    Task<Result<std::vector<float>>> posting =
        post_embedding(models::local_http_client(), embedder.base_url + "/v1/embeddings", std::move(key),
                       std::move(embedder.model), std::move(text), timings.embed_request);
    co_return co_await std::move(posting);
  }
  RemoteEmbedder& remote = *embedder.remote;
  auto base = providers::normalize_provider_base_url(remote.base_url);
  if (!base) co_return fail(std::move(base).error());
  auto chosen = providers::provider_client_for_url(*base + "/embeddings");
  if (!chosen) co_return fail(std::move(chosen).error());
  Task<Result<std::vector<float>>> posting =
      post_embedding(chosen->client, std::move(chosen->base_url), std::move(remote.api_key), std::move(remote.model),
                     std::move(text), timings.embed_request);
  co_return co_await std::move(posting);
}

}  // namespace tavrin::memory
