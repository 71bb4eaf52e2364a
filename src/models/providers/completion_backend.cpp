#include "models/providers/completion_backend.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "local_tls/local_tls.hpp"
#include "models/routing/decision.hpp"

namespace tavrin::models::providers {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const HttpClient& provider_http_client() {
  static const HttpClient client = [] {
    HttpClientConfig config;
    config.total_timeout = std::chrono::seconds(300);
    auto built = HttpClient::create(std::move(config));
    if (!built) {
      std::fprintf(stderr, "provider HTTP client: %s\n", built.error().what().c_str());
      std::abort();
    }
    return std::move(*built);
  }();
  return client;
}

json chat_request_body(const std::string& model, const json& messages, const std::optional<json>& tools,
                       const json& params) {
  json body = json::object();
  if (params.is_object()) body = params;
  body["model"] = model;
  body["messages"] = messages;
  body["stream"] = false;
  if (tools) body["tools"] = *tools;
  return body;
}

std::uint64_t count_at(const json& object, const json::json_pointer& pointer) {
  if (!object.contains(pointer)) return 0;
  const json& value = object.at(pointer);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() > 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return 0;
}

BackendError backend_error(const Error& error, Clock::time_point start) {
  BackendError out;
  out.message = error.what();
  out.elapsed = Clock::now() - start;
  out.kind = error.code() == "timeout" ? BackendError::Kind::timeout : BackendError::Kind::transport;
  return out;
}

BackendResult<Completion> parse_chat_completion(const std::string& body, Clock::time_point start) {
  auto parsed = parse_json_strict(body);
  if (!parsed || !parsed->is_object()) {
    BackendError error;
    error.message = "undecodable completion: " + (parsed ? std::string("expected an object") : parsed.error().what());
    error.elapsed = Clock::now() - start;
    error.kind = BackendError::Kind::undecodable;
    return std::unexpected(std::move(error));
  }
  const json& reply = *parsed;
  Completion completion;
  if (auto model = reply.find("model"); model != reply.end() && model->is_string()) completion.model = model->get<std::string>();
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object() ||
      !(*choices)[0].contains("message")) {
    completion.has_choice = false;
  } else {
    const json& choice = (*choices)[0];
    if (auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string()) {
      completion.finish_reason = reason->get<std::string>();
    }
    const json& message = choice["message"];
    if (message.is_object()) {
      if (auto content = message.find("content"); content != message.end() && content->is_string()) {
        completion.content = content->get<std::string>();
      }
      if (auto calls = message.find("tool_calls"); calls != message.end() && !calls->is_null()) {
        completion.tool_calls = *calls;
      }
    }
  }
  if (auto usage = reply.find("usage"); usage != reply.end() && usage->is_object()) {
    completion.input_tokens = count_at(*usage, json::json_pointer("/prompt_tokens"));
    completion.output_tokens = count_at(*usage, json::json_pointer("/completion_tokens"));
    completion.cached_input_tokens = count_at(*usage, json::json_pointer("/prompt_tokens_details/cached_tokens"));
    completion.reasoning_output_tokens =
        count_at(*usage, json::json_pointer("/completion_tokens_details/reasoning_tokens"));
  }
  return completion;
}

Task<BackendResult<Completion>> post_chat_completion(const HttpClient& client, HttpClientRequest request) {
  const auto start = Clock::now();
  auto response = co_await client.open(std::move(request));
  if (!response) co_return std::unexpected(backend_error(response.error(), start));
  auto body = co_await response->read_all();
  if (!body) co_return std::unexpected(backend_error(body.error(), start));
  if (response->status() < 200 || response->status() > 299) {
    BackendError error;
    error.status = response->status();
    error.kind = BackendError::Kind::http_status;
    error.elapsed = Clock::now() - start;
    std::string detail;
    if (auto parsed = parse_json_strict(*body); parsed && parsed->contains(json::json_pointer("/error/message")) &&
                                                 parsed->at(json::json_pointer("/error/message")).is_string()) {
      detail = ": " + parsed->at(json::json_pointer("/error/message")).get<std::string>();
    }
    error.message = fmt::format("backend returned HTTP {}{}", response->status(), detail);
    co_return std::unexpected(std::move(error));
  }
  co_return parse_chat_completion(*body, start);
}

HttpClientRequest chat_request(const std::string& base_url, const json& body) {
  HttpClientRequest request("POST", base_url + "/chat/completions");
  request.set_header("Content-Type", "application/json");
  request.body = body.dump();
  return request;
}

BackendResult<Completion> refused(std::string message) {
  BackendError error;
  error.message = std::move(message);
  error.kind = BackendError::Kind::http_status;
  return std::unexpected(std::move(error));
}

}  // namespace

std::string BackendError::text() const {
  if (kind == Kind::http_status) return message;
  return fmt::format("{} (after {:.1f}s)", message, std::chrono::duration<double>(elapsed).count());
}

const HttpClient& local_http_client() {
  static const HttpClient client = [] {
    HttpClientConfig config;
    config.total_timeout = std::chrono::seconds(300);
    // The on-device servers present certificates of the app's own authority and nothing else.
    config.extra_ca_pem = local_tls::local_ca_pem();
    config.system_roots = false;
    auto built = HttpClient::create(std::move(config));
    if (!built) {
      std::fprintf(stderr, "local HTTP client: %s\n", built.error().what().c_str());
      std::abort();
    }
    return std::move(*built);
  }();
  return client;
}

void authorize_local_request(HttpClientRequest&) {
  // The on-device servers' keys are issued by the local model runtime when it starts them; until it
  // records one, no request carries a key.
}

Task<Result<std::string>> local_complete(LocalChatEndpoint endpoint, json messages, std::optional<json> tools,
                                         json params) {
  HttpClientRequest request = chat_request(endpoint.base_url + "/v1",
                                           chat_request_body(endpoint.model, messages, tools, params));
  authorize_local_request(request);
  auto result = co_await post_chat_completion(local_http_client(), std::move(request));
  if (!result) {
    if (result.error().kind == BackendError::Kind::undecodable) co_return fail("local complete parse: " + result.error().message);
    co_return fail("local complete request: " + result.error().text());
  }
  co_return result->content.value_or("");
}

Task<BackendResult<Completion>> complete_routed_request(const routing::RoutedRequest& decision) {
  if (const auto* local = std::get_if<LocalChatEndpoint>(&decision.backend)) {
    HttpClientRequest request = chat_request(
        local->base_url + "/v1", chat_request_body(local->model, decision.messages, decision.tools, decision.settings));
    authorize_local_request(request);
    co_return co_await post_chat_completion(local_http_client(), std::move(request));
  }
  if (const auto* provider = std::get_if<routing::ProviderBackend>(&decision.backend)) {
    if (provider->managed) {
      // Maker-cloud calls need the signed personal session, which this build does not have yet.
      co_return refused("personal_sign_in_required: Sign in to resume automations and cloud access.");
    }
    HttpClientRequest request = chat_request(
        provider->base_url, chat_request_body(provider->model, decision.messages, decision.tools, decision.settings));
    if (!provider->api_key.empty()) {
      request.set_header("Authorization", "Bearer " + provider->api_key, HeaderValue::sensitive);
    }
    co_return co_await post_chat_completion(provider_http_client(), std::move(request));
  }
  co_return refused("codex_error_unavailable: ChatGPT account completions are not available in this build yet.");
}

}  // namespace tavrin::models::providers
