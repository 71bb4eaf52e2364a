#include "memory/infra/bridge/page_routes.hpp"

#include <nlohmann/json.hpp>

#include "memory/infra/bridge/json_body.hpp"
#include "memory/infra/bridge/server.hpp"
#include "memory/vault/page_routes.hpp"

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

}  // namespace

void add_page_routes(ipc::ExactRoutes& routes, const std::shared_ptr<const BridgeState>& state) {
  routes.add("POST", "/v1/memory/page/get", [state](const HttpRequest& request) {
    return serve_page_route(state, request, vault::bridge_page_get);
  });
  routes.add("POST", "/v1/memory/page/put", [state](const HttpRequest& request) {
    return serve_page_route(state, request, vault::bridge_page_put);
  });
}

}  // namespace tavrin::memory::infra::bridge
