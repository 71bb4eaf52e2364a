// Which local servers the report asks live, at which URL and path: the status reads answer for the servers
// they know, so only the servers in doubt are requested.
#include <gtest/gtest.h>

#include "status/server_health.hpp"

namespace tavrin::status {
namespace {

nlohmann::ordered_json routing_up() {
  nlohmann::ordered_json routing = routing_status_defaults(41100);
  routing["running"] = true;
  routing["healthy"] = true;
  routing["chat_state"] = "up";
  routing["embed_state"] = "up";
  return routing;
}

nlohmann::ordered_json speech(bool enabled, const char* model, const char* state) {
  return {{"language", "auto"}, {"active_model", model}, {"enabled", enabled}, {"chat_model_available", true},
          {"qwen3_asr_installed", true}, {"qwen3_asr_running", false}, {"qwen3_asr_state", state}};
}

ServerHealthFacts all_known() {
  return ServerHealthFacts{.routing = routing_up(),
                           .speech = speech(true, "qwen3-asr", "up"),
                           .local_chat = true,
                           .chat_model_present = true,
                           .embed_model_present = true,
                           .chat_endpoint = {41101, false},
                           .embed_endpoint = {41102, false},
                           .asr_endpoint = {41104, false}};
}

TEST(ServerHealthTargets, OnlyTheServersTheStatusReadsLeaveInDoubtAreAskedLive) {
  struct Case {
    const char* name;
    void (*change)(ServerHealthFacts&);
    std::array<bool, 4> live;  // router, chat, embed, asr
  } cases[] = {
      {"every server known up or loading", [](ServerHealthFacts&) {}, {false, false, false, false}},
      {"loading servers are not asked",
       [](ServerHealthFacts& f) {
         f.routing["chat_state"] = "loading";
         f.routing["embed_state"] = "loading";
         f.speech["qwen3_asr_state"] = "loading";
       },
       {false, false, false, false}},
      {"the routing read timed out: all down and unknown",
       [](ServerHealthFacts& f) {
         f.routing = routing_status_defaults(41100);
         f.routing_timed_out = true;
       },
       {true, true, true, false}},
      {"a router not running", [](ServerHealthFacts& f) { f.routing["running"] = false; }, {true, false, false, false}},
      {"a router not healthy", [](ServerHealthFacts& f) { f.routing["healthy"] = false; }, {true, false, false, false}},
      {"a router with a start error is described by it",
       [](ServerHealthFacts& f) {
         f.routing["running"] = false;
         f.routing["last_router_start_error"] = "port taken";
       },
       {false, false, false, false}},
      {"on-device chat switched off: the chat server never",
       [](ServerHealthFacts& f) {
         f.local_chat = false;
         f.routing["chat_state"] = "down";
       },
       {false, false, false, false}},
      {"servers down without their models are not asked",
       [](ServerHealthFacts& f) {
         f.chat_model_present = false;
         f.embed_model_present = false;
         f.routing["chat_state"] = "down";
         f.routing["embed_state"] = "down";
       },
       {false, false, false, false}},
      {"chat and embedding down with their models",
       [](ServerHealthFacts& f) {
         f.routing["chat_state"] = "down";
         f.routing["embed_state"] = "down";
       },
       {false, true, true, false}},
      {"the speech read timed out", [](ServerHealthFacts& f) { f.speech_timed_out = true; }, {false, false, false, true}},
      {"the speech read failed", [](ServerHealthFacts& f) { f.speech_error = "locked"; }, {false, false, false, true}},
      {"speech through qwen3-asr, enabled, installed and down",
       [](ServerHealthFacts& f) { f.speech["qwen3_asr_state"] = "down"; }, {false, false, false, true}},
      {"speech through the chat model: its server is not asked",
       [](ServerHealthFacts& f) { f.speech = speech(true, "chat-model", "down"); }, {false, false, false, false}},
      {"speech switched off", [](ServerHealthFacts& f) { f.speech = speech(false, "qwen3-asr", "down"); },
       {false, false, false, false}},
  };
  for (const Case& c : cases) {
    ServerHealthFacts facts = all_known();
    c.change(facts);
    const auto targets = server_health_targets(facts);
    for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(targets[i].live, c.live[i]) << c.name << ", server " << i;
  }
}

TEST(ServerHealthTargets, UrlsPathsLogsAndTextsFollowEachEndpoint) {
  ServerHealthFacts facts = all_known();
  facts.routing = routing_status_defaults(41100);
  facts.routing_timed_out = true;
  facts.chat_text = "chat failed";
  facts.asr_text = "asr failed";
  auto targets = server_health_targets(facts);
  EXPECT_EQ(targets[0], (ServerHealthTarget{"https://127.0.0.1:41100", "/v1/models", std::nullopt, true, std::nullopt}))
      << "a timed-out routing read is asked at the configured routing port";
  EXPECT_EQ(targets[1], (ServerHealthTarget{"https://127.0.0.1:41101", "/health", "llama-chat.log", true, "chat failed"}));
  EXPECT_EQ(targets[2], (ServerHealthTarget{"https://127.0.0.1:41102", "/health", "llama-embed.log", true, std::nullopt}));
  EXPECT_EQ(targets[3], (ServerHealthTarget{"https://127.0.0.1:41104", "/health", "llama-asr.log", false, "asr failed"}));

  // Plaintext endpoints: the chat and embedding servers answer their version, the speech server its health.
  facts.chat_endpoint = {5001, true};
  facts.embed_endpoint = {5002, true};
  facts.asr_endpoint = {5004, true};
  targets = server_health_targets(facts);
  EXPECT_EQ(targets[1].base_url + targets[1].path, "http://127.0.0.1:5001/api/version");
  EXPECT_EQ(targets[2].base_url + targets[2].path, "http://127.0.0.1:5002/api/version");
  EXPECT_EQ(targets[3].base_url + targets[3].path, "http://127.0.0.1:5004/health");
}

}  // namespace
}  // namespace tavrin::status
