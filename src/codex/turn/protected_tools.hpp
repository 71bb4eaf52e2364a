// The runtime's calls of the program's own tool `rerod_call`: a tool of the user's connected managed
// integration, run under the protected-action rules (read-only tools at once, every other one only with
// the user's approval of the exact request, never unattended). Each call is checked against the running
// turn, shown in the chat as a tool call, run, and answered with one text item and a success flag.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "codex/turn/chunk_sink.hpp"
#include "core/channels.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex::turn {

// A token cancelled with its parent; cancelling it leaves the parent alone.
class ChildCancelToken {
 public:
  explicit ChildCancelToken(const CancelToken& parent);
  ChildCancelToken(const ChildCancelToken&) = delete;
  ChildCancelToken& operator=(const ChildCancelToken&) = delete;
  const CancelToken& token() const { return token_; }

 private:
  struct Forward {
    CancelToken child;
    void operator()() const noexcept { child.cancel(); }
  };
  CancelToken token_;
  std::stop_callback<Forward> link_;
};

// One turn's view of the protected calls.
struct ProtectedCallContext;
struct RerodArguments;

// The managed integration service's protected call: the remote tool's result or an error text. Start-up
// hands the service's own to the agent runtime's state, each turn takes it from there.
using ProtectedActionRunner =
    std::function<Task<Result<nlohmann::json>>(ProtectedCallContext, RerodArguments)>;

struct ProtectedTurnContext {
  ProtectedTurnContext(std::string run_key, std::string thread_id, std::string turn_id, const CancelToken& run_token,
                       bool call_approval, bool rerod_available, ProtectedActionRunner runner);

  std::string run_key;
  std::string thread_id;
  std::string turn_id;
  ChildCancelToken cancel;
  std::set<std::string> handled_call_ids;  // the turn's task only
  bool call_approval = false;
  bool rerod_available = false;
  // Empty: every protected call is refused as unavailable.
  ProtectedActionRunner runner;
};

struct RerodArguments {
  std::string connection_id;
  std::string tool;
  nlohmann::json arguments;

  RerodArguments();
  ~RerodArguments();
  RerodArguments(RerodArguments&&) noexcept;
  RerodArguments& operator=(RerodArguments&&) noexcept;
  RerodArguments(const RerodArguments&);
};

// Unbounded, first in first out; the service sends, the call's handler receives. Every send sets `wake`,
// on which the handler also learns of the call's end and of a cancellation.
struct ProtectedChunkChannel {
  AsyncEvent wake;
  AsyncQueue<UiChunk> chunks{wake};  // closed, dropping what is left, once the handler stops receiving
};

struct ProtectedCallContext {
  std::string turn_id;
  std::string run_key;
  std::string call_id;
  CancelToken cancel;  // shares the turn's token state
  std::shared_ptr<ProtectedChunkChannel> chunks;
  bool call_approval = false;
};

// Appends a chunk for the chat; "The originating run is no longer available." when nobody receives.
[[nodiscard]] Status send_protected_call_chunk(const ProtectedCallContext& context, UiChunk chunk);

inline constexpr std::string_view kProtectedActionUnavailable =
    "The manual Rerod approval is unavailable. No operation was submitted.";

bool is_valid_call_id(std::string_view text);

struct CheckedProtectedCall {
  ProtectedCallContext context;
  RerodArguments arguments;
};
[[nodiscard]] Result<CheckedProtectedCall> check_protected_tool_request(ProtectedTurnContext& turn,
                                                                      const nlohmann::json& params);

Task<Result<nlohmann::json>> call_protected_integration(ProtectedActionRunner run, ProtectedCallContext context,
                                                        RerodArguments arguments);

nlohmann::json protected_tool_reply(const Result<nlohmann::json>& outcome);

// Always a reply, never an error.
Task<nlohmann::json> answer_protected_tool_call(ProtectedTurnContext& turn, nlohmann::json params,
                                                RunChunkSink& sink);

}  // namespace tavrin::codex::turn
