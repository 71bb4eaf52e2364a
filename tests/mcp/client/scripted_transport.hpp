// An in-memory transport: the test pushes what the server says and reads what the client sent.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channels.hpp"
#include "mcp/server_transport.hpp"

namespace tavrin::mcp::client {

class ScriptedTransport final : public mcp::McpTransport {
 public:
  struct Script {
    AsyncQueue<nlohmann::json> incoming;  // close() it to end the input
    std::mutex mutex;
    std::vector<nlohmann::json> sent;  // guarded by mutex
    int closes = 0;                    // guarded by mutex
    bool fail_sends = false;           // guarded by mutex
    // What the server answers to each message the client sends (set before use).
    std::function<std::vector<nlohmann::json>(const nlohmann::json& sent)> responder;

    std::vector<nlohmann::json> sent_copy() {
      std::lock_guard lock(mutex);
      return sent;
    }
  };
  explicit ScriptedTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Task<std::optional<mcp::McpMessage>> receive() override {
    auto message = co_await script_->incoming.pop();
    if (!message) co_return std::nullopt;
    co_return mcp::McpMessage{std::move(*message), nullptr};
  }
  Task<Status> send(nlohmann::json message) override {
    std::lock_guard lock(script_->mutex);
    if (script_->fail_sends) co_return fail("broken pipe");
    script_->sent.push_back(message);
    if (script_->responder) {
      for (auto& reply : script_->responder(message)) script_->incoming.push(std::move(reply));
    }
    co_return Status{};
  }
  Task<void> close() override {
    std::lock_guard lock(script_->mutex);
    ++script_->closes;
    co_return;
  }

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace tavrin::mcp::client
