// The seam between the computer-use broker and the desktop tools: the broker's worker hands each
// `computer.*` call to one ComputerToolDispatcher, registered at start-up, and takes back its JSON result
// or its computer-use error (cua/tool_error.hpp), whose text the broker makes when it answers. The desktop side lives
// elsewhere; without one registered every call answers kNoDesktopToolsText.
//
//   state->set_dispatcher(std::make_shared<MyDesktopTools>());
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::cua {

class SessionObservations;

using ToolAnswer = Result<nlohmann::json>;

inline constexpr std::string_view kNoDesktopToolsText = "Computer Use desktop tools are not available on this desktop";

// What the dispatcher knows of the call it runs.
struct ComputerToolCall {
  std::string session_id;
  std::string tool_name;  // "computer.observe", "computer.click", …
  // Set once by the broker when it gave the call up; the tools refuse to act on the desktop from then on
  // (ensure_action_not_abandoned reads it through the call's session scope).
  std::shared_ptr<std::atomic<bool>> abandoned;
  // Raised when the user's stop reaches the call; the coroutine is also cancelled at its current wait.
  CancelToken cancel;
  // The caller's end of its broker connection (a socket inode), which names the process a claim belongs to.
  std::optional<std::uint64_t> caller_socket = {};
  // The broker's table of the sessions' window observations.
  std::shared_ptr<SessionObservations> observations = {};
};

class ComputerToolDispatcher {
 public:
  virtual ~ComputerToolDispatcher() = default;
  // Runs on the broker's worker thread, on its single-threaded runtime, one call at a time.
  virtual Task<ToolAnswer> run(ComputerToolCall call, nlohmann::json arguments) = 0;
};

}  // namespace tavrin::cua
