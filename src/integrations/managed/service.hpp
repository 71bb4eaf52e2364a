// The managed integration service of a desktop process: the provider listing, connection starts with
// their sign-in attempts (checked input, the attempt body under its limits, the verified connection saved
// with its sealed credential), and the attempt queries the settings page polls.
//
//   auto service = std::make_shared<ManagedIntegrationService>(program_managed_services());
//   auto snapshot = co_await service->start_connection(input);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"
#include "database/app/db.hpp"
#include "core/async_mutex.hpp"
#include "integrations/managed/attempts.hpp"
#include "integrations/managed/connections.hpp"
#include "integrations/managed/provider_client.hpp"
#include "integrations/managed/start_input.hpp"

namespace tavrin::integrations::managed {

struct ManagedTimings {
  std::chrono::milliseconds attempt{420'000};
  std::chrono::milliseconds authorization{300'000};
  ProviderClientTimings client{};
};
// The defaults shortened by "managed_*_ms" overrides.
ManagedTimings managed_timings(const TimingOverrides& overrides);

struct ManagedServices {
  std::shared_ptr<const IntegrationCatalogue> catalogue;
  // The app database (row and sealed credential written in one transaction).
  std::function<Result<database::app::AppDatabase>()> database;
  std::shared_ptr<const Clock> clock;
  IntegrationHttpTrust trust;
  ManagedTimings timings;
};

// The record of this process: the program's catalogue, the database start-up handed over, the real clock.
ManagedServices program_managed_services(const TimingOverrides& overrides);

class ManagedIntegrationService : public std::enable_shared_from_this<ManagedIntegrationService> {
 public:
  explicit ManagedIntegrationService(ManagedServices services) : services_(std::move(services)) {}

  nlohmann::ordered_json list_providers() const;
  // Checks the start, registers its attempt, starts the attempt's runner and answers the snapshot.
  [[nodiscard]] Task<Result<nlohmann::ordered_json>> start_connection(nlohmann::json input);
  [[nodiscard]] Result<nlohmann::ordered_json> attempt(std::string_view attempt_id) const;
  [[nodiscard]] Result<nlohmann::ordered_json> active_attempt(std::string_view provider_id) const;
  [[nodiscard]] Status cancel_attempt(std::string_view attempt_id) const;

  // The saved connections, loaded at the first call (a failed load is run again by the next one).
  [[nodiscard]] Task<Status> ensure_started();
  [[nodiscard]] Task<Result<nlohmann::ordered_json>> list_connections();

  // Completes when the attempt's runner has ended (tests wait on it instead of a clock).
  Task<void> attempt_finished(std::string_view attempt_id) const;

 private:
  struct Verified {
    Credential credential;
    std::size_t tool_count = 0;
  };
  Task<Result<Verified>> run_connection_attempt(std::shared_ptr<ConnectionAttempt> attempt, StartInput input);
  Task<void> run_connection_attempt_task(std::shared_ptr<ConnectionAttempt> attempt, StartInput input,
                                         database::app::IntegrationConnectionRecord record, bool first_connection);
  std::string now_text() const;

  // Constant after construction.
  ManagedServices services_;
  AttemptRegistry attempts_;
  mutable std::mutex mutex_;
  std::map<std::string, mcp::CancellationSignal, std::less<>> finished_;  // guarded by mutex_: runner ends
  AsyncMutex start_lock_;                                  // one start-up at a time
  std::optional<std::vector<ConnectionEntry>> entries_;  // guarded by mutex_; set once started
};

}  // namespace tavrin::integrations::managed
