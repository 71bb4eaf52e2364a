#include "models/routing/server.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/task_handle.hpp"
#include "core/text.hpp"
#include "local_tls/local_tls.hpp"
#include "models/local_endpoint.hpp"
#include "models/routing/model_list.hpp"
#include "models/routing/net.hpp"
#include "models/routing/request_json.hpp"
#include "models/routing/request_tracking.hpp"
#include "models/routing/responses.hpp"
#include "models/routing/stream.hpp"
#include "platform/account_context.hpp"
#include "platform/process_tree.hpp"

namespace tavrin::models::routing {
namespace {

using database::app::AppDatabase;
using Services = std::shared_ptr<const GatewayServices>;

constexpr std::string_view kAuthFailure =
    "local_router_authentication_failed: The chat runtime could not authenticate with this Tavrin app instance. "
    "Quit all Tavrin instances, then reopen Tavrin and retry.";
constexpr std::string_view kNoRoutingTarget =
    "The Responses request has no valid Tavrin routing target. Restart the app to refresh its provider configuration.";
constexpr std::string_view kApprovalReviewSuffix =
    " Automatic review could not start. Switch to Ask for approval to retry with manual review.";

HttpResponse authentication_refusal() {
  nlohmann::ordered_json error = nlohmann::ordered_json::object();
  error["code"] = "local_router_authentication_failed";
  error["type"] = "router_error";
  error["message"] = kAuthFailure;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = std::move(error);
  return HttpResponse::json(401, body);
}

// Whether `text` is `lower` in any case of its ASCII letters; `lower` is in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char c, char l) {
           return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == l;
         });
}

// The refusal of a body that does not say it is JSON. The type is compared in place, with no lowered copy.
std::optional<HttpResponse> refuse_non_json(const HttpRequest& request) {
  const std::string_view type = request.headers.get("content-type").value_or("");
  const std::string_view trimmed = trim_unicode_space(type.substr(0, type.find(';')));
  constexpr std::string_view kPrefix = "application/";
  constexpr std::string_view kSuffix = "+json";
  const bool json_suffix = trimmed.size() >= kPrefix.size() + kSuffix.size() &&
                           equals_ignoring_case(trimmed.substr(0, kPrefix.size()), kPrefix) &&
                           equals_ignoring_case(trimmed.substr(trimmed.size() - kSuffix.size()), kSuffix);
  if (!equals_ignoring_case(trimmed, "application/json") && !json_suffix) {
    return HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
  }
  return std::nullopt;
}

// The JSON body as the handlers read it; a refusal is the answer to send instead.
std::variant<nlohmann::json, HttpResponse> read_json_body(const HttpRequest& request) {
  if (auto refusal = refuse_non_json(request)) return std::move(*refusal);
  Result<nlohmann::json> body = parse_request_json(request.body);
  if (!body) return HttpResponse::text(400, "Failed to parse the request body as JSON");
  return std::move(*body);
}

// The header form of a thread's stored routing choice.
std::optional<std::string> routing_target_header(const nlohmann::json& choice) {
  if (!choice.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = choice.find(key);
    if (it == choice.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto kind = text("kind");
  if (kind == "model") {
    auto provider = text("providerId");
    auto model = text("modelId");
    if (provider && model) return *provider + ":" + *model;
  } else if (kind == "strategy") {
    if (auto id = text("strategyId")) return "strategy:" + *id;
  }
  return std::nullopt;
}

// The stored routing target of a thread, nothing when the thread has none, or the failure text.
Task<Result<std::optional<std::string>>> thread_routing_target(AppDatabase db, std::string_view header_value) {
  if (!is_header_text(header_value)) co_return fail("failed to convert header to a str");
  std::string thread_id(header_value);
  auto read = [thread_id](database::Connection& connection) -> Result<std::optional<std::string>> {
    TAVRIN_ASSIGN_OR_RETURN(database::Statement statement,
                            connection.prepare("SELECT model_json FROM threads WHERE id=?1"));
    TAVRIN_RETURN_IF_ERROR(statement.bind(1, thread_id));
    TAVRIN_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) return std::nullopt;
    return statement.get_optional_text(0);
  };
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> stored, co_await db.call(std::move(read)));
  if (!stored) co_return std::nullopt;
  auto choice = parse_json(*stored);
  if (!choice) co_return fail(std::move(choice).error());
  co_return routing_target_header(*choice).value_or("strategy:auto");
}

