// The in-memory side of one protected action's audit row: the handle its flow moves from state to state
// (with the fixed texts the agent gets when the record cannot be written), and the
// `integration_action_result` event raised when the row reaches a final state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/app/integration_actions.hpp"

namespace tavrin::integrations {

inline constexpr std::string_view kActionInsertFailed =
    "Could not record the protected action. No action was submitted.";
inline constexpr std::string_view kActionOutcomeFailed =
    "Could not record the protected action outcome. Do not retry a submitted action without checking the provider.";

// Where product events go (the analytics capture-or-buffer entry in the program).
using AnalyticsEventSink = std::function<void(std::string name, nlohmann::json properties)>;

// The event's properties; none for an open state.
std::optional<nlohmann::json> integration_action_result_properties(database::app::ProtectedActionDecision decision,
                                                                   database::app::ProtectedActionState state,
                                                                   const std::optional<std::string>& failure_type,
                                                                   std::chrono::nanoseconds elapsed);
void record_integration_action_result(const AnalyticsEventSink& sink, database::app::ProtectedActionDecision decision,
                                      database::app::ProtectedActionState state,
                                      const std::optional<std::string>& failure_type, MonotonicTime started,
                                      const Clock& clock);

struct ProtectedActionServices {
  // None when the app database could not be opened: no action can be recorded.
  std::optional<database::app::AppDatabase> database;
  std::shared_ptr<const Clock> clock = shared_real_clock();
  AnalyticsEventSink events;
};

// Owned by one flow. Dropped before its record is final, it closes the row in the background (on the
// runtime it was made on) and reports the row's outcome.
class ProtectedActionHandle {
 public:
  // Inserts the record pending/pending; any failure is kActionInsertFailed.
  [[nodiscard]] static Task<Result<std::unique_ptr<ProtectedActionHandle>>> insert(
      ProtectedActionServices services, database::app::ProtectedActionIdentity identity);
  ~ProtectedActionHandle();
  ProtectedActionHandle(const ProtectedActionHandle&) = delete;
  ProtectedActionHandle& operator=(const ProtectedActionHandle&) = delete;

  // Compare-and-set from the handle's state; any failure is kActionOutcomeFailed and changes nothing
  // here. A final target records the result event.
  [[nodiscard]] Task<Status> transition(database::app::ProtectedActionState target);

  const std::string& id() const noexcept { return id_; }
  database::app::ProtectedActionState state() const noexcept { return state_; }
  database::app::ProtectedActionDecision decision() const noexcept { return decision_; }
  bool terminal() const noexcept { return terminal_; }
  void set_failure_type(std::string name) { failure_type_ = std::move(name); }
  const std::optional<std::string>& failure_type() const noexcept { return failure_type_; }

 private:
  ProtectedActionHandle(ProtectedActionServices services, std::string id, Executor executor, MonotonicTime started);

  ProtectedActionServices services_;
  Executor executor_;
  std::string id_;
  MonotonicTime started_;
  std::optional<std::string> failure_type_;
  bool terminal_ = false;
  database::app::ProtectedActionDecision decision_ = database::app::ProtectedActionDecision::Pending;
  database::app::ProtectedActionState state_ = database::app::ProtectedActionState::Pending;
};

}  // namespace tavrin::integrations
