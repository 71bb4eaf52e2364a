#include "status/server_health.hpp"

namespace tavrin::status {
namespace {

bool health_flag(const nlohmann::ordered_json& object, const char* member) {
  auto it = object.find(member);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool health_text_at(const nlohmann::ordered_json& object, const char* member) {
  auto it = object.find(member);
  return it != object.end() && it->is_string();
}

bool server_down(const nlohmann::ordered_json& object, const char* member) {
  auto it = object.find(member);
  if (it == object.end() || !it->is_string()) return true;
  const std::string& state = it->get_ref<const std::string&>();
  return state != "up" && state != "loading";
}

std::string server_origin(const models::LocalServerPort& endpoint) {
  return (endpoint.plain_http ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(endpoint.port);
}

}  // namespace

std::array<ServerHealthTarget, 4> server_health_targets(const ServerHealthFacts& facts) {
  const nlohmann::ordered_json& routing = facts.routing;
  const nlohmann::ordered_json& speech = facts.speech;
  // A router with a recorded start error is described by that error; one that runs and is healthy needs no
  // request.
  const bool router_live = (facts.routing_timed_out || !health_flag(routing, "running") || !health_flag(routing, "healthy")) &&
                           !health_text_at(routing, "last_router_start_error");
  const bool chat_live = facts.local_chat && facts.chat_model_present && server_down(routing, "chat_state");
  const bool embed_live = facts.embed_model_present && server_down(routing, "embed_state");
  auto model = speech.find("active_model");
  const bool qwen3 = model != speech.end() && model->is_string() && model->get_ref<const std::string&>() == "qwen3-asr";
  const bool asr_live = facts.speech_timed_out || facts.speech_error.has_value() ||
                        (health_flag(speech, "enabled") && health_flag(speech, "qwen3_asr_installed") && qwen3 &&
                         server_down(speech, "qwen3_asr_state"));
  std::uint16_t port = 0;
  if (auto it = routing.find("port"); it != routing.end() && it->is_number_unsigned()) port = it->get<std::uint16_t>();
  return {
      ServerHealthTarget{"https://127.0.0.1:" + std::to_string(port), "/v1/models", std::nullopt, router_live,
                         std::nullopt},
      ServerHealthTarget{server_origin(facts.chat_endpoint), facts.chat_endpoint.plain_http ? "/api/version" : "/health",
                         "llama-chat.log", chat_live, facts.chat_text},
      ServerHealthTarget{server_origin(facts.embed_endpoint), facts.embed_endpoint.plain_http ? "/api/version" : "/health",
                         "llama-embed.log", embed_live, facts.embed_text},
      // The speech server answers "/health" over either scheme.
      ServerHealthTarget{server_origin(facts.asr_endpoint), "/health", "llama-asr.log", asr_live, facts.asr_text},
  };
}

nlohmann::ordered_json routing_status_defaults(std::uint16_t port) {
  nlohmann::ordered_json out;
  out["running"] = false;
  out["port"] = port;
  out["healthy"] = false;
  out["last_router_start_error"] = nullptr;
  out["chat_llama"] = false;
  out["chat_state"] = "down";
  out["embed_llama"] = false;
  out["embed_state"] = "down";
  out["chat_model_served"] = nullptr;
  out["embed_model_served"] = nullptr;
  return out;
}

nlohmann::ordered_json speech_status_defaults() {
  nlohmann::ordered_json out;
  out["language"] = "auto";
  out["enabled"] = false;
  out["chat_model_available"] = false;
  out["qwen3_asr_installed"] = false;
  out["qwen3_asr_running"] = false;
  out["qwen3_asr_state"] = "down";
  out["active_model"] = "";
  return out;
}

}  // namespace tavrin::status
