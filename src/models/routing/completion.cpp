#include "models/routing/completion.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/account_startup.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "database/app/db.hpp"
#include "local_tls/local_tls.hpp"
#include "models/providers/chat_wire.hpp"
#include "models/routing/decision.hpp"
#include "models/routing/server.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::models::routing {
namespace {

using nlohmann::json;
using providers::BackendError;

constexpr std::string_view kRouterUnavailable = "Main app router unavailable";




bool member_equals(const json& object, const char* key, std::string_view expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool account_header_visible(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool web_search_body_allowed(const json& body) {
  if (body.size() != 3 || !member_equals(body, "model", "tavrin:auto")) return false;
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->size() != 1) return false;
  const json& message = (*messages)[0];
  if (!message.is_object() || !member_equals(message, "role", "user")) return false;
  if (auto content = message.find("content"); content == message.end() || !content->is_string()) return false;
  auto plugins = body.find("plugins");
  if (plugins == body.end() || !plugins->is_array() || plugins->size() != 1) return false;
  const json& plugin = (*plugins)[0];
  if (!plugin.is_object() || plugin.size() != 2 || !member_equals(plugin, "id", "web")) return false;
  auto max_results = plugin.find("max_results");
  if (max_results == plugin.end() || !max_results->is_number_integer()) return false;
  auto n = max_results->get<std::int64_t>();
  return n >= 1 && n <= 10;
}

bool cua_body_allowed(const json& body) {
  if (!member_equals(body, "model", "tavrin:auto-cua")) return false;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    if (key != "model" && key != "tools" && key != "messages" && key != "reasoning" && key != "tool_choice" &&
        key != "response_format" && key != "prompt_cache_key") {
      return false;
    }
  }
  return true;
}

// The maker cloud's failures whose outcome nobody knows: the request may have been carried out.
bool managed_outcome_unknown(const BackendError& error) {
  return error.kind == BackendError::Kind::transport || error.kind == BackendError::Kind::undecodable ||
         (error.status && *error.status >= 500 && *error.status <= 599) ||
         error.message == kCloudUnconfirmed;
}

RoutedCompletionError routing_failure(std::string text) {
  return RoutedCompletionError{RoutedCompletionError::Kind::routing, std::move(text), {}};
}

using CompletionOutcome = std::expected<CompletionPair, RoutedCompletionError>;

// The completion step shared by the in-process road and the internal completion route: backend call,
// usage row (when a database is at hand), first choice's message.
Task<CompletionOutcome> complete_and_record(RoutedRequest decision, std::optional<database::app::AppDatabase> db) {
  const bool managed = decision.provider_id == kMakerCloudProviderId;
  const Clock& clock = *decision.clock;
  const auto start = clock.monotonic_now();
  auto completion = co_await providers::complete_with_backend(decision);
  if (!completion) {
    const BackendError& error = completion.error();
    if (managed) {
      if (managed_outcome_unknown(error)) {
        co_return std::unexpected(RoutedCompletionError{RoutedCompletionError::Kind::managed_unconfirmed, {}, {}});
      }
      co_return std::unexpected(routing_failure(error.text()));
    }
    co_return std::unexpected(RoutedCompletionError{RoutedCompletionError::Kind::backend, {}, error});
  }
  const double latency = elapsed_ms(start, clock);

  std::optional<std::string> usage_model = decision.model;
  if (!decision.is_local() && completion->model && !trim_unicode_space(*completion->model).empty()) {
    usage_model = completion->model;
  }

  if (db) {
    std::optional<std::string> thread = decision.user ? decision.user : last_chat_user();
    RequestMetrics row = prefill_request_metrics(decision, decision.operation, std::move(thread));
    row.input_tokens = static_cast<std::int64_t>(completion->input_tokens);
    row.output_tokens = static_cast<std::int64_t>(completion->output_tokens);
    row.latency_ms = latency;
    row.resolved_model = usage_model;
    // A lost usage row never fails the call.
    (void)co_await insert_request_metrics(*db, std::move(row));
  }

  json object = chat_completion_response_json(*completion, decision.requested_model, clock.system_now());
  const json& choices = object["choices"];
  if (!choices.is_array() || choices.empty() || !choices[0].contains("message")) {
    if (managed) {
      co_return std::unexpected(RoutedCompletionError{RoutedCompletionError::Kind::managed_unconfirmed, {}, {}});
    }
    BackendError error;
    error.message = "router returned no message";
    error.kind = BackendError::Kind::undecodable;
    error.elapsed = clock.monotonic_now() - start;
    co_return std::unexpected(RoutedCompletionError{RoutedCompletionError::Kind::backend, {}, std::move(error)});
  }
  CallUsage usage{completion->input_tokens, completion->cached_input_tokens, completion->output_tokens,
                  completion->reasoning_output_tokens, usage_model};
  co_return CompletionPair{choices[0]["message"], std::move(usage)};
}

Task<Result<CompletionPair>> helper_road(HelperRouter router, std::string operation, json body) {
  if (!internal_completion_body_allowed(operation, body)) co_return fail("Unsupported managed helper operation");
  auto account = platform::current_account_id();
  if (!account) co_return std::unexpected(std::move(account).error());
  if (!router.ca_pem || !is_valid_utf8(*router.ca_pem)) co_return fail(std::string(kRouterUnavailable));
  if (router.key.empty()) co_return fail(std::string(kRouterUnavailable));
  const std::string key = std::move(router.key);
  auto config = local_tls::local_tls_client_builder(*router.ca_pem);
  if (!config) co_return std::unexpected(std::move(config).error());
  config->total_timeout = std::chrono::seconds(300);
  auto client = HttpClient::create(std::move(*config));
  if (!client) co_return fail(std::string(kRouterUnavailable));

  HttpClientRequest request("POST", fmt::format("https://127.0.0.1:{}/internal/completion/{}", router.port, operation));
  request.set_header("authorization", "Bearer " + key, HeaderValue::sensitive);
  request.set_header("x-tavrin-account", *account);
  request.set_header("content-type", "application/json");
  // A text that is not UTF-8 (a screen's, say) goes with its bad bytes replaced instead of failing the call.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto response = co_await client->open(std::move(request));
  if (!response) co_return fail("Main app router unavailable; the request is unconfirmed");

  auto reply = co_await response->read_all();
  if (response->status() >= 200 && response->status() <= 299) {
    if (!reply) co_return fail("Invalid main app completion");
    auto parsed = parse_completion_reply(*reply);
    if (!parsed) co_return fail("Invalid main app completion");
    co_return std::move(*parsed);
  }
  if (reply) {
    // Any JSON is read here, a repeated key too (the last one counts): only the message matters.
    if (auto parsed = parse_json(*reply)) {
      static const json::json_pointer kMessage("/error/message");
      if (parsed->contains(kMessage) && parsed->at(kMessage).is_string()) {
        co_return fail(parsed->at(kMessage).get<std::string>());
      }
    }
  }
  co_return fail("Main app refused the helper request");
}

InternalCompletionReply empty_internal_reply(int status) { return InternalCompletionReply{status, {}, {}}; }

InternalCompletionReply internal_router_error(int status, std::string_view text) {
  return InternalCompletionReply{status, "application/json", router_error_body(text)};
}

}  // namespace

