#include "integrations/protected_flow.hpp"

#include <atomic>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/take_entry.hpp"
#include "integrations/bridge_protocol.hpp"
#include "integrations/bridge_tools.hpp"

namespace tavrin::integrations {

namespace {

using database::app::ProtectedActionState;
using nlohmann::ordered_json;
using Failure = ProtectedActionFailure;

bool is_read_only(const ordered_json& tool) {
  auto annotations = tool.find("annotations");
  if (annotations == tool.end() || !annotations->is_object()) return false;
  auto hint = annotations->find("readOnlyHint");
  return hint != annotations->end() && hint->is_boolean() && hint->get<bool>();
}

ProtectedActionState final_state_of(Failure kind) {
  switch (kind) {
    case Failure::unattended:
    case Failure::declined:
    case Failure::already_used:
    case Failure::invalid_action: return ProtectedActionState::Denied;
    case Failure::expired: return ProtectedActionState::Expired;
    default: return ProtectedActionState::Cancelled;
  }
}

ordered_json approval_chunk(const std::string& request_id, const ordered_json& data) {
  ordered_json chunk;
  chunk["type"] = "data-approval-request";
  chunk["id"] = request_id;
  chunk["data"] = data;
  return chunk;
}

// Handed to the submission once the user accepted.
struct ApprovalGrant {
  std::string run_id;
  std::string run_key;
  std::string call_id;
  std::string action_digest;
  CancelToken cancel;
  std::shared_ptr<ProtectedConnection> connection;
  std::uint64_t generation = 0;
  MonotonicTime deadline;
  std::shared_ptr<std::atomic<bool>> used = std::make_shared<std::atomic<bool>>(false);
};

// From the moment the request is registered: however the wait ends (the flow dropped included), the
// registry entry goes and the chat is shown the request as resolved.
class PendingRelease {
 public:
  PendingRelease(std::shared_ptr<PendingApprovals> approvals, std::string request_id, const ProtectedRunContext& run,
                 ordered_json* data)
      : approvals_(std::move(approvals)), request_id_(std::move(request_id)), send_(run.send_chunk), data_(data) {}
  ~PendingRelease() { release(); }
  PendingRelease(const PendingRelease&) = delete;
  PendingRelease& operator=(const PendingRelease&) = delete;

  void release() {
    if (done_) return;
    done_ = true;
    (void)approvals_->take(request_id_);
    (*data_)["resolved"] = true;
    if (send_) (void)send_(approval_chunk(request_id_, *data_));
  }

 private:
  std::shared_ptr<PendingApprovals> approvals_;
  std::string request_id_;
  std::function<Status(ordered_json)> send_;
  ordered_json* data_;
  bool done_ = false;
};

struct Approved {
  std::unique_ptr<ProtectedActionHandle> handle;
  ApprovalGrant grant;
};
struct Refused {
  std::unique_ptr<ProtectedActionHandle> handle;  // null when nothing was recorded
  std::variant<Failure, std::string> why;         // a kind, or a text to return as it is
};

// What ended the wait.
enum class Woken { decision, generation, cancelled, deadline };

Task<void> receive_into(OneShotReceiver<ApprovalDecision>* receiver, std::optional<ApprovalDecision>* decision) {
  *decision = co_await receiver->receive();
}

Task<Result<Woken>> decision_or_change(OneShotReceiver<ApprovalDecision>* receiver,
                                       std::optional<ApprovalDecision>* decision,
                                       std::shared_ptr<ProtectedConnection> connection, std::uint64_t generation) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first =
      co_await on_own_strand_when_bare(receive_into(receiver, decision) || connection->generation_changed(generation));
  co_return first.index() == 0 ? Woken::decision : Woken::generation;
}

Task<Woken> wait_for_decision(OneShotReceiver<ApprovalDecision>* receiver, std::optional<ApprovalDecision>* decision,
                              std::shared_ptr<ProtectedConnection> connection, std::uint64_t generation,
                              CancelToken cancel, std::chrono::steady_clock::duration remaining) {
  Result<Woken> woken = co_await with_cancel(
      with_timeout(decision_or_change(receiver, decision, std::move(connection), generation), remaining),
      std::move(cancel));
  if (woken) co_return *woken;
  co_return woken.error().code() == "timeout" ? Woken::deadline : Woken::cancelled;
}

class Flow {
 public:
  Flow(ProtectedFlowServices services, ProtectedRunContext run)
      : services_(std::move(services)), run_(std::move(run)) {}

