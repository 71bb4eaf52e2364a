#include "models/routing/chat_model_records.hpp"

#include <nlohmann/json.hpp>

#include "core/json_optional.hpp"

namespace tavrin::models::routing {
namespace {

using nlohmann::ordered_json;

}  // namespace

ChatModelInfo chat_model_info() {
  LocalModelSpec spec = active_chat_model();
  auto size = chat_model_file_size(spec);
  return {std::move(spec.id), std::move(spec.display_name), std::move(spec.quant), size};
}

ordered_json chat_model_info_json(const ChatModelInfo& info) {
  ordered_json out = ordered_json::object();
  out["id"] = info.id;
  out["name"] = info.name;
  out["quant"] = info.quant;
  out["size_bytes"] = value_or_null(info.size_bytes);
  return out;
}

ordered_json installed_chat_model_json(const InstalledChatModel& model) {
  ordered_json out = chat_model_info_json({model.id, model.name, model.quant, model.size_bytes});
  out["active"] = model.active;
  return out;
}

ordered_json get_chat_model_info_command() { return chat_model_info_json(chat_model_info()); }

ordered_json list_installed_chat_models_command() {
  ordered_json out = ordered_json::array();
  for (const auto& model : list_local_chat_models()) out.push_back(installed_chat_model_json(model));
  return out;
}

}  // namespace tavrin::models::routing