HelperRouter helper_router_from_environment() {
  HelperRouter router;
  if (const char* ca = std::getenv("TAVRIN_ROUTER_CA")) router.ca_pem = std::string(ca);
  if (const char* key = std::getenv("TAVRIN_HELPER_KEY")) router.key = key;
  router.port = routing_port();
  return router;
}

std::string cloud_error_text(const RoutedCompletionError& error) {
  switch (error.kind) {
    case RoutedCompletionError::Kind::routing:
      return error.text;
    case RoutedCompletionError::Kind::managed_unconfirmed:
      return std::string(kCloudUnconfirmed);
    case RoutedCompletionError::Kind::backend:
      return error.backend.text();
  }
  return error.text;
}

json chat_completion_response_json(const providers::Completion& completion, std::string_view model,
                                   SystemTime created) {
  const auto created_secs = static_cast<std::int64_t>(unix_seconds(created));
  // nlohmann's default object keeps its keys in ascending order, as the object's readers expect.
  json out = json::object();
  out["id"] = "chatcmpl-" + std::to_string(created_secs);
  out["created"] = created_secs;
  out["model"] = completion.model ? *completion.model : std::string(model);
  out["object"] = "chat.completion";
  out["choices"] = json::array();
  if (completion.has_choice) {
    json message = json::object();
    message["role"] = "assistant";
    if (completion.tool_calls) {
      message["tool_calls"] = *completion.tool_calls;
      message["content"] = nullptr;
    } else if (completion.content) {
      message["content"] = *completion.content;
    }
    json choice = json::object();
    choice["finish_reason"] = completion.finish_reason;
    choice["index"] = 0;
    choice["message"] = std::move(message);
    out["choices"].push_back(std::move(choice));
  }
  out["usage"] = json{{"completion_tokens", completion.output_tokens},
                      {"prompt_tokens", completion.input_tokens},
                      {"total_tokens", completion.input_tokens + completion.output_tokens}};
  return out;
}

