// Token usage and usage rows: the `CallUsage` record of one internal completion and the reply body that
// carries it, the two rules by which the relays read token counts from a backend's stream, and the
// `requests` table's rows with their insert and the two read queries behind the usage commands.
//
//   RequestMetrics row = prefill_request_metrics(decision, "chat", thread_id);
//   ... relay ... row.input_tokens = in; row.output_tokens = out; row.latency_ms = elapsed_ms(start, clock);
//   if (auto s = co_await insert_request_metrics(db, row); !s) log("[routing] metrics insert failed: ...");
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database::app {
class AppDatabase;
}

namespace tavrin::models::routing {

struct RoutedRequest;

struct CallUsage {
  std::uint64_t input = 0;
  std::uint64_t cached_input = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning_output = 0;
  std::optional<std::string> model;
  friend bool operator==(const CallUsage&, const CallUsage&) = default;
};

nlohmann::ordered_json call_usage_to_json(const CallUsage& usage);
[[nodiscard]] Result<CallUsage> read_call_usage(const nlohmann::json& value);
// The two-element array [result, usage] with nothing but white space around it.
[[nodiscard]] Result<std::pair<nlohmann::json, CallUsage>> parse_completion_reply(std::string_view body);
// Compact.
std::string completion_reply_body(const nlohmann::json& result, const CallUsage& usage);

// (input tokens, output tokens).
using UsagePair = std::pair<std::uint64_t, std::uint64_t>;
// "usage" (prompt/completion tokens), else llama.cpp's "timings" (prompt_n/predicted_n).
std::optional<UsagePair> chunk_usage(const nlohmann::json& chunk);
// "response"."usage", else the event's own "usage" (input/output tokens).
std::optional<UsagePair> responses_event_usage(const nlohmann::json& event);

// One row of `requests`, fields in bind order.
struct RequestMetrics {
  std::string backend;  // the decision's provider id
  std::string model;
  std::string routing_method;
  std::optional<std::int64_t> classifier_score;
  bool network_fallback = false;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t tool_rounds = 0;
  std::optional<std::string> tools_used;
  double latency_ms = 0;
  std::string source = "chat";
  std::optional<std::string> thread_id;
  std::optional<std::string> resolved_model;
};

// The row as the request set-up fills it from the decision: backend, model (the requested model),
// routing method, score, network fallback, source, thread and resolved model.
RequestMetrics prefill_request_metrics(const RoutedRequest& decision, std::string source,
                                       std::optional<std::string> thread_id);
// Milliseconds with fractions since `start`, on `clock`.
double elapsed_ms(std::chrono::steady_clock::time_point start, const Clock& clock);

// Failure: "insert metrics row: <error>".
Task<Status> insert_request_metrics(database::app::AppDatabase db, RequestMetrics row);
// Each row an independent insert, its result at its index: one that fails ("insert metrics row: <error>")
// changes nothing and the others are stored.
Task<std::vector<Status>> insert_request_metrics_batch(database::app::AppDatabase db,
                                                       std::vector<RequestMetrics> rows);

// The gateway's usage rows: write() stores one row and answers its own result, so that a request gives its
// last bytes only once its row is there. A row is written at once when no write is in flight; the rows
// that come while one is are written together right after it, each still on its own, so that a busy
// gateway goes to the database once per batch instead of once per request. flush() waits until every row
// handed over before it is stored; the routing shutdown calls it, so a clean exit loses none.
class UsageWriter : public std::enable_shared_from_this<UsageWriter> {
 public:
  using BatchInsert = std::function<Task<std::vector<Status>>(std::vector<RequestMetrics> rows)>;
  // Made by make_shared only: the writing task, on `executor`, keeps the writer alive, so that a caller
  // that goes away cuts no other caller's write short.
  UsageWriter(Executor executor, BatchInsert insert);
  Task<Status> write(RequestMetrics row);
  Task<void> flush();

  struct Slot;

 private:
  Task<void> drain();
  Task<void> write_pending();

  // Constant after construction.
  Executor executor_;
  BatchInsert insert_;
  // Held while one batch is written, so that a flush waits for the batch in flight.
  AsyncMutex write_mutex_;
  std::mutex mutex_;  // guards the two below and the slots' results
  std::vector<std::shared_ptr<Slot>> pending_;
  bool draining_ = false;
};

struct RecentRequestRow {
  std::int64_t id = 0;
  std::string timestamp;
  std::string backend;
  std::string model;
  std::string routing_method;
  bool network_fallback = false;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double latency_ms = 0;
  std::string source;
  std::optional<std::string> thread_id;
  std::optional<std::string> resolved_model;
};
struct ModelBreakdownRow {
  std::string backend;
  std::string model;
  std::int64_t requests = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<double> avg_latency_ms;
};

// Rows with id below `before`, newest first.
Task<Result<std::vector<RecentRequestRow>>> query_recent_requests(database::app::AppDatabase db,
                                                                  std::int64_t before, std::uint32_t limit);
Task<Result<std::vector<ModelBreakdownRow>>> query_model_breakdown(database::app::AppDatabase db);
nlohmann::ordered_json recent_request_json(const RecentRequestRow& row);
nlohmann::ordered_json model_breakdown_json(const ModelBreakdownRow& row);

}  // namespace tavrin::models::routing
