// Our product-analytics client for the PostHog ingestion service. Captured events wait in the client's
// queue; a delivery worker on the runtime sends them as `POST {host}/batch/` with the body
// {"api_key", "batch": [{"event", "distinct_id", "properties", "timestamp", "uuid"}]}, as soon as a batch
// is full and at the latest every flush interval. Every event passes the send filters just before it
// leaves (a retry included), so a switch-off stops what is still queued. A 5xx answer, a time-out or a failed connection is
// tried once more; any other answer ends the batch (a 4xx would only be refused again). At shutdown the
// queue gets the shutdown delivery time, after which whatever is still in flight is cut.
//
//   auto client = AnalyticsClient::create(options);          // no worker yet: events only queue
//   (*client)->start(executor);
//   (*client)->capture({.name = "app_session_started", .distinct_id = device, ...});
//   co_await (*client)->shutdown();
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"

namespace tavrin::analytics {

// The client's waits, and the session heartbeat's and the outbox drain's period beside them.
struct AnalyticsTimings {
  std::chrono::milliseconds request_timeout{2000};
  // Pending events leave at the latest this long after the last send.
  std::chrono::milliseconds flush_interval{10000};
  // What the queue gets to leave once shutdown is asked for.
  std::chrono::milliseconds shutdown_delivery{2000};
  std::chrono::milliseconds heartbeat{60000};
  // The longest a consent change waits for a flush, and a flag query for its answer: both hold the
  // consent lock, which a hung ingestion host must not keep.
  std::chrono::milliseconds consent_wait{2000};
};
// The defaults, shortened by "analytics_request_timeout_ms", "analytics_flush_interval_ms",
// "analytics_shutdown_delivery_ms", "analytics_heartbeat_ms" and "analytics_consent_wait_ms".
AnalyticsTimings analytics_timings(const TimingOverrides& overrides);
bool is_analytics_timing(std::string_view name);

struct ClientEvent {
  std::string name{};
  std::string distinct_id{};
  nlohmann::json properties = nlohmann::json::object();
  std::int64_t timestamp_ms = 0;
  std::string uuid{};
};

// The batch element of one event.
nlohmann::json batch_element(const ClientEvent& event);

// A feature flag's value as the service answers it: a boolean or a variant text; keys without a value are
// left out.
using FlagValues = std::map<std::string, nlohmann::json>;
// The values of `keys` in an answer of `POST /flags/?v=2` ({"flags": {key: {"enabled", "variant"}}}, or the
// older {"featureFlags": {key: value}}); an error when it holds neither.
[[nodiscard]] Result<FlagValues> read_flag_answer(const nlohmann::json& answer, const std::vector<std::string>& keys);

// Passes an event on (possibly changed) or drops it (none).
using SendFilter = std::function<std::optional<ClientEvent>(ClientEvent)>;

// Drops everything while `enabled` reads false and the client's own flag-exposure events; stamps
// `app_id` and, where the event has none, `environment`.
std::optional<ClientEvent> send_filter(ClientEvent event, bool enabled, bool production);

struct AnalyticsClientOptions {
  std::string project_key{};
  // The ingestion origin, already checked (check_https_endpoint).
  std::string host{};
  AnalyticsTimings timings{};
  std::size_t batch_size = 20;
  // Further attempts after the first for an answer worth retrying.
  int retry_limit = 3;
  // Adds "$geoip_disable": true to every event.
  bool disable_geoip = false;
  std::vector<SendFilter> filters{};
  // Trust and proxy of the requests; the request time-out comes from `timings`. Its clock is the client's:
  // the flush interval is measured on it too.
  HttpClientConfig http{.https_only = true, .proxy = ProxyMode::system};
};

// The options the desktop process runs with: 2 s per request, batches of 20, a flush every 10 s, 2 s at
// shutdown, one retry, geo-IP lookup off only without full consent, and the one send filter reading
// `enabled` when each event leaves.
AnalyticsClientOptions build_analytics_client_options(std::string project_key, std::string host,
                                                      bool full_consent, bool production,
                                                      std::shared_ptr<std::atomic<bool>> enabled);

// The checked origin of `text`, parsed as a URL: https, a host, no credentials, query, fragment, control
// characters or backslashes.
[[nodiscard]] Result<std::string> check_https_endpoint(std::string_view text);

class AnalyticsClient : public std::enable_shared_from_this<AnalyticsClient> {
 public:
  [[nodiscard]] static Result<std::shared_ptr<AnalyticsClient>> create(AnalyticsClientOptions options);
  ~AnalyticsClient();

  // Starts the delivery worker on `executor` (once; later calls do nothing).
  void start(const Executor& executor);
  bool has_worker() const;

  // Queues the event; refused once shutdown was asked for.
  [[nodiscard]] Status capture(ClientEvent event);
  // What waits in the queue, oldest first.
  std::vector<ClientEvent> queued() const;
  // Takes the queue, for a client that delivers nothing itself.
  std::vector<ClientEvent> take_queued();

  // Asks the worker to send every batch it holds and waits for its answer, at most the consent wait;
  // returns at once without a worker.
  Task<void> flush();
  // The flags `keys` for `distinct_id`, asked of `POST {host}/flags/?v=2` within the consent wait. This
  // client holds no flag definitions of its own, so a failed request or an answer that does not read
  // fails the query (after the log line saying so).
  Task<Result<FlagValues>> query_flags(std::string distinct_id, std::vector<std::string> keys);

  // Asks the worker once to deliver the queue within the shutdown delivery time and end, and waits until
  // it has ended. A second call only waits. Nothing to wait for without a worker.
  Task<void> shutdown();

  const AnalyticsClientOptions& options() const { return options_; }

 private:
  explicit AnalyticsClient(AnalyticsClientOptions options, HttpClient http);
  Task<void> run_worker(std::shared_ptr<AnalyticsClient> self);
  // Sends up to one batch of the queue; false when the queue was empty.
  Task<bool> send_one_batch(const CancelToken& cancel);
  // What the send filters pass of `events`, each possibly changed.
  std::vector<ClientEvent> filtered(std::vector<ClientEvent> events) const;
  Task<void> post_batch(std::vector<ClientEvent> events, const CancelToken& cancel);

  AnalyticsClientOptions options_;
  HttpClient http_;
  AsyncEvent wake_;
  AsyncEvent finished_event_;
  CancelToken cancel_;
  mutable std::mutex mutex_;
  std::deque<ClientEvent> queue_;  // guarded by mutex_
  // Flushes asked for and not yet answered; guarded by mutex_.
  std::vector<std::shared_ptr<AsyncEvent>> flush_waiters_;
  bool started_ = false;           // guarded by mutex_
  bool shutting_down_ = false;     // guarded by mutex_
  bool shutdown_sent_ = false;     // guarded by mutex_
  std::atomic<bool> finished_{false};
};

}  // namespace tavrin::analytics