// What the route reads of a Responses request. Its messages are read by the complexity rating alone, and
// only a strategy is rated (an approval review never is), so for any other target they are not made:
// the upstream is sent the body itself.
nlohmann::json routing_request(const std::string& target, const nlohmann::ordered_json& body, bool may_be_rated) {
  nlohmann::json out = nlohmann::json::object();
  const auto* input = body.is_object() && body.contains("input") ? &body["input"] : nullptr;
  out["model"] = target;
  out["messages"] = may_be_rated ? responses_input_to_messages(input) : nlohmann::json::array();
  nlohmann::json cache_key;
  if (body.is_object() && body.contains("prompt_cache_key")) cache_key = to_plain_json(body["prompt_cache_key"]);
  out["user"] = cache_key;
  out["routing_turn_key"] = cache_key;
  bool continuation = false;
  if (input != nullptr && input->is_array() && !input->empty()) {
    const auto& last = input->back();
    if (last.is_object() && last.contains("type") && last["type"].is_string()) {
      const auto& type = last["type"].get_ref<const std::string&>();
      continuation = type.size() >= 7 && type.ends_with("_output");
    }
  }
  out["routing_continuation"] = continuation;
  return out;
}

// The same of a plain body, whose cache key is a text when present.
nlohmann::json routing_request(const std::string& target, const PlainResponsesBody& body, bool may_be_rated) {
  // The rating reads the messages, made from the tree: the compact text reads back as the body's tree.
  if (may_be_rated) {
    return routing_request(target, read_plain_ordered_json(body.compact).value_or(nlohmann::ordered_json::object()),
                           true);
  }
  nlohmann::json out = nlohmann::json::object();
  out["model"] = target;
  out["messages"] = nlohmann::json::array();
  nlohmann::json cache_key;
  if (auto key = body.text(body.prompt_cache_key)) cache_key = std::string(*key);
  out["user"] = cache_key;
  out["routing_turn_key"] = std::move(cache_key);
  out["routing_continuation"] = body.continuation;
  return out;
}

