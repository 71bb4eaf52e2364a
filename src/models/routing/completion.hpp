// Single non-streamed completions outside a chat turn (chat titles, Time machine summaries, Radar
// to-dos, web search, computer use). In the desktop process the request is routed and completed in
// process; in a helper process it goes over loopback HTTPS to the desktop's routing server, which
// serves it with handle_internal_completion. Both give the assistant message and its CallUsage.
//
//   auto result = co_await request_main_app_completion(completion_road_of(app), "chat-title", body, false);
//   if (!result) show(result.error().message());
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_server.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "models/providers/completion_backend.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/llama_compat/mod.hpp"
#include "models/routing/route_services.hpp"
#include "models/routing/usage.hpp"

namespace tavrin::models::routing {

inline constexpr std::string_view kCloudUnconfirmed = "Cloud request unconfirmed. Check your connection.";

// A routed completion's failure: a plain text, a maker-cloud outcome nobody knows, or another
// provider's backend error. cloud_error_text renders all three.
struct RoutedCompletionError {
  enum class Kind { routing, managed_unconfirmed, backend };
  Kind kind = Kind::routing;
  std::string text;  // routing only
  providers::BackendError backend;  // backend only
};
std::string cloud_error_text(const RoutedCompletionError& error);

// The chat.completion object (keys in ascending order); `model` when the completion names none.
// `created`: when the answer was made (its "created" and the id's number, in Unix seconds).
nlohmann::json chat_completion_response_json(const providers::Completion& completion, std::string_view model,
                                             SystemTime created);

// The same object's text, byte for byte as append_json_text writes it (and throwing where it throws),
// written without building the object.
std::string chat_completion_response_text(const providers::Completion& completion, std::string_view model,
                                          SystemTime created);

// The only shapes a helper may send: "cua" (model "tavrin:auto-cua", known members) and "web-search"
// (model "tavrin:auto", one user message, one web plugin with 1 to 10 results).
bool internal_completion_body_allowed(std::string_view operation, const nlohmann::json& body);

using CompletionPair = std::pair<nlohmann::json, CallUsage>;

// The desktop process's in-process road to a model, as its start-up hands it to each owner: the program's
// provider registry that requests are routed by, and the app database their usage rows go to. A record made
// without the program's road routes by the built-in providers alone and writes no usage row. A helper
// process goes to the desktop's routing server instead and reads neither.
// How a helper process reaches the desktop's routing server, as the desktop starts its helpers: the
// loopback port, the router's certificate (none: the router is unavailable) and the key the helper presents.
struct HelperRouter {
  std::optional<std::string> ca_pem;
  std::string key;
  std::uint16_t port = 0;
};
// TAVRIN_ROUTER_CA, TAVRIN_HELPER_KEY and the routing port of this process's environment.
HelperRouter helper_router_from_environment();

struct CompletionRoad {
  std::shared_ptr<providers::ProviderStore> providers = providers::unopened_provider_store();
  // The credential source and maker cloud sender its routes take; empty ones route without either.
  std::shared_ptr<RouteServices> routing = std::make_shared<RouteServices>();
  database::app::AppDatabaseSource usage_database{};
  // A helper's way to the desktop's router, read once at its start; none: a helper reads the environment.
  std::optional<HelperRouter> helper{};
};
// The application's: the provider store, route services and app database its start-up kept with it.
CompletionRoad completion_road_of(const platform::framework::AppHandle& app);
// The road's usage database when it is open; none otherwise.
std::optional<database::app::AppDatabase> usage_database_of(const CompletionRoad& road);

// Completes a decided request, writes its usage row (source = the decision's operation) to `db` (none: no
// row) and answers the first choice's message with its usage.
Task<std::expected<CompletionPair, RoutedCompletionError>> run_main_app_completion(
    RoutedRequest decision, std::optional<database::app::AppDatabase> db);
// Routes a request on the road's registry (a refusal is a routing error) and completes it in process.
Task<std::expected<CompletionPair, RoutedCompletionError>> complete_on_road(CompletionRoad road,
                                                                            std::string operation, nlohmann::json body,
                                                                            bool allow_fallback);
// The assistant message alone.
Task<std::expected<nlohmann::json, RoutedCompletionError>> complete_message_on_road(CompletionRoad road,
                                                                                   std::string operation,
                                                                                   nlohmann::json body,
                                                                                   bool allow_fallback);

// The one completion call; the process kind alone picks the road (`road` in the desktop process). Errors
// are whole sentences.
Task<Result<CompletionPair>> request_main_app_completion(CompletionRoad road, std::string operation,
                                                         nlohmann::json body, bool allow_fallback);

// The answer of POST /internal/completion/<operation>, for the route to send as it is.
struct InternalCompletionReply {
  int status = 200;
  std::string content_type;  // empty with an empty body
  std::string body;
};
// After caller authentication: operation, account, body and cloud-only gates, routing without fallback,
// completion, usage row (when `db` is given) and the [message, usage] array.
Task<InternalCompletionReply> handle_internal_completion(providers::ProviderStore& registry,
                                                         const RouteServices& services, std::string operation,
                                                         const HttpHeaders& headers, nlohmann::json body,
                                                         std::optional<database::app::AppDatabase> db);

using llama_compat::new_overflow_response_id;

}  // namespace tavrin::models::routing