  std::string text(Failure kind) const { return failure_text(kind, services_.translate); }

  Task<Result<ordered_json>> run(std::string connection_id, std::string tool_name, ordered_json arguments) {
    TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<ProtectedConnection> connection,
                               services_.connections->lookup(connection_id));
    if (connection->provider_id() != "rerod") co_return fail("This native tool only accepts a Rerod connection");
    const std::string label = connection->label();
    if (!arguments.is_object()) co_return fail("arguments must be an object");
    const std::optional<std::uint64_t> generation = connection->generation();
    if (!generation) co_return fail(text(Failure::changed));
    if (run_.cancel.cancelled()) co_return fail(text(Failure::cancelled));
    // The preview shows the tool as the provider describes it now.
    connection->clear_tool_cache();
    TAVRIN_CO_ASSIGN_OR_RETURN(ordered_json tools, co_await services_.connections->list_tools(connection_id));
    const ordered_json* tool = find_tool_by_name(tools, tool_name);
    if (tool == nullptr) co_return fail("Tool is unavailable on this connection");
    if (connection->generation() != generation) co_return fail(text(Failure::changed));
    if (is_read_only(*tool)) {
      co_return co_await services_.connections->call_tool(connection_id, tool_name, std::move(arguments), {});
    }
    if (!run_.attended) co_return co_await refuse_unattended(connection_id, *generation, tool_name, arguments);

    auto prepared = prepare_protected_request(connection_id, *generation, *tool, arguments, label);
    if (auto* refused = std::get_if<Failure>(&prepared)) co_return fail(text(*refused));
    ProtectedActionRequest request = std::move(std::get<ProtectedActionRequest>(prepared));

    auto approval = co_await approve(request);
    if (auto* refused = std::get_if<Refused>(&approval)) co_return co_await end_refused(std::move(*refused));
    co_return co_await submit(request, std::move(std::get<Approved>(approval)));
  }

 private:
  database::app::ProtectedActionIdentity identity(std::string id, const std::string& connection_id,
                                                  std::uint64_t generation, std::string operation,
                                                  std::string digest) const {
    return {.id = std::move(id),
            .run_id = run_.run_id,
            .connection_id = connection_id,
            .connection_generation = generation,
            .provider_id = "rerod",
            .operation = std::move(operation),
            .action_digest = std::move(digest)};
  }

  Task<Result<ordered_json>> refuse_unattended(const std::string& connection_id, std::uint64_t generation,
                                               const std::string& tool_name, const ordered_json& arguments) {
    auto digest = unattended_action_digest(tool_name, arguments);
    auto id = random_hex_id();
    if (!digest || !id) co_return fail(std::string(kActionInsertFailed));
    TAVRIN_CO_ASSIGN_OR_RETURN(
        std::unique_ptr<ProtectedActionHandle> handle,
        co_await ProtectedActionHandle::insert(services_.records,
                                               identity(*id, connection_id, generation, "unattended", *digest)));
    handle->set_failure_type(std::string(failure_name(Failure::unattended)));
    TAVRIN_CO_RETURN_IF_ERROR(co_await handle->transition(ProtectedActionState::Denied));
    co_return fail(text(Failure::unattended));
  }

  Task<Result<ordered_json>> end_refused(Refused refused) {
    if (auto* sentence = std::get_if<std::string>(&refused.why)) co_return fail(*sentence);
    const Failure kind = std::get<Failure>(refused.why);
    if (refused.handle) {
      refused.handle->set_failure_type(std::string(failure_name(kind)));
      TAVRIN_CO_RETURN_IF_ERROR(co_await refused.handle->transition(final_state_of(kind)));
    }
    co_return fail(text(kind));
  }

