// The body of the agent's `rerod_call`: a Rerod tool marked read-only runs at once; any other runs only
// after the user approved this exact request in the chat within 120 seconds, in a run somebody attends,
// recorded before it is offered and submitted at most once. The user's answer arrives through
// `respond_to_pending_approval` on the same `PendingApprovals`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/channels.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "integrations/protected_actions.hpp"
#include "integrations/protected_request.hpp"

namespace tavrin::integrations {

enum class ApprovalDecision { accept, cancel };

// One saved connection as the flow sees it.
class ProtectedConnection {
 public:
  virtual ~ProtectedConnection() = default;
  virtual std::string provider_id() const = 0;
  virtual std::string label() const = 0;
  // None once the connection entry was discarded.
  virtual std::optional<std::uint64_t> generation() const = 0;
  // Completes once the generation differs from `since` or the entry is discarded.
  virtual Task<void> generation_changed(std::uint64_t since) const = 0;
  virtual void clear_tool_cache() = 0;
};

// What the flow needs of the managed integration service.
class ProtectedConnections {
 public:
  virtual ~ProtectedConnections() = default;
  // "Unknown integration connection" when there is none.
  [[nodiscard]] virtual Result<std::shared_ptr<ProtectedConnection>> lookup(std::string_view connection_id) = 0;
  // The tool descriptions as the provider lists them now.
  [[nodiscard]] virtual Task<Result<nlohmann::ordered_json>> list_tools(std::string connection_id) = 0;
  // The protected call's checks, run with the tools as listed just before the call would be sent and the
  // connection's generation; a failure is answered and nothing is sent.
  using SendGate = std::function<Task<Status>(const nlohmann::ordered_json& tools, std::uint64_t generation)>;
  // One tool call sent to the provider within the operation's limit: its tool result or a text.
  [[nodiscard]] virtual Task<Result<nlohmann::ordered_json>> call_tool(std::string connection_id, std::string tool,
                                                                       nlohmann::ordered_json arguments,
                                                                       SendGate gate) = 0;
};

// What the tool handler passes about the agent run.
struct ProtectedRunContext {
  std::string run_id;   // the turn id, written into the record
  std::string run_key;  // the run's second identity text
  std::string call_id;
  CancelToken cancel;
  // Puts one interface chunk on the run's channel; fails once the run no longer receives.
  std::function<Status(nlohmann::ordered_json chunk)> send_chunk;
  bool attended = false;
};

// Whether the request can still be decided on: the run's cancel, the connection's generation (changed or
// discarded), the deadline, in that order.
std::optional<ProtectedActionFailure> check_approval_still_valid(const CancelToken& cancel,
                                                                 const ProtectedConnection& connection,
                                                                 std::uint64_t generation, MonotonicTime deadline,
                                                                 const Clock& clock);

// The approvals that wait for an answer, by request id ("managed:" and 32 hexadecimal digits). The lock
// is held to insert or remove one entry only.
class PendingApprovals {
 public:
  struct Entry {
    std::shared_ptr<ProtectedConnection> connection;
    OneShotSender<ApprovalDecision> decision;
    CancelToken cancel;
    std::uint64_t generation = 0;
    MonotonicTime deadline;
  };

  void insert(std::string request_id, Entry entry);
  std::optional<Entry> take(std::string_view request_id);

 private:
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
};

struct ProtectedFlowServices {
  std::shared_ptr<ProtectedConnections> connections;
  std::shared_ptr<PendingApprovals> approvals;
  ProtectedActionServices records;
  TextTranslator translate;
  std::shared_ptr<const Clock> clock = shared_real_clock();
  std::chrono::milliseconds approval_limit{120'000};
};

// The provider's tool result, or one sentence for the agent.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> run_protected_action(ProtectedFlowServices services,
                                                                        ProtectedRunContext run,
                                                                        std::string connection_id, std::string tool,
                                                                        nlohmann::ordered_json arguments);

// The core of `respond_to_integration_action`: the decision delivered to the waiting flow, or the text
// of why not.
[[nodiscard]] Status respond_to_pending_approval(const ProtectedFlowServices& services, std::string_view request_id,
                                                 ApprovalDecision decision);

}  // namespace tavrin::integrations
