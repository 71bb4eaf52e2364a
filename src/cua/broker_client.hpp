// The caller's side of the computer-use broker: find it through its discovery file `broker.json`, open one
// loopback connection, write one request line, read one answer line. Every call reads the file afresh, so
// a restarted broker is found without restarting its callers.
//
//   auto answer = co_await broker_call(session_id, "__tavrin.end_session", {{"generation", 3}});
//   if (!answer) log(answer.error().what());
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.hpp"

namespace tavrin::cua {

inline constexpr std::uint32_t kBrokerProtocolVersion = 2;

struct BrokerConfig {
  std::uint32_t version = 0;
  std::uint16_t port = 0;
  std::string token;
  std::uint32_t pid = 0;
};

// `broker.json` in the account's computer-use folder: "Tavrin home is unavailable", "Computer Use broker is
// not running: <file error>", "invalid broker config: <reader's message>", "invalid Computer Use broker
// process" (pid 0), "Computer Use broker is not running" (no live process has the pid).
[[nodiscard]] Result<BrokerConfig> load_broker_config();
[[nodiscard]] Result<BrokerConfig> load_broker_config_at(const std::filesystem::path& path);

struct BrokerCallTimings {
  std::chrono::milliseconds connect = std::chrono::seconds(3);
  // Counted from the end of the request's write.
  std::chrono::milliseconds answer = std::chrono::seconds(1860);
};

// The tool's `result`, or the broker's `error` text, or the client's own failure text.
Task<Result<nlohmann::json>> broker_call(std::string session_id, std::string tool_name, nlohmann::json arguments);
Task<Result<nlohmann::json>> broker_call_with(BrokerConfig config, std::string session_id, std::string tool_name,
                                              nlohmann::json arguments, BrokerCallTimings timings = {});

}  // namespace tavrin::cua
