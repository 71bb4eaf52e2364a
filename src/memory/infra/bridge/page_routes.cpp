#include "memory/infra/bridge/page_routes.hpp"

#include <nlohmann/json.hpp>

#include "memory/infra/bridge/json_body.hpp"
#include "memory/infra/bridge/server.hpp"
#include "memory/vault/page_routes.hpp"
#include "memory/vault/retrieval.hpp"

namespace tavrin::memory::infra::bridge {

namespace {

using PageRoute = Task<vault::PageRouteReply> (*)(VaultHandle, nlohmann::json);

// A failure answer carries its status alone, with no body.
HttpResponse page_answer(vault::PageRouteReply reply) {
  if (reply.body) {
    HttpResponse answer = json_answer(*reply.body);
    answer.status = reply.status;
    return answer;
  }
  return HttpResponse::empty(reply.status);
}

Task<HttpResponse> serve_page_route(std::shared_ptr<const BridgeState> state, const HttpRequest& request,
                                    PageRoute route) {
  auto body = read_json_body(request);
  if (!body) co_return std::move(body).error();
  Task<vault::PageRouteReply> serving = route(state->vault, std::move(*body));
  co_return page_answer(co_await std::move(serving));
}

// A request that does not read as a recall is refused like any other record that does not fit.
Task<HttpResponse> serve_recall(std::shared_ptr<const BridgeState> state, const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) co_return std::move(body).error();
  Result<vault::RecallReq> recall = vault::parse_recall_request(*body);
  if (!recall) co_return record_refusal(recall.error());
  vault::RecallContext context{.db = state->db, .vault_root = state->vault.root, .embedder = state->embedder, .timings = {}};
  Task<vault::RouteAnswer> answering = vault::recall_route(std::move(context), std::move(*recall));
  vault::RouteAnswer answer = co_await std::move(answering);
  if (answer.body.empty()) co_return HttpResponse::empty(answer.status);
  co_return HttpResponse::text(answer.status, std::move(answer.body), "application/json");
}

}  // namespace

void add_page_routes(ipc::ExactRoutes& routes, const std::shared_ptr<const BridgeState>& state) {
  routes.add("POST", "/v1/memory/page/get", [state](const HttpRequest& request) {
    return serve_page_route(state, request, vault::bridge_page_get);
  });
  routes.add("POST", "/v1/memory/page/put", [state](const HttpRequest& request) {
    return serve_page_route(state, request, vault::bridge_page_put);
  });
  routes.add("POST", "/v1/memory/recall", [state](const HttpRequest& request) { return serve_recall(state, request); });
}

}  // namespace tavrin::memory::infra::bridge
