// Which local servers the report asks live, and where: the routing and speech status reads answer for
// the servers they know to be up or loading, so only the servers in doubt get a health request.
//
//   std::array<ServerHealthTarget, 4> targets = server_health_targets(facts);  // router, chat, embed, asr
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/chat_models.hpp"

namespace tavrin::status {

// What the two status reads and the routing state said, after a read that did not arrive was replaced by
// its defaults (all servers down and unknown).
struct ServerHealthFacts {
  nlohmann::ordered_json routing = nlohmann::ordered_json::object();  // the routing status, "port" included
  bool routing_timed_out = false;
  std::optional<std::string> routing_error{};
  nlohmann::ordered_json speech = nlohmann::ordered_json::object();
  bool speech_timed_out = false;
  std::optional<std::string> speech_error{};
  bool local_chat = false;
  bool chat_model_present = false;
  bool embed_model_present = false;
  models::LocalServerPort chat_endpoint{};
  models::LocalServerPort embed_endpoint{};
  models::LocalServerPort asr_endpoint{};
  // The texts the routing state holds for the three llama.cpp servers.
  std::optional<std::string> chat_text{}, embed_text{}, asr_text{};
};

struct ServerHealthTarget {
  std::string base_url;
  std::string path;
  std::optional<std::string> log_name;
  bool live = false;
  std::optional<std::string> server_text;
  friend bool operator==(const ServerHealthTarget&, const ServerHealthTarget&) = default;
};

// The routing server's, then the chat, embedding and speech servers' targets.
std::array<ServerHealthTarget, 4> server_health_targets(const ServerHealthFacts& facts);

// A routing status that did not arrive: nothing runs, the port is the configured one.
nlohmann::ordered_json routing_status_defaults(std::uint16_t port);
// A speech status that did not arrive: voice input off, its server down.
nlohmann::ordered_json speech_status_defaults();

}  // namespace tavrin::status
