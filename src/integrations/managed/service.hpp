// The managed integration service of a desktop process: the provider listing; the saved connections with
// their statuses, loaded at the first use; connection starts with their sign-in attempts (checked input,
// the attempt body under its limits, the verified connection saved with its sealed credential); every
// provider operation of a connection (tool listing, tool call) under its one-at-a-time lock and deadline;
// the automatic checks of connections loaded unverified; disconnect and forget.
//
//   auto service = std::make_shared<ManagedIntegrationService>(program_managed_services(overrides, database, ca_files));
//   auto tools = co_await service->run_connection_operation(id, ListToolsOperation{}, service->operation_limit());
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async_mutex.hpp"
#include "core/cancellation.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"
#include "database/app/db.hpp"
#include "integrations/managed/attempts.hpp"
#include "integrations/managed/connections.hpp"
#include "integrations/managed/failures.hpp"
#include "integrations/managed/provider_client.hpp"
#include "integrations/managed/provider_session.hpp"
#include "integrations/managed/start_input.hpp"

namespace tavrin::integrations::managed {

struct ManagedTimings {
  std::chrono::milliseconds attempt{420'000};
  std::chrono::milliseconds authorization{300'000};
  // One provider operation, the wait for the connection's lock included.
  std::chrono::milliseconds operation{120'000};
  // A saved connection's check: the pauses before its second and third tool discovery.
  std::chrono::milliseconds check_second{5'000};
  std::chrono::milliseconds check_third{30'000};
  // The automatic checks: retries of busy connections (doubling up to the cap), and the waits for the service.
  std::chrono::milliseconds check_retry{1'000};
  std::chrono::milliseconds check_retry_cap{15'000};
  std::chrono::milliseconds service_wait{5'000};
  std::chrono::milliseconds service_wait_cap{60'000};
  ProviderClientTimings client{};
};
// The defaults shortened by "managed_*_ms" overrides.
ManagedTimings managed_timings(const TimingOverrides& overrides);
// Whether `member` is one of those overrides.
bool is_managed_timing(std::string_view member);

struct ManagedServices {
  std::shared_ptr<const IntegrationCatalogue> catalogue;
  // The app database (row and sealed credential written in one transaction).
  std::function<Result<database::app::AppDatabase>()> database;
  std::shared_ptr<const Clock> clock;
  IntegrationHttpTrust trust;
  ManagedTimings timings;
  // Opens a saved connection's running connection to its provider (start-up: the MCP client with `trust`).
  ProviderConnector connect = {};
  // The pauses of the automatic checks; a runtime timer unless a test moves its clock instead.
  std::function<Task<void>(std::chrono::steady_clock::duration)> wait = sleep_for;
  // The limits of a provider operation: its wait for the connection's lock, then what remains of its deadline
  // (read on `clock`), and a tool call's own limit within it. A runtime timer unless a test ends it on a signal.
  std::function<Task<void>(std::chrono::steady_clock::duration)> operation_timer = sleep_for;
  // A caller's own shorter wait on an operation (Radar's help context), which only drops the call when it
  // passes. A runtime timer unless a test ends it on a signal.
  std::function<Task<void>(std::chrono::steady_clock::duration)> caller_deadline = sleep_for;
  // A refusal's text in the interface language; empty: the English text.
  std::function<std::string(std::string_view english)> translate = {};
};

// The record of this process: the program's catalogue, the app database of its start-up, the real clock, the
// process's extra CA file record.
ManagedServices program_managed_services(const TimingOverrides& overrides, database::app::AppDatabaseSource database,
                                         std::shared_ptr<ExtraCaFiles> ca_files);

// A counter advanced whenever a connection is invalidated, committed or removed; a watch taken before an
// operation fires once the counter moved past the value it saw.
class GenerationSignal {
 public:
  struct Watch {
    std::uint64_t start = 0;
    CancellationSignal changed;
  };
  Watch watch() const;
  std::uint64_t current() const;
  void advance();

 private:
  mutable std::mutex mutex_;
  std::uint64_t value_ = 0;           // guarded by mutex_
  CancellationSignal changed_;   // guarded by mutex_; fired and replaced by advance()
};

// One saved connection while the program runs, shared by the table, its operations and its attempts.
class ManagedConnection {
 public:
  explicit ManagedConnection(ConnectionEntry loaded) : state_(std::move(loaded)) {}

  // Constant after construction.
  AsyncMutex change_lock;     // a start's checks, an attempt's commit, disconnect and forget
  AsyncMutex operation_lock;  // one provider operation at a time; guards `running`
  GenerationSignal generation;
  // Held by an invalidation and by a commit's save and its installing, so that each comes wholly before
  // or after the other: a disconnect is never overwritten by a commit it overtook. Taken before the
  // state's lock; never held across a wait.
  std::mutex commit_mutex;
  // Held around a token refresh by every session of the connection.
  std::shared_ptr<AsyncMutex> refresh_lock = std::make_shared<AsyncMutex>();

  std::shared_ptr<ProviderSession> running;  // guarded by operation_lock

  struct ToolCache {
    std::vector<nlohmann::json> tools;
    std::uint64_t generation = 0;
    MonotonicTime fetched_at{};
  };

  // State below is protected by mutex_ (short sections, never across a wait).
  ConnectionEntry state() const;
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_, flags_);
  }
  struct Flags {
    bool removed = false;
    bool session_active = true;  // the live session (the matching credential) is not yet disconnected
    std::optional<ToolCache> cache;
  };

 private:
  mutable std::mutex mutex_;
  ConnectionEntry state_;
  Flags flags_;
};

struct ListToolsOperation {
  // Answered by the connection's listing of the last minute when there is one (the agent's discovery);
  // otherwise the provider is asked.
  bool reuse_recent = false;
};
struct CallToolOperation {
  std::string tool;
  nlohmann::json arguments = nlohmann::json::object();
};
using ConnectionOperation = std::variant<ListToolsOperation, CallToolOperation>;

// The protected-action flow's checks, run under the connection's operation lock just before its call is
// sent, with the connection's current tool list and generation; a failure is answered, nothing is sent.
using ProtectedSendGate = std::function<Task<Status>(const std::vector<nlohmann::json>& tools, std::uint64_t generation)>;

class ManagedIntegrationService : public std::enable_shared_from_this<ManagedIntegrationService> {
 public:
  explicit ManagedIntegrationService(ManagedServices services);

  nlohmann::ordered_json list_providers() const;
  // Checks the start, registers its attempt, starts the attempt's runner and answers the snapshot.
  [[nodiscard]] Task<Result<nlohmann::ordered_json>> start_connection(nlohmann::json input);
  [[nodiscard]] Result<nlohmann::ordered_json> attempt(std::string_view attempt_id) const;
  [[nodiscard]] Result<nlohmann::ordered_json> active_attempt(std::string_view provider_id) const;
  [[nodiscard]] Status cancel_attempt(std::string_view attempt_id) const;

  // The saved connections, loaded at the first call (a failed load is run again by the next one).
  [[nodiscard]] Task<Status> ensure_started();
  // One summary per saved connection: a provider's only connection under its display name, conflicting
  // rows told what to do, sorted by label then id.
  [[nodiscard]] Task<Result<nlohmann::ordered_json>> list_connections();
  [[nodiscard]] Result<std::shared_ptr<ManagedConnection>> lookup_connection(std::string_view connection_id) const;

  std::chrono::milliseconds operation_limit() const { return services_.timings.operation; }
  const Clock& clock() const { return *services_.clock; }
  // Ends when a caller's own deadline of `limit` has passed.
  [[nodiscard]] Task<void> caller_deadline(std::chrono::steady_clock::duration limit) const {
    return services_.caller_deadline(limit);
  }
  // One provider operation of a saved connection: it waits for the connection's operation lock, runs
  // within one deadline (`limit` from now, the lock's wait included), ends when the connection changes,
  // and leaves a failure as the connection's status (needs_auth for the authorization sentence,
  // unavailable otherwise; a refused or rate-limited call and a change leave it). A listing answers the
  // tool array and fills the tool cache; a call answers the provider's tool result. A Rerod tool that is not read-only
  // is refused without `gate`.
  [[nodiscard]] Task<Result<nlohmann::json>> run_connection_operation(std::string connection_id,
                                                                      ConnectionOperation operation,
                                                                      std::chrono::milliseconds limit,
                                                                      ProtectedSendGate gate = {});
  // A discovery: the cached listing while it is fresh (same generation, at most 59 s old), else a listing; either
  // way an operation of the connection, in its turn and with its checks.
  [[nodiscard]] Task<Result<std::vector<nlohmann::json>>> list_connection_tools(std::string connection_id);
  // A fresh listing as {"name", "description", "input_schema"} per tool.
  [[nodiscard]] Task<Result<nlohmann::ordered_json>> inspect_tools(std::string connection_id);

  [[nodiscard]] Task<Status> disconnect(std::string connection_id);
  [[nodiscard]] Task<Status> forget(std::string connection_id);

  // Verifies every connection loaded unverified, two at a time, retrying busy ones; waits for the service
  // first. Ends when all were handled.
  Task<void> run_automatic_checks();

  // At quit: ends the automatic checks (none starts or retries from here on, their pauses end) and closes
  // every connection's open running connection to its provider (ending its session there), all within one
  // close bound. A connection whose operation still runs is left to the process exit.
  Task<void> close_provider_sessions();

  // Completes when the attempt's runner has ended (tests wait on it instead of a clock).
  Task<void> attempt_finished(std::string_view attempt_id) const;

 private:
  struct Verified {
    Credential credential;
    std::size_t tool_count = 0;
    std::shared_ptr<ProviderSession> session;  // the verified running connection, installed by the commit
    std::shared_ptr<OAuthTokenSource> token_source = {};  // its OAuth bearer, read through the connection once saved
  };
  enum class CheckResult { done, retry };
  using OperationOutcome = std::expected<nlohmann::json, ManagedIntegrationFailure>;

  Task<Result<Verified>> run_connection_attempt(std::shared_ptr<ConnectionAttempt> attempt, StartInput input);
  Task<void> run_connection_attempt_task(std::shared_ptr<ConnectionAttempt> attempt, StartInput input,
                                         database::app::IntegrationConnectionRecord record, bool first_connection,
                                         std::shared_ptr<ManagedConnection> target, GenerationSignal::Watch watch);
  Task<Status> commit_verified(std::shared_ptr<ConnectionAttempt> attempt, std::shared_ptr<ManagedConnection> entry,
                               GenerationSignal::Watch watch, database::app::IntegrationConnectionRecord record,
                               bool first_connection, Verified verified, StoredConnection stored);
  // Under the held operation lock, raced against the deadline and the watch.
  Task<OperationOutcome> run_locked(std::shared_ptr<ManagedConnection> entry, GenerationSignal::Watch watch,
                                    MonotonicTime deadline, ConnectionOperation operation, ProtectedSendGate gate);
  Task<OperationOutcome> run_operation_body(std::shared_ptr<ManagedConnection> entry, std::uint64_t start,
                                            ConnectionOperation operation, ProtectedSendGate gate,
                                            std::shared_ptr<bool> sent);
  // The provider session, opened when there is none or the last one is unusable; the connection's state
  // as it was read, or why no session can serve it.
  Task<std::expected<ConnectionEntry, ManagedIntegrationFailure>> open_session(std::shared_ptr<ManagedConnection> entry);
  // The tools within the connection's access as the provider lists them now; they refresh the tool cache.
  Task<std::expected<std::vector<nlohmann::json>, ManagedIntegrationFailure>> list_tools_now(
      std::shared_ptr<ManagedConnection> entry, std::uint64_t start, const database::app::IntegrationConnectionRecord& record);
  // A tool call once the tool is known to be listed and allowed; `sent` turns true once it may have reached
  // the provider.
  Task<OperationOutcome> call_listed_tool(std::shared_ptr<ManagedConnection> entry, std::uint64_t start,
                                          const database::app::IntegrationConnectionRecord& record,
                                          CallToolOperation call, ProtectedSendGate gate, std::shared_ptr<bool> sent);
  void record_failure(ManagedConnection& entry, std::uint64_t start, const std::string& text) const;
  void invalidate_connection(const std::string& connection_id, ManagedConnection& entry) const;
  Task<Status> disable_saved_connection(std::string connection_id, std::shared_ptr<ManagedConnection> entry);
  Task<Status> end_saved_connection(std::string connection_id, bool forget);
  Task<CheckResult> check_saved_connection(std::shared_ptr<ManagedConnection> entry);
  // The connection's OAuth grant for its token source (none for an API key); fails once it was disconnected.
  Result<std::optional<OAuthCredential>> saved_grant(const std::string& connection_id) const;
  Task<Status> persist_credential(std::string connection_id, Credential credential) const;
  Task<Status> persist_renewed_grant(std::shared_ptr<ConnectionAttempt> attempt, Credential credential) const;
  std::string now_text() const;

  // Constant after construction.
  ManagedServices services_;
  AttemptRegistry attempts_;
  AsyncMutex start_lock_;  // one start-up at a time
  // Fired when the quit closes the provider sessions: a check started after that would open one anew.
  CancellationSignal closing_;

  mutable std::mutex mutex_;
  std::map<std::string, CancellationSignal, std::less<>> finished_;  // guarded by mutex_: runner ends
  // Guarded by mutex_; set once started. In load order; a commit of a new connection appends.
  std::optional<std::vector<std::shared_ptr<ManagedConnection>>> entries_;
};

}  // namespace tavrin::integrations::managed