std::string chat_completion_response_text(const providers::Completion& completion, std::string_view model,
                                         SystemTime created) {
  const auto created_secs = static_cast<std::int64_t>(unix_seconds(created));
  const std::string created_text = std::to_string(created_secs);
  std::string out;
  out.reserve(160 + (completion.content ? completion.content->size() : 0));
  out += R"({"choices":[)";
  if (completion.has_choice) {
    out += R"({"finish_reason":)";
    providers::append_json_string(out, completion.finish_reason);
    out += R"(,"index":0,"message":{)";
    if (completion.tool_calls) {
      out += R"("content":null,"role":"assistant","tool_calls":)";
      providers::append_json_text(out, *completion.tool_calls);
    } else if (completion.content) {
      out += R"("content":)";
      providers::append_json_string(out, *completion.content);
      out += R"(,"role":"assistant")";
    } else {
      out += R"("role":"assistant")";
    }
    out += "}}";
  }
  out += R"(],"created":)";
  out += created_text;
  out += R"(,"id":"chatcmpl-)";
  out += created_text;
  out += R"(","model":)";
  providers::append_json_string(out, completion.model ? std::string_view(*completion.model) : model);
  out += R"(,"object":"chat.completion","usage":{"completion_tokens":)";
  out += std::to_string(completion.output_tokens);
  out += R"(,"prompt_tokens":)";
  out += std::to_string(completion.input_tokens);
  out += R"(,"total_tokens":)";
  out += std::to_string(completion.input_tokens + completion.output_tokens);
  out += "}}";
  return out;
}

bool internal_completion_body_allowed(std::string_view operation, const json& body) {
  if (!body.is_object()) return false;
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return false;
  if (operation == "cua") return cua_body_allowed(body);
  if (operation == "web-search") return web_search_body_allowed(body);
  return false;
}

CompletionRoad completion_road_of(const platform::framework::AppHandle& app) {
  return CompletionRoad{.providers = providers::provider_store_of(app),
                        .routing = route_services_of(app),
                        .usage_database = database::app::app_database_source_of(app)};
}

std::optional<database::app::AppDatabase> usage_database_of(const CompletionRoad& road) {
  if (auto opened = database::app::database_from(road.usage_database)) return std::move(*opened);
  return std::nullopt;
}

Task<std::expected<CompletionPair, RoutedCompletionError>> run_main_app_completion(
    RoutedRequest decision, std::optional<database::app::AppDatabase> db) {
  co_return co_await complete_and_record(std::move(decision), std::move(db));
}

Task<std::expected<CompletionPair, RoutedCompletionError>> complete_on_road(CompletionRoad road,
                                                                            std::string operation, json body,
                                                                            bool allow_fallback) {
  std::optional<database::app::AppDatabase> db = usage_database_of(road);
  auto decision = co_await route_gateway_request(*road.providers, *road.routing, std::move(operation), std::move(body),
                                                 allow_fallback);
  if (!decision) co_return std::unexpected(routing_failure(decision.error().what()));
  co_return co_await complete_and_record(std::move(*decision), std::move(db));
}

Task<std::expected<json, RoutedCompletionError>> complete_message_on_road(CompletionRoad road, std::string operation,
                                                                          json body, bool allow_fallback) {
  auto outcome = co_await complete_on_road(std::move(road), std::move(operation), std::move(body), allow_fallback);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(outcome->first);
}

Task<Result<CompletionPair>> request_main_app_completion(CompletionRoad road, std::string operation, json body,
                                                         bool allow_fallback) {
  if (road.helper || platform::is_helper_process()) {
    HelperRouter router = road.helper ? std::move(*road.helper) : helper_router_from_environment();
    co_return co_await helper_road(std::move(router), std::move(operation), std::move(body));
  }
  auto decision = co_await route_gateway_request(*road.providers, *road.routing, std::move(operation), std::move(body),
                                                 allow_fallback);
  if (!decision) co_return std::unexpected(std::move(decision).error());
  auto outcome = co_await complete_and_record(std::move(*decision), usage_database_of(road));
  if (!outcome) co_return fail(cloud_error_text(outcome.error()));
  co_return std::move(*outcome);
}

Task<InternalCompletionReply> handle_internal_completion(providers::ProviderStore& registry,
                                                         const RouteServices& services, std::string operation,
                                                         const HttpHeaders& headers, json body,
                                                         std::optional<database::app::AppDatabase> db) {
  if (operation != "cua" && operation != "web-search") co_return empty_internal_reply(404);

  auto account = platform::current_account_id();
  if (!account) co_return empty_internal_reply(403);
  auto claimed = headers.get("x-tavrin-account");
  if (!claimed || !account_header_visible(*claimed) || *claimed != *account) co_return empty_internal_reply(403);
  auto current = accounts::read_current_user();
  if (!current || !*current || **current != *account) co_return empty_internal_reply(403);

  if (!internal_completion_body_allowed(operation, body)) co_return empty_internal_reply(400);

  auto decision = co_await route_gateway_request(registry, services, operation, std::move(body), false);
  if (!decision) co_return internal_router_error(400, decision.error().what());
  // Helpers may reach the maker cloud only; no other backend is ever called for them.
  if (decision->provider_id != kMakerCloudProviderId) co_return empty_internal_reply(403);

  auto outcome = co_await complete_and_record(std::move(*decision), std::move(db));
  if (!outcome) co_return internal_router_error(400, cloud_error_text(outcome.error()));
  try {
    co_return InternalCompletionReply{200, "application/json", completion_reply_body(outcome->first, outcome->second)};
  } catch (const std::exception& e) {
    co_return InternalCompletionReply{500, "text/plain; charset=utf-8", e.what()};
  }
}

}  // namespace tavrin::models::routing
