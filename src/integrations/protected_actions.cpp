#include "integrations/protected_actions.hpp"

#include <limits>

#include <boost/asio/this_coro.hpp>

namespace tavrin::integrations {

namespace {

using database::app::ProtectedActionDecision;
using database::app::ProtectedActionState;
using nlohmann::json;

bool is_final(ProtectedActionState state) {
  return state != ProtectedActionState::Pending && state != ProtectedActionState::Approved &&
         state != ProtectedActionState::Submitting;
}

std::string_view default_failure_type(ProtectedActionState state) {
  switch (state) {
    case ProtectedActionState::Denied: return "declined";
    case ProtectedActionState::Cancelled: return "cancelled";
    case ProtectedActionState::Expired: return "expired";
    default: return "uncertain";
  }
}

}  // namespace

std::optional<json> integration_action_result_properties(ProtectedActionDecision decision, ProtectedActionState state,
                                                         const std::optional<std::string>& failure_type,
                                                         std::chrono::nanoseconds elapsed) {
  if (!is_final(state)) return std::nullopt;
  json properties = json::object();
  properties["integration_type"] = "rerod";
  properties["decision"] = database::app::to_text(decision);
  properties["outcome"] = database::app::to_text(state);
  const auto nanos = elapsed.count() < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(elapsed.count());
  properties["duration_ms"] = nanos / 1'000'000;
  if (state != ProtectedActionState::Succeeded) {
    properties["failure_type"] = failure_type ? *failure_type : std::string(default_failure_type(state));
  }
  return properties;
}

void record_integration_action_result(const AnalyticsEventSink& sink, ProtectedActionDecision decision,
                                      ProtectedActionState state, const std::optional<std::string>& failure_type,
                                      MonotonicTime started, const Clock& clock) {
  auto properties = integration_action_result_properties(decision, state, failure_type,
                                                         clock.monotonic_now() - started);
  if (properties && sink) sink("integration_action_result", std::move(*properties));
}

ProtectedActionHandle::ProtectedActionHandle(ProtectedActionServices services, std::string id, Executor executor,
                                             MonotonicTime started)
    : services_(std::move(services)), executor_(std::move(executor)), id_(std::move(id)), started_(started) {}

Task<Result<std::unique_ptr<ProtectedActionHandle>>> ProtectedActionHandle::insert(
    ProtectedActionServices services, database::app::ProtectedActionIdentity identity) {
  if (!services.database) co_return fail(std::string(kActionInsertFailed));
  const MonotonicTime started = services.clock->monotonic_now();
  Executor executor = co_await boost::asio::this_coro::executor;
  std::string id = identity.id;
  Status inserted =
      co_await database::app::create_protected_action(*services.database, std::move(identity), services.clock);
  // The handle exists only for a row it inserted: dropped, it closes its row, and a failed insert has
  // none of its own (the id may even be another flow's).
  if (!inserted) co_return fail(std::string(kActionInsertFailed));
  co_return std::unique_ptr<ProtectedActionHandle>(
      new ProtectedActionHandle(std::move(services), std::move(id), std::move(executor), started));
}

ProtectedActionHandle::~ProtectedActionHandle() {
  if (terminal_ || !executor_) return;
  auto events = services_.events;
  auto clock = services_.clock;
  const MonotonicTime started = started_;
  std::optional<std::string> failure_type = failure_type_;
  auto report = [events, clock, started, failure_type](ProtectedActionDecision decision, ProtectedActionState state) {
    record_integration_action_result(events, decision, state, failure_type, started, *clock);
  };
  spawn(executor_,
        database::app::finalize_interrupted_protected_action(*services_.database, id_, std::move(report), clock),
        "finalize protected action");
}

Task<Status> ProtectedActionHandle::transition(ProtectedActionState target) {
  Status moved =
      co_await database::app::transition_protected_action(*services_.database, id_, state_, target, services_.clock);
  if (!moved) co_return fail(std::string(kActionOutcomeFailed));
  if (state_ == ProtectedActionState::Pending) decision_ = static_cast<ProtectedActionDecision>(target);
  state_ = target;
  if (is_final(target)) {
    terminal_ = true;
    record_integration_action_result(services_.events, decision_, state_, failure_type_, started_, *services_.clock);
  }
  co_return Status{};
}

}  // namespace tavrin::integrations