// The body's "model" when it is a text.
std::optional<std::string_view> model_text(const nlohmann::ordered_json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("model");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// The routing target the caller asked for: the header, else the body's text "model", else "auto".
Result<std::string> requested_routing_target(const HttpHeaders& headers, std::optional<std::string_view> body_model) {
  std::string candidate;
  if (auto header = headers.get("x-tavrin-routing-target")) {
    if (!is_header_text(*header)) return fail("Invalid Tavrin routing context");
    candidate = std::string(*header);
  } else if (body_model) {
    candidate = std::string(*body_model);
  } else {
    candidate = "auto";
  }
  if (candidate == "auto" || candidate == "auto-eco" || candidate == "auto-perf") return candidate;
  const auto colon = candidate.find(':');
  if (colon != std::string::npos && colon != 0 && colon != candidate.size() - 1) return candidate;
  return fail(std::string(kNoRoutingTarget));
}

MetricsSink sink_for(std::shared_ptr<UsageWriter> usage) {
  return [usage = std::move(usage)](RequestMetrics row) -> Task<Status> { return usage->write(std::move(row)); };
}

Task<HttpResponse> responses_handler(AppDatabase db, std::shared_ptr<UsageWriter> usage, Services services,
                                     const HttpRequest& request) {
  if (auto refusal = refuse_non_json(request)) co_return std::move(*refusal);
  // Most bodies are read without their tree; any other is read whole, as the general parser reads it.
  const std::optional<PlainResponsesBody> plain = read_plain_responses_body(request.body);
  nlohmann::ordered_json body;
  if (!plain) {
    Result<nlohmann::ordered_json> parsed = parse_request_ordered_json(request.body);
    if (!parsed) co_return HttpResponse::text(400, "Failed to parse the request body as JSON");
    body = std::move(*parsed);
  }
  const std::optional<std::string_view> body_model = plain ? plain->text(plain->model) : model_text(body);
  const bool approval_review = body_model == std::optional<std::string_view>("codex-auto-review");
  const std::string operation = approval_review ? "approval-review" : "chat";
  std::shared_ptr<RoutedRequestTracker> tracker =
      services->track_request ? services->track_request(operation, request.headers) : nullptr;
  auto refuse = [&](std::string_view text) {
    if (tracker) tracker->stage("routing_error");
    return routing_refusal_response(operation, text);
  };

  // The caller's headers as they came, copied only when a thread's stored target stands in for theirs.
  std::optional<HttpHeaders> amended;
  std::optional<std::string> thread_id;
  if (auto thread = request.headers.get("x-tavrin-thread-id")) {
    if (is_header_text(*thread)) thread_id = std::string(*thread);
    Result<std::optional<std::string>> stored = co_await thread_routing_target(db, *thread);
    if (!stored) co_return refuse("Could not read thread routing from SQLite: " + stored.error().what());
    if (*stored) {
      for (char c : **stored) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7f) co_return refuse("Invalid stored routing target");
      }
      amended.emplace(request.headers).set("x-tavrin-routing-target", **stored);
    }
  }
  const HttpHeaders& headers = amended ? *amended : request.headers;

  Result<std::string> target = requested_routing_target(headers, body_model);
  if (!target) co_return refuse(target.error().what());
  const bool may_be_rated = !approval_review && std::holds_alternative<StrategyTarget>(parse_routing_target(*target));
  nlohmann::json view =
      plain ? routing_request(*target, *plain, may_be_rated) : routing_request(*target, body, may_be_rated);
  Result<RoutedRequest> decision = co_await services->route(operation, std::move(view), !approval_review);
  if (!decision) co_return refuse(decision.error().what());
  if (plain) {
    co_return co_await serve_routed_responses(*decision, sink_for(std::move(usage)), *plain, headers,
                                              std::move(thread_id), std::move(tracker), services->stream_timings);
  }
  co_return co_await serve_routed_responses(*decision, sink_for(std::move(usage)), std::move(body), headers,
                                            std::move(thread_id), std::move(tracker), services->stream_timings);
}

Task<HttpResponse> chat_completions_handler(std::shared_ptr<UsageWriter> usage, Services services,
                                            const HttpRequest& request) {
  // Read once in the form both the routing step and the upstream request take; the upstream request is
  // built anew from the parts, so the caller's member order is not needed.
  auto read = read_json_body(request);
  if (auto* refusal = std::get_if<HttpResponse>(&read)) co_return std::move(*refusal);
  nlohmann::json body = std::move(std::get<nlohmann::json>(read));
  if (body.is_object()) {
    body.erase("routing_turn_key");
    body.erase("routing_continuation");
  }
  // The route takes the body whole: the decision carries its parts, so nothing of it is copied.
  const bool object = body.is_object();
  const bool stream = object && body.contains("stream") && body["stream"] == true;
  Result<RoutedRequest> decision = co_await services->route("chat", std::move(body), true);
  if (!decision) co_return router_error_response(400, decision.error().what());
  if (!object) co_return router_error_response(400, "The chat completion request must be a JSON object.");
  co_return co_await relay_routed_chat(*decision, stream, sink_for(std::move(usage)),
                                       services->stream_timings);
}

Task<HttpResponse> internal_completion_handler(AppDatabase db, Services services, const HttpRequest& request) {
  auto read = read_json_body(request);
  if (auto* refusal = std::get_if<HttpResponse>(&read)) co_return std::move(*refusal);
  nlohmann::json body = std::move(std::get<nlohmann::json>(read));
  std::string operation(request.param("operation").value_or(""));
  InternalCompletionReply answer = co_await services->internal_completion(std::move(operation), request.headers,
                                                                          std::move(body), db);
  HttpResponse reply;
  reply.status = answer.status;
  if (!answer.content_type.empty()) reply.headers.set("Content-Type", answer.content_type);
  reply.body = std::move(answer.body);
  co_return reply;
}

