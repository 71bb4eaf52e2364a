// A stand-in for Discord on loopback, from the REST API's and the Gateway's wire formats: HTTPS REST under
// /api/v10 (users/@me, channel messages created and read back) and the attachment files, and a WSS Gateway
// at "/" that says Hello, answers identify with READY and resume with RESUMED, acknowledges heartbeats
// (unless told to withhold them), dispatches MESSAGE_CREATE for pushed messages and echoes every message the
// bot creates with its nonce, as the service does. Requests with another token are refused 401.
//
//   FakeDiscord discord;                          // the bot 900, token "discord-token"
//   ... point the program at discord.environment() ...
//   discord.push_message("c1", "u1", "hi");       // dispatched on the open Gateway session
//   discord.send_reconnect();                     // op 7
//   EXPECT_EQ(discord.gateway_frames(2).at(0)["d"]["intents"], 37376);
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/http_server.hpp"
#include "core/runtime.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::test {

struct FakeDiscordOptions {
  std::string token = "discord-token";
  std::string bot_id = "900";
  std::string username = "tavrin_discord_bot";
  std::uint64_t heartbeat_interval_ms = 41250;
  // Set: every identify is answered by closing the connection with this code, as the service does with
  // 4014 for a bot whose message-content intent is not switched on.
  std::optional<std::uint16_t> identify_close_code{};
};

struct FakeDiscordRequest {
  std::string method;
  std::string path;
  std::string authorization;
  std::string body;
};

// One frame the Gateway received, with the number of its connection (from 1).
struct FakeGatewayFrame {
  int connection = 0;
  nlohmann::json frame;
};

class FakeDiscord {
 public:
  explicit FakeDiscord(FakeDiscordOptions options = {});
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  // A message from the user `author_id` in `channel_id`, dispatched on the latest Gateway connection and kept
  // for the message lookup; `extra` members are merged into it (attachments, snapshots, ...). Answers its id.
  std::string push_message(const std::string& channel_id, const std::string& author_id, const std::string& content,
                           nlohmann::json extra = nlohmann::json::object());
  // Any frame, sent as it is on the latest Gateway connection.
  void push_frame(nlohmann::json frame);
  // Opcode 7: the client should reconnect and resume.
  void send_reconnect();
  // While set, heartbeats get no opcode 11.
  void withhold_acks(bool withhold);
  // The next message creations are answered 200 without an id (the send's outcome stays uncertain); the echo
  // still comes.
  void answer_sends_without_id(bool without_id);
  // A file served at https://cdn.discordapp.com/attachments/<path> (reached through a resolver seam).
  void put_file(const std::string& path, std::string contents);

  std::uint16_t port() const { return server_->port(); }
  // "https://127.0.0.1:<port>" and "wss://127.0.0.1:<port>".
  std::string api_base() const;
  std::string gateway_url() const;
  // TAVRIN_DISCORD_API_BASE_URL, TAVRIN_DISCORD_GATEWAY_URL and TAVRIN_EXTRA_CA_FILE.
  std::map<std::string, std::string> environment() const;
  const std::string& ca_file() const { return ca_file_; }
  const std::string& certificate_pem() const { return certificate_pem_; }

  std::vector<FakeDiscordRequest> requests() const;
  // The bodies of the message creations.
  std::vector<nlohmann::json> sent_messages() const;
  // Frames received with opcode `op` (all when none), in arrival order.
  std::vector<FakeGatewayFrame> gateway_frames(std::optional<int> op = std::nullopt) const;
  int gateway_connections() const;

  struct Peer;

 private:
  boost::asio::awaitable<void> serve_gateway(WebSocketConnection& connection);
  void answer_frame(Peer& peer, const nlohmann::json& frame);
  void enqueue(Peer& peer, nlohmann::json frame);
  void dispatch_latest(nlohmann::json frame);
  nlohmann::json dispatch(std::string_view name, nlohmann::json data);
  HttpResponse answer_rest(const HttpRequest& request);

  FakeDiscordOptions options_;
  TempDir folder_{"tavrin-fake-discord"};
  std::string ca_file_;
  std::string certificate_pem_;
  mutable std::mutex mutex_;
  std::vector<FakeDiscordRequest> requests_;                 // guarded by mutex_
  std::vector<FakeGatewayFrame> frames_;                     // guarded by mutex_
  std::vector<std::shared_ptr<Peer>> peers_;                 // guarded by mutex_; every connection so far
  std::map<std::string, nlohmann::json> messages_;           // guarded by mutex_; by id
  std::map<std::string, std::string> files_;                 // guarded by mutex_
  std::uint64_t sequence_ = 0;                               // guarded by mutex_
  std::uint64_t next_id_ = 5000;                             // guarded by mutex_
  bool withhold_acks_ = false;                               // guarded by mutex_
  bool sends_without_id_ = false;                            // guarded by mutex_
  boost::asio::io_context io_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

}  // namespace tavrin::test
