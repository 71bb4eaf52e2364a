#include "models/routing/model_list.hpp"

#include <nlohmann/json.hpp>

#include "models/chat_models.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/server.hpp"

namespace tavrin::models::routing {
namespace {

std::string local_base_url_for(LocalServerRole role) {
  auto port = local_server_port(role);
  return loopback_base_url(port.port, port.plain_http);
}

}  // namespace

std::string local_chat_base_url() { return local_base_url_for(LocalServerRole::chat); }

LocalBackendEndpoints local_backend_endpoints() { return local_backend_endpoints(current_chat_model().id); }

LocalBackendEndpoints local_backend_endpoints(std::string chat_model_id) {
  return LocalBackendEndpoints{local_base_url_for(LocalServerRole::chat), local_base_url_for(LocalServerRole::embed),
                               std::string(kLocalModelAlias), std::move(chat_model_id)};
}

nlohmann::ordered_json model_entry(std::string_view id, std::string_view owned_by) {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["id"] = id;
  entry["object"] = "model";
  entry["owned_by"] = owned_by;
  return entry;
}

std::vector<nlohmann::ordered_json> router_model_entries(const LocalBackendEndpoints& endpoints) {
  return {model_entry(endpoints.local_model_alias, "local"), model_entry("auto", "router"),
          model_entry("auto-perf", "router"), model_entry("auto-eco", "router")};
}

nlohmann::ordered_json list_models_json() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["data"] = router_model_entries(local_backend_endpoints());
  out["object"] = "list";
  return out;
}

nlohmann::ordered_json get_model_json(std::string_view id) {
  for (auto& entry : router_model_entries(local_backend_endpoints())) {
    if (entry["id"].get_ref<const std::string&>() == id) return entry;
  }
  return model_entry(id, "router");
}

}  // namespace tavrin::models::routing
