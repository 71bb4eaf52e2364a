#include "memory/infra/bridge/page_routes.hpp"

#include <nlohmann/json.hpp>

#include "memory/infra/bridge/json_body.hpp"
#include "memory/infra/bridge/server.hpp"
#include "memory/vault/page_routes.hpp"
#include "memory/vault/retrieval.hpp"

namespace tavrin::memory::infra::bridge {

namespace {

using PageRoute = Task<vault::PageRouteReply> (*)(VaultHandle, nlohmann::json);
using RecordCheck = Status (*)(const nlohmann::json&);

// The page records' shapes; a body of another shape is refused like any other record that does not fit.
Status check_page_get(const nlohmann::json& body) {
  TAVRIN_RETURN_IF_ERROR(required_string(body, "slug"));
  return {};
}

Status check_page_put(const nlohmann::json& body) {
  TAVRIN_RETURN_IF_ERROR(required_string(body, "slug"));
  const bool has_compiled = body.contains("compiled");
  const bool has_content = body.contains("content");
  // `content` is another name of `compiled`, so the two together are one field given twice.
  if (has_compiled && has_content) return fail(duplicate_field("compiled"));
  if (!has_compiled && !has_content) return fail(missing_field("compiled"));
  TAVRIN_RETURN_IF_ERROR(required_string(body, has_compiled ? "compiled" : "content"));
  for (const char* key : {"title", "kind"}) TAVRIN_RETURN_IF_ERROR(optional_string(body, key));
  return optional_object(body, "frontmatter");
}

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
                                    RecordCheck check, PageRoute route) {
  auto body = read_json_body(request);
  if (!body) co_return std::move(body).error();
  if (Status shape = check(*body); !shape) co_return record_refusal(shape.error());
  Task<vault::PageRouteReply> serving = route(state->vault, std::move(*body));
  co_return page_answer(co_await std::move(serving));
}

// A request that does not read as a recall is refused like any other record that does not fit.
Task<HttpResponse> serve_recall(std::shared_ptr<const BridgeState> state, const HttpRequest& request) {
  auto body = read_json_body(request, BodyShape::object_or_array);
  if (!body) co_return std::move(body).error();
  Result<vault::RecallReq> recall = vault::parse_recall_request(*body);
  if (!recall) co_return record_refusal(recall.error());
  // The folder, not the handle's resolved root: a page is judged gone only when no vault of the memory
  // folder has its file.
  vault::RecallContext context{.db = state->db,
                               .vault_root = state->vault_folder,
                               .embedder = state->embedder,
                               .timings = {},
                               .vault_name = state->vault.name,
                               .app = state->vault.app};
  Task<vault::RouteAnswer> answering = vault::recall_route(std::move(context), std::move(*recall));
  vault::RouteAnswer answer = co_await std::move(answering);
  if (answer.body.empty()) co_return HttpResponse::empty(answer.status);
  co_return HttpResponse::text(answer.status, std::move(answer.body), "application/json");
}

}  // namespace

void add_page_routes(ipc::ExactRoutes& routes, const std::shared_ptr<const BridgeState>& state) {
  routes.add("POST", "/v1/memory/page/get", [state](const HttpRequest& request) {
    return serve_page_route(state, request, check_page_get, vault::bridge_page_get);
  });
  routes.add("POST", "/v1/memory/page/put", [state](const HttpRequest& request) {
    return serve_page_route(state, request, check_page_put, vault::bridge_page_put);
  });
  routes.add("POST", "/v1/memory/recall", [state](const HttpRequest& request) { return serve_recall(state, request); });
}

}  // namespace tavrin::memory::infra::bridge
