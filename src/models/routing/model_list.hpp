// The gateway's model list (the on-device model under the alias "gemma" and the three automatic
// routing choices) and the addresses of the on-device servers that every route resolution uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::models::routing {

inline constexpr std::string_view kLocalModelAlias = "gemma";

struct LocalBackendEndpoints {
  std::string chat_base_url;   // "https://127.0.0.1:<port>", "http://" for a plain-HTTP server
  std::string embed_base_url;
  std::string local_model_alias;  // "gemma"
  std::string chat_model_id;      // the on-device model in use
};

// Built fresh from the current ports and chat model.
LocalBackendEndpoints local_backend_endpoints();
// The same with the chat model already known.
LocalBackendEndpoints local_backend_endpoints(std::string chat_model_id);
// The chat server's alone, which is all a routed request needs of them.
std::string local_chat_base_url();

// {"id", "object": "model", "owned_by"} in this order.
nlohmann::ordered_json model_entry(std::string_view id, std::string_view owned_by);
// gemma (local), auto, auto-perf, auto-eco (router).
std::vector<nlohmann::ordered_json> router_model_entries(const LocalBackendEndpoints& endpoints);
// The bodies of GET /v1/models ({"data": [...], "object": "list"}) and GET /v1/models/<id> (the entry
// with that id, or a new "router" entry: an unknown id is never a 404).
nlohmann::ordered_json list_models_json();
nlohmann::ordered_json get_model_json(std::string_view id);

}  // namespace tavrin::models::routing