// For tests and outside checks only: the keys and the authority of the serving gateway, owner-only.
void write_test_hooks_file() {
  const char* path = std::getenv("TAVRIN_TEST_HOOKS_FILE");
  if (path == nullptr || *path == '\0') return;
  auto helper = helper_key();
  nlohmann::ordered_json hooks = nlohmann::ordered_json::object();
  hooks["router_key"] = router_key();
  hooks["helper_key"] = helper ? *helper : std::string();
  hooks["router_ca_pem"] = local_tls::local_ca_pem();
  // Merged: the integration bridge keeps its own member in the same file.
  if (auto written = merge_json_file_members(std::filesystem::path(path), hooks.dump()); !written) {
    print_stderr_line("[routing] test hooks file not written: " + written.error().what());
  }
}

}  // namespace

std::uint16_t routing_port() {
  if (std::getenv("TAVRIN_ROUTING_PORT") != nullptr) return env_port("TAVRIN_ROUTING_PORT", kDefaultRoutingPort);
  if (std::getenv("TAVRIN_SRE_PORT") != nullptr) {
    fmt::print(stderr, "[routing] TAVRIN_SRE_PORT is deprecated; use TAVRIN_ROUTING_PORT\n");
    return env_port("TAVRIN_SRE_PORT", kDefaultRoutingPort);
  }
  return kDefaultRoutingPort;
}

std::string loopback_base_url(std::uint16_t port, bool plain_http) {
  // Asked for by every routed request: put together without a format pass.
  return (plain_http ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port);
}

const std::string& router_key() {
  static const std::string key = new_uuid_v4();
  return key;
}

Result<std::string> helper_key() {
  if (platform::is_helper_process()) {
    const char* value = std::getenv("TAVRIN_HELPER_KEY");
    if (value == nullptr || *value == '\0') return fail("Main app router unavailable");
    return std::string(value);
  }
  static const std::string key = new_uuid_v4();
  return key;
}

bool bearer_key_matches(const HttpHeaders& headers, std::string_view key) {
  const auto value = headers.get("authorization");
  if (!value || !is_header_text(*value) || value->size() < 7 || !value->starts_with("Bearer ")) return false;
  const std::string_view presented = value->substr(7);
  if (presented.size() != key.size()) return false;
  return constant_time_equal(byte_view(presented), byte_view(key));
}

std::optional<HttpResponse> authenticate_caller(const HttpRequest& head) {
  const std::string_view path = head.path.empty() ? std::string_view("/") : std::string_view(head.path);
  if (path.size() >= kHelperPathPrefix.size() && path.starts_with(kHelperPathPrefix)) {
    auto key = helper_key();
    if (!key || !bearer_key_matches(head.headers, *key)) return authentication_refusal();
    return std::nullopt;
  }
  if (!bearer_key_matches(head.headers, router_key())) return authentication_refusal();
  return std::nullopt;
}

std::string router_bind_failure_text(std::uint16_t port, const Error& error) {
  if (error.code() == "address_in_use") {
    return fmt::format("local_router_unavailable: Tavrin could not start its chat connection because local port {} "
                       "is already in use. Quit other Tavrin instances, then reopen Tavrin and retry.",
                       port);
  }
  // The system's own words, without the name of the call that failed in front of them.
  std::string system_text = error.message();
  constexpr std::string_view kErrno = "errno:";
  const std::string& code = error.code();
  int errnum = 0;
  if (code.starts_with(kErrno) &&
      std::from_chars(code.data() + kErrno.size(), code.data() + code.size(), errnum).ec == std::errc()) {
    system_text = std::error_code(errnum, std::generic_category()).message();
  }
  return fmt::format("local_router_unavailable: Tavrin could not bind local port {}: {}", port, system_text);
}

