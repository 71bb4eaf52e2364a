// The interface bridge: how the interface (and a person or a test, through tavrin-bridge) reaches the
// running desktop program. The program listens for WebSocket connections on 127.0.0.1 and writes where,
// with a fresh secret token, to bridge.json in the runtime folder, readable by its user only.
//
// Protocol, one JSON object per text message:
//   client first:  {"token": "<64 hex>"}             anything else, or a wrong token, closes the connection
//   command:       {"id": n, "cmd": "<name>", "args": {...}}
//     answer:      {"id": n, "ok": true, "result": ...} or {"id": n, "ok": false, "error": "<text>"}
//   user action:   {"id": n, "ui": "<kind>", ...}    answered like a command when it carries an id
//     kinds:       "tray-menu" (item, tray), "tray-icon" (button, double, tray), "window" (op, label, value),
//                  "shortcut" (keys), "deep-link" (url), "inspect" (answers the visible state)
//   command list:  {"id": n, "list": "commands"}
//     answer:      {"id": n, "ok": true, "result": [{"name": "<command>", "built": true|false}, ...]}
//   events:        {"event": "<name>", "payload": ...}
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::platform::framework {

inline constexpr std::string_view kBridgeFileName = "bridge.json";
// The WebSocket path the bridge serves.
inline constexpr std::string_view kBridgePath = "/bridge";

struct BridgeInfo {
  std::uint16_t port = 0;
  std::string token;

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + std::string(kBridgePath); }
};

// Bounds on connections that have not shown the token, so that no local process can hold the bridge's
// descriptors by connecting and saying nothing.
struct BridgeLimits {
  // How long a connection may take to send its upgrade request, every real client sending it at once.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(5)};
  // How long an upgraded connection may take to show the token.
  std::chrono::milliseconds token_deadline{std::chrono::seconds(5)};
  // Upgraded connections still waiting for their token; when one more arrives, the oldest of them is closed at
  // once (no closing handshake) to make room, so that idle clients cannot keep out one that has the token.
  std::size_t max_unauthenticated = 16;
  // Every connection, shown the token or not; one more is closed as soon as it is accepted.
  std::size_t max_connections = 256;
};

// <runtime folder>/bridge.json.
[[nodiscard]] Result<std::filesystem::path> bridge_file_path();
// Reads and checks a bridge file: a port from 1 to 65535 and a 64-digit hex token. A missing file fails
// with code "not_found"; one left by a program that is restarting (it keeps its process id and writes the
// file anew once it listens) fails with code "restarting".
[[nodiscard]] Result<BridgeInfo> read_bridge_file(const std::filesystem::path& path);

}  // namespace tavrin::platform::framework