  Task<std::variant<Approved, Refused>> approve(const ProtectedActionRequest& request) {
    auto connection = services_.connections->lookup(request.connection_id);
    if (!connection) co_return Refused{nullptr, connection.error().what()};
    if ((*connection)->provider_id() != "rerod") {
      co_return Refused{nullptr, std::string("This approval does not belong to a Rerod connection")};
    }
    auto id = random_hex_id();
    if (!id) co_return Refused{nullptr, std::string(kActionInsertFailed)};
    auto inserted = co_await ProtectedActionHandle::insert(
        services_.records,
        identity(*id, request.connection_id, request.generation, request.tool_name, request.action_digest));
    if (!inserted) co_return Refused{nullptr, inserted.error().what()};
    std::unique_ptr<ProtectedActionHandle> handle = std::move(*inserted);

    const Clock& clock = *services_.clock;
    const MonotonicTime deadline = clock.monotonic_now() + services_.approval_limit;
    if (auto kind = check_approval_still_valid(run_.cancel, **connection, request.generation, deadline, clock)) {
      co_return Refused{std::move(handle), *kind};
    }
    auto request_hex = random_hex_id();
    if (!request_hex) co_return Refused{std::move(handle), Failure::unavailable};
    const std::string request_id = "managed:" + *request_hex;
    auto [sender, receiver] = make_one_shot<ApprovalDecision>();
    services_.approvals->insert(request_id, PendingApprovals::Entry{.connection = *connection,
                                                                    .decision = std::move(sender),
                                                                    .cancel = run_.cancel,
                                                                    .generation = request.generation,
                                                                    .deadline = deadline});
    ordered_json data;
    data["operation"] = request.tool_name;
    data["preview"] = preview_to_json(request.preview);
    data["protocol"] = "managed";
    data["requestId"] = request_id;
    PendingRelease release(services_.approvals, request_id, run_, &data);
    if (!run_.send_chunk || !run_.send_chunk(approval_chunk(request_id, data))) {
      release.release();
      co_return Refused{std::move(handle), Failure::unavailable};
    }

    std::optional<ApprovalDecision> decision;
    const auto remaining = std::max(deadline - clock.monotonic_now(), std::chrono::steady_clock::duration::zero());
    const Woken woken =
        co_await wait_for_decision(&receiver, &decision, *connection, request.generation, run_.cancel, remaining);
    std::optional<Failure> kind;
    if (run_.cancel.cancelled() || woken == Woken::cancelled) {
      kind = Failure::cancelled;
    } else if ((*connection)->generation() != request.generation || woken == Woken::generation) {
      kind = Failure::changed;
    } else if (woken == Woken::deadline || clock.monotonic_now() >= deadline) {
      kind = Failure::expired;
    } else if (!decision) {
      kind = Failure::cancelled;  // the entry was dropped unanswered
    } else {
      kind = check_approval_still_valid(run_.cancel, **connection, request.generation, deadline, clock);
      if (!kind) {
        data["decision"] = *decision == ApprovalDecision::accept ? "accept" : "cancel";
        if (*decision == ApprovalDecision::cancel) kind = Failure::declined;
      }
    }
    release.release();
    if (kind) co_return Refused{std::move(handle), *kind};

    if (Status approved = co_await handle->transition(ProtectedActionState::Approved); !approved) {
      co_return Refused{std::move(handle), approved.error().what()};
    }
    ApprovalGrant grant{.run_id = run_.run_id,
                        .run_key = run_.run_key,
                        .call_id = run_.call_id,
                        .action_digest = request.action_digest,
                        .cancel = run_.cancel,
                        .connection = *connection,
                        .generation = request.generation,
                        .deadline = deadline};
    co_return Approved{std::move(handle), std::move(grant)};
  }

