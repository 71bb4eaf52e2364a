// The on-device route end to end: the gateway with its real routing policy, On-device AI on, and the fake
// llama.cpp server installed as the runtime and started under the supervisor like the real one.
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "local_tls/local_tls.hpp"
#include "models/install/catalog.hpp"
#include "models/local_runtime_support.hpp"
#include "models/routing/local_servers.hpp"
#include "models/routing/server.hpp"

namespace tavrin::models::routing::policy_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The data payloads of an event stream, in order.
std::vector<json> event_payloads(const std::string& body) {
  std::vector<json> events;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("data: ")) events.push_back(json::parse(line.substr(6), nullptr, false));
  }
  return events;
}

class OnDeviceRoute : public LocalRuntimeProfile {};

TEST_F(OnDeviceRoute, AResponsesRequestReachesTheSupervisedServerThroughTheAdapter) {
  install_runtime();
  touch(*install::local_model_file_path(active_chat_model()));
  touch(*embed_model_path());
  set_local_chat(true);
  // The server answers with a call of a flattened namespace tool, which the adapter gives back in its namespace.
  const fs::path script = root_ / "responses.script";
  std::ofstream(script) << "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{}}\n\n"
                        << "---\n"
                        << "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\","
                           "\"name\":\"files__read\",\"arguments\":\"{}\",\"call_id\":\"c1\"}}\n\n"
                        << "---\n"
                        << "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":7,"
                           "\"output_tokens\":2}}}\n\n";
  set_server_environment("FAKE_LLAMA_RESPONSES_SCRIPT", script.string());
  ASSERT_TRUE(run_current_thread(start_embed_server(state_)));
  ASSERT_TRUE(run_current_thread(start_chat_server(state_)));
  {
    auto routing = state_->lock_blocking();
    routing->port = 0;
    routing->database = own_database();
  }
  ASSERT_TRUE(run_current_thread(start_routing_server(state_)));
  ASSERT_TRUE(eventually([&] { return run_current_thread(routing_status(state_))["chat_state"] == "up"; }));

  auto config = local_tls::local_tls_client_builder(local_tls::local_ca_pem());
  ASSERT_TRUE(config);
  auto client = HttpClient::create(*config);
  ASSERT_TRUE(client);
  HttpClientRequest request("POST", loopback_base_url(state_->lock_blocking()->port, false) + "/v1/responses");
  request.set_header("Authorization", "Bearer " + router_key(), HeaderValue::sensitive);
  request.set_header("Content-Type", "application/json");
  request.body = json{{"model", "local:gemma"},
                      {"stream", true},
                      {"input", "read it"},
                      {"tools", json::parse(R"([{"type":"namespace","name":"files","tools":[{"type":"function","name":"read"}]}])")}}
                     .dump();
  auto answer = client->send_blocking(std::move(request), runtime_.executor());
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ(answer->status, 200) << answer->body;
  const std::vector<json> events = event_payloads(answer->body);
  ASSERT_EQ(events.size(), 3u) << answer->body;
  EXPECT_EQ(events[0]["type"], "response.created");
  EXPECT_EQ(events[1]["item"]["name"], "read");
  EXPECT_EQ(events[1]["item"]["namespace"], "files");
  EXPECT_EQ(events[2]["type"], "response.completed");

  // What reached the server: the adapted request, with this process's key.
  std::ifstream recorded(records_ / ("requests-" + std::to_string(ports_[0]) + ".jsonl"));
  std::string line, last;
  while (std::getline(recorded, line)) last = line;
  const json seen = json::parse(last, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << last;
  EXPECT_EQ(seen["path"], "/v1/responses");
  EXPECT_EQ(seen["authorization"], "Bearer " + local_api_key());
  const json body = json::parse(seen["body"].get<std::string>());
  EXPECT_EQ(body["model"], "gemma");
  EXPECT_EQ(body["tools"], json::parse(R"([{"type":"function","name":"files__read"}])"));

  // An in-process caller reaches the embedding server started beside it with the same key and client.
  const std::string origin = local_server_origin(LocalServerRole::embed);
  HttpClientRequest embed("POST", origin + "/v1/embeddings");
  embed.set_header("Authorization", "Bearer " + local_server_api_key(origin).value_or(""), HeaderValue::sensitive);
  embed.set_header("Content-Type", "application/json");
  embed.body = R"({"input":["a","b"],"model":"embeddinggemma"})";
  auto vectors = local_http_client().send_blocking(std::move(embed), runtime_.executor());
  ASSERT_TRUE(vectors) << vectors.error().what();
  EXPECT_EQ(vectors->status, 200);
  EXPECT_EQ(json::parse(vectors->body)["data"].size(), 2u);
}

}  // namespace
}  // namespace tavrin::models::routing::policy_test