std::string router_error_body(std::string_view text) {
  nlohmann::ordered_json error = nlohmann::ordered_json::object();
  error["message"] = text;
  error["type"] = "router_error";
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = std::move(error);
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

HttpResponse router_error_response(int status, std::string_view text) {
  return HttpResponse::text(status, router_error_body(text), "application/json");
}

HttpResponse routing_refusal_response(std::string_view operation, std::string_view text) {
  if (operation == "approval-review") {
    fmt::print(stderr, "[approval-review] routing refused; no fallback dispatched\n");
    return router_error_response(400, std::string(text) + std::string(kApprovalReviewSuffix));
  }
  return router_error_response(400, text);
}

std::optional<nlohmann::ordered_json> find_model_by_id(const std::vector<nlohmann::ordered_json>& models,
                                                       std::string_view id) {
  for (const auto& model : models) {
    if (!model.is_object()) continue;
    auto it = model.find("id");
    if (it != model.end() && it->is_string() && it->get_ref<const std::string&>() == id) return model;
  }
  return std::nullopt;
}

Result<std::string> requested_routing_target(const HttpHeaders& headers, const nlohmann::ordered_json& body) {
  return requested_routing_target(headers, model_text(body));
}

nlohmann::json responses_input_to_messages(const nlohmann::ordered_json* input) {
  nlohmann::json messages = nlohmann::json::array();
  if (input == nullptr) return messages;
  // The texts move into the message: a conversation's texts are long.
  auto message = [](std::string role, std::string content) {
    nlohmann::json out = nlohmann::json::object();
    out["role"] = std::move(role);
    out["content"] = std::move(content);
    return out;
  };
  if (input->is_string()) {
    messages.push_back(message("user", input->get<std::string>()));
    return messages;
  }
  if (!input->is_array()) return messages;
  for (const auto& item : *input) {
    if (!item.is_object() || !item.contains("role") || !item["role"].is_string()) continue;
    std::string text;
    if (item.contains("content")) {
      const auto& content = item["content"];
      if (content.is_string()) {
        text = content.get<std::string>();
      } else if (content.is_array()) {
        for (const auto& part : content) {
          if (part.is_object() && part.contains("text") && part["text"].is_string()) {
            text += part["text"].get_ref<const std::string&>();
          }
        }
      }
    }
    if (trim_unicode_space(text).empty()) continue;
    messages.push_back(message(item["role"].get<std::string>(), std::move(text)));
  }
  return messages;
}

GatewayServices default_gateway_services(std::shared_ptr<providers::ProviderStore> providers,
                                         std::shared_ptr<RouteServices> routing, RelayTimings stream_timings) {
  GatewayServices services;
  // Another process's edit of a profile file is seen within a second; a busy gateway saves the three file
  // lookups of every request.
  services.route = [providers, routing](std::string operation, nlohmann::json body, bool allow_fallback) {
    return route_gateway_request(*providers, *routing, std::move(operation), std::move(body), allow_fallback,
                                 SnapshotChecks{.interval = std::chrono::seconds(1), .clock = &real_clock()});
  };
  services.insert_usage = [](AppDatabase db, std::vector<RequestMetrics> rows) {
    return insert_request_metrics_batch(db, std::move(rows));
  };
  services.internal_completion = [providers, routing](std::string operation, const HttpHeaders& headers,
                                                      nlohmann::json body, AppDatabase db) {
    return handle_internal_completion(*providers, *routing, std::move(operation), headers, std::move(body), db);
  };
  services.list_models = [] { return list_models_json(); };
  services.get_model = [](std::string_view id) { return get_model_json(id); };
  services.stream_timings = stream_timings;
  services.start_network_probe = [routing](const Executor& executor) { start_network_probe(*routing, executor); };
  services.track_request = [routing](std::string_view kind, const HttpHeaders& headers) {
    return routing->track(kind, headers);
  };
  return services;
}

local_tls::LocalService routing_server_routes(AppDatabase db, GatewayServices gateway_services,
                                              std::shared_ptr<UsageWriter> usage) {
  // One record shared by every request's handler, instead of a copy of each of its functions per request.
  const Services services = std::make_shared<const GatewayServices>(std::move(gateway_services));
  local_tls::LocalService service;
  service.body_limit = kRouterBodyLimit;
  service.gate = authenticate_caller;
  service.routes.push_back({"POST", "/internal/completion/:operation", [db, services](const HttpRequest& request) {
                              return internal_completion_handler(db, services, request);
                            }});
  service.routes.push_back({"POST", "/v1/chat/completions", [usage, services](const HttpRequest& request) {
                              return chat_completions_handler(usage, services, request);
                            }});
  service.routes.push_back({"POST", "/v1/responses", [db, usage, services](const HttpRequest& request) {
                              return responses_handler(db, usage, services, request);
                            }});
  HttpHandler list = [services](const HttpRequest&) -> Task<HttpResponse> {
    co_return HttpResponse::json(200, services->list_models());
  };
  HttpHandler one = [services](const HttpRequest& request) -> Task<HttpResponse> {
    co_return HttpResponse::json(200, services->get_model(request.param("id").value_or("")));
  };
  // HEAD is answered by the GET's handler: the server sends a HEAD answer's head alone, with the length the
  // GET's body has, so the body is left in the answer (emptied, it would make that length 0).
  service.routes.push_back({"GET", "/v1/models", list});
  service.routes.push_back({"HEAD", "/v1/models", list});
  service.routes.push_back({"GET", "/v1/models/*id", one});
  service.routes.push_back({"HEAD", "/v1/models/*id", one});
  return service;
}

Task<Status> start_routing_server(SharedRoutingState state) {
  RelayTimings stream_timings;
  std::shared_ptr<providers::ProviderStore> providers;
  std::shared_ptr<RouteServices> services;
  {
    auto routing = co_await state->lock();
    if (routing->stream_timings) stream_timings = *routing->stream_timings;
    providers = routing->providers;
    services = routing->services;
  }
  co_return co_await start_routing_server(
      std::move(state), default_gateway_services(std::move(providers), std::move(services), stream_timings));
}

Task<Status> start_routing_server(SharedRoutingState state, GatewayServices services) {
  Executor executor;
  bool serving = false;
  std::function<Task<Result<AppDatabase>>()> reopen;
  {
    auto routing = co_await state->lock();
    executor = routing->executor;
    serving = routing->router_task && !routing->router_task->finished();
    if (!routing->database) reopen = routing->reopen_database;
  }
  if (!executor) executor = pool_executor(co_await boost::asio::this_coro::executor);
  // The reachability probe is made sure of by every start, also one that finds the gateway serving: a
  // probe task the runtime dropped starts again here.
  if (services.start_network_probe) services.start_network_probe(executor);
  if (serving) co_return Status{};
  TAVRIN_CO_RETURN_IF_ERROR(platform::check_sidecar_spawn_allowed());

  // A failed open of the chat database is tried again by every start, so that one that has passed (a lock
  // another process held) does not keep the gateway down; outside the lock, which the open takes itself.
  std::optional<Result<AppDatabase>> reopened;
  if (reopen) {
    Task<Result<AppDatabase>> opening = reopen();
    reopened = co_await std::move(opening);
  }

  auto routing = co_await state->lock();
  if (reopened && *reopened && !routing->database) routing->database = *reopened;
  Result<AppDatabase> db = routing->database;
  // A new failure is told in its own words.
  if (!db && reopened) db = *reopened;
  if (routing->router_task) {
    if (!routing->router_task->finished()) co_return Status{};
    routing->router_task.reset();
  }
  if (!db) {
    std::string text = "local_router_database_unavailable: Could not prepare the chat database: " + db.error().what();
    routing->last_router_start_error = text;
    co_return fail(std::move(text), "local_router_database_unavailable");
  }
  const std::uint16_t port = routing->port;
  Result<local_tls::LoopbackListener> listener = local_tls::bind_loopback_listener(port);
  if (!listener) {
    std::string text = router_bind_failure_text(port, listener.error());
    routing->last_router_start_error = text;
    co_return fail(std::move(text), "local_router_unavailable");
  }
  routing->port = listener->port;  // the port the system chose when 0 was asked
  auto usage = std::make_shared<UsageWriter>(
      executor,
      [db = *db, insert = services.insert_usage](std::vector<RequestMetrics> rows) {
        return insert(db, std::move(rows));
      });
  routing->usage_writer = usage;
  local_tls::LocalService service = routing_server_routes(std::move(*db), std::move(services), std::move(usage));
  routing->router_task = spawn_with_handle(executor,
                                           local_tls::serve_local_tls(std::move(*listener), std::move(service)),
                                           "routing server");
  routing->last_router_start_error.reset();
  write_test_hooks_file();
  co_return Status{};
}

}  // namespace tavrin::models::routing