  // The executor's order, under the connection's operation lock just before the send: the approved
  // description still listed, the move to submitting, the grant's checks and its single use.
  Task<Status> check_before_send(const ProtectedActionRequest& request, ProtectedActionHandle& handle,
                                 const ApprovalGrant& grant, const ordered_json& tools, std::uint64_t generation) {
    const ordered_json* listed = find_tool_by_name(tools, request.tool_name);
    if (listed == nullptr || canonical_json(*listed) != canonical_json(request.tool)) {
      handle.set_failure_type(std::string(failure_name(Failure::changed)));
      co_return fail(text(Failure::changed));
    }
    TAVRIN_CO_RETURN_IF_ERROR(co_await handle.transition(ProtectedActionState::Submitting));
    std::optional<Failure> kind = check_approval_still_valid(grant.cancel, *grant.connection, grant.generation,
                                                             grant.deadline, *services_.clock);
    if (!kind && (!run_.attended || run_.cancel.cancelled() || grant.run_id != run_.run_id ||
                  grant.run_key != run_.run_key || grant.call_id != run_.call_id ||
                  grant.action_digest != request.action_digest || generation != grant.generation)) {
      kind = Failure::changed;
    }
    if (!kind && grant.used->exchange(true)) kind = Failure::already_used;
    if (kind) {
      handle.set_failure_type(std::string(failure_name(*kind)));
      co_return fail(text(*kind));
    }
    co_return Status{};
  }

  Task<Result<ordered_json>> execute(const ProtectedActionRequest& request, ProtectedActionHandle& handle,
                                     const ApprovalGrant& grant) {
    ProtectedConnections::SendGate gate = [this, &request, &handle, &grant](const ordered_json& tools,
                                                                            std::uint64_t generation) {
      return check_before_send(request, handle, grant, tools, generation);
    };
    co_return co_await services_.connections->call_tool(request.connection_id, request.tool_name, request.arguments,
                                                        std::move(gate));
  }

  Task<Result<ordered_json>> submit(const ProtectedActionRequest& request, Approved approved) {
    ProtectedActionHandle& handle = *approved.handle;
    Result<ordered_json> outcome = co_await execute(request, handle, approved.grant);
    ProtectedActionState final_state = ProtectedActionState::Succeeded;
    if (handle.state() != ProtectedActionState::Submitting) {
      final_state = ProtectedActionState::Cancelled;
    } else if (!outcome) {
      final_state = ProtectedActionState::Unknown;
    } else if (auto flag = outcome->find("isError"); flag != outcome->end() && flag->is_boolean() && flag->get<bool>()) {
      final_state = ProtectedActionState::Unknown;
    }
    TAVRIN_CO_RETURN_IF_ERROR(co_await handle.transition(final_state));
    co_return outcome;
  }

  ProtectedFlowServices services_;
  ProtectedRunContext run_;
};

}  // namespace

std::optional<ProtectedActionFailure> check_approval_still_valid(const CancelToken& cancel,
                                                                 const ProtectedConnection& connection,
                                                                 std::uint64_t generation, MonotonicTime deadline,
                                                                 const Clock& clock) {
  if (cancel.cancelled()) return Failure::cancelled;
  if (connection.generation() != generation) return Failure::changed;
  if (clock.monotonic_now() >= deadline) return Failure::expired;
  return std::nullopt;
}

void PendingApprovals::insert(std::string request_id, Entry entry) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(request_id), std::move(entry));
}

std::optional<PendingApprovals::Entry> PendingApprovals::take(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  return take_entry(entries_, request_id);
}

Task<Result<ordered_json>> run_protected_action(ProtectedFlowServices services, ProtectedRunContext run,
                                                std::string connection_id, std::string tool, ordered_json arguments) {
  Flow flow(std::move(services), std::move(run));
  co_return co_await flow.run(std::move(connection_id), std::move(tool), std::move(arguments));
}

Status respond_to_pending_approval(const ProtectedFlowServices& services, std::string_view request_id,
                                   ApprovalDecision decision) {
  std::optional<PendingApprovals::Entry> entry = services.approvals->take(request_id);
  if (!entry) return fail(failure_text(Failure::already_used, services.translate));
  if (auto kind = check_approval_still_valid(entry->cancel, *entry->connection, entry->generation, entry->deadline,
                                             *services.clock)) {
    return fail(failure_text(*kind, services.translate));  // the flow sees its decision channel closed
  }
  if (!entry->decision.send(decision)) return fail(failure_text(Failure::cancelled, services.translate));
  return {};
}

}  // namespace tavrin::integrations
