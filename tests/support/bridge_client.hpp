// A blocking client of the desktop program's interface bridge for tests: connects, shows the token,
// calls commands, sends user actions and collects events. Everything it receives is queued by a
// background reader, so waiting for one message never disturbs the connection.
//
//   auto client = BridgeClient::connect(*app.bridge_info());
//   auto answer = (*client)->call("greet", {{"name", "Ada"}});   // {"id":1,"ok":true,"result":...}
//   auto event = (*client)->next_event("greeted");                // its payload
#pragma once

#include <cstdint>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/framework/bridge.hpp"

namespace tavrin::test {

class BridgeClient {
 public:
  using Millis = std::chrono::milliseconds;
  // Ends only a test that already fails: a loaded machine answers late, a passing test never waits it out.
  static constexpr Millis kWait{std::chrono::seconds(120)};

  // Connects to the bridge; with `authenticate` the token is sent first, as every real client does.
  [[nodiscard]] static Result<std::unique_ptr<BridgeClient>> connect(const platform::framework::BridgeInfo& info,
                                                                     bool authenticate = true);
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  [[nodiscard]] Status send_text(std::string text);
  [[nodiscard]] Status send(const nlohmann::json& message) { return send_text(message.dump()); }

  // The next message that is not an event (answers, in order); events are kept for next_event.
  [[nodiscard]] Result<nlohmann::json> receive_answer(Millis wait = kWait);
  // The same, with every object's members in the order they arrived.
  [[nodiscard]] Result<nlohmann::ordered_json> receive_ordered_answer(Millis wait = kWait);
  // The next message posted on that channel of a call ({"__channel": n} in its arguments).
  [[nodiscard]] Result<nlohmann::ordered_json> next_channel_message(std::int64_t channel, Millis wait = kWait);
  // The payload of the next event of that name; events of other names stay queued.
  [[nodiscard]] Result<nlohmann::json> next_event(std::string_view name, Millis wait = kWait);

  // Sends {"id": n, "cmd": ..., "args": ...} with a fresh id and returns the answer to it.
  [[nodiscard]] Result<nlohmann::json> call(std::string_view command, const nlohmann::json& args = nlohmann::json::object(),
                                            Millis wait = kWait);
  // The same, with the answer's members in the order they arrived.
  [[nodiscard]] Result<nlohmann::ordered_json> call_ordered(std::string_view command,
                                                            const nlohmann::json& args = nlohmann::json::object(),
                                                            Millis wait = kWait);
  // Sends a user action ({"ui": ...}) with a fresh id and returns the answer to it.
  [[nodiscard]] Result<nlohmann::json> ui(nlohmann::json action, Millis wait = kWait);

  // Whether the server has closed the connection, waiting up to `wait` for it.
  bool closed(Millis wait = kWait);

  struct Impl;

 private:
  explicit BridgeClient(std::unique_ptr<Impl> impl);
  // The answer to the call of this id; answers to earlier calls that gave up waiting are dropped.
  [[nodiscard]] Result<nlohmann::ordered_json> receive_current_answer(int id, Millis wait);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::test
