#include "memory/infra/bridge/server.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::memory::infra::bridge {

Result<std::shared_ptr<ipc::SignedRequestState>> new_signed_request_state(std::string_view secret) {
  TAVRIN_ASSIGN_OR_RETURN(IpcKey key, parse_ipc_key(secret));
  return std::make_shared<ipc::SignedRequestState>(std::move(key));
}

Result<local_tls::LocalService> build_memory_router(std::string_view secret) {
  TAVRIN_ASSIGN_OR_RETURN(std::shared_ptr<ipc::SignedRequestState> state, new_signed_request_state(secret));
  ipc::ExactRoutes routes;
  routes.add("GET", "/healthz", [](const HttpRequest&) -> Task<HttpResponse> {
    nlohmann::ordered_json health;
    health["ok"] = true;
    health["service"] = "tavrin-memory-bridge";
    co_return HttpResponse::json(200, health);
  });
  return ipc::signed_local_service(std::move(state), routes.handler());
}

}  // namespace tavrin::memory::infra::bridge
