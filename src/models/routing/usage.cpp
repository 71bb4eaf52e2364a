#include "models/routing/usage.hpp"

#include <limits>
#include <set>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "database/app/bound_statement.hpp"
#include "database/app/db.hpp"
#include "database/row_reader.hpp"
#include "models/routing/decision.hpp"

namespace tavrin::models::routing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using database::Connection;
using database::Statement;

constexpr const char* kCountNames[] = {"input", "cached_input", "output", "reasoning_output"};

Result<std::uint64_t> read_count(const json& value, const char* name) {
  if (!value.is_number_integer()) return fail(std::string("invalid type for `") + name + "`: expected an unsigned integer");
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  auto v = value.get<std::int64_t>();
  if (v < 0) return fail(std::string("invalid value for `") + name + "`: expected an unsigned integer");
  return static_cast<std::uint64_t>(v);
}

Result<std::optional<std::string>> read_model(const json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail("invalid type for `model`: expected a string or null");
  return std::optional<std::string>(value.get<std::string>());
}

// Counts a relay reads: anything but a non-negative whole number reads as 0.
std::uint64_t lenient_count(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

std::optional<std::uint64_t> strict_count(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

Result<RecentRequestRow> read_recent_row(const Statement& s) {
  RecentRequestRow row;
  TAVRIN_ASSIGN_OR_RETURN(row.id, s.get_int64(0));
  TAVRIN_ASSIGN_OR_RETURN(row.timestamp, s.get_text(1));
  TAVRIN_ASSIGN_OR_RETURN(row.backend, s.get_text(2));
  TAVRIN_ASSIGN_OR_RETURN(row.model, s.get_text(3));
  TAVRIN_ASSIGN_OR_RETURN(row.routing_method, s.get_text(4));
  TAVRIN_ASSIGN_OR_RETURN(auto fallback, s.get_int64(5));
  row.network_fallback = fallback != 0;
  TAVRIN_ASSIGN_OR_RETURN(row.input_tokens, s.get_int64(6));
  TAVRIN_ASSIGN_OR_RETURN(row.output_tokens, s.get_int64(7));
  TAVRIN_ASSIGN_OR_RETURN(row.latency_ms, s.get_double(8));
  TAVRIN_ASSIGN_OR_RETURN(row.source, s.get_text(9));
  TAVRIN_ASSIGN_OR_RETURN(row.thread_id, s.get_optional_text(10));
  TAVRIN_ASSIGN_OR_RETURN(row.resolved_model, s.get_optional_text(11));
  return row;
}

Result<ModelBreakdownRow> read_breakdown_row(const Statement& s) {
  ModelBreakdownRow row;
  TAVRIN_ASSIGN_OR_RETURN(row.backend, s.get_text(0));
  TAVRIN_ASSIGN_OR_RETURN(row.model, s.get_text(1));
  TAVRIN_ASSIGN_OR_RETURN(row.requests, s.get_int64(2));
  TAVRIN_ASSIGN_OR_RETURN(auto input, s.get_optional_int64(3));
  TAVRIN_ASSIGN_OR_RETURN(auto output, s.get_optional_int64(4));
  row.input_tokens = input.value_or(0);
  row.output_tokens = output.value_or(0);
  if (!s.column_is_null(5)) {
    TAVRIN_ASSIGN_OR_RETURN(double avg, s.get_double(5));
    row.avg_latency_ms = avg;
  }
  return row;
}

}  // namespace

ordered_json call_usage_to_json(const CallUsage& usage) {
  ordered_json out = ordered_json::object();
  out["input"] = usage.input;
  out["cached_input"] = usage.cached_input;
  out["output"] = usage.output;
  out["reasoning_output"] = usage.reasoning_output;
  out["model"] = usage.model ? ordered_json(*usage.model) : ordered_json(nullptr);
  return out;
}

Result<CallUsage> read_call_usage(const json& value) {
  CallUsage usage;
  std::uint64_t* counts[] = {&usage.input, &usage.cached_input, &usage.output, &usage.reasoning_output};
  if (value.is_array()) {
    if (value.size() != 5) return fail("invalid length " + std::to_string(value.size()) + ", expected 5 elements");
    for (std::size_t i = 0; i < 4; ++i) {
      TAVRIN_ASSIGN_OR_RETURN(*counts[i], read_count(value[i], kCountNames[i]));
    }
    TAVRIN_ASSIGN_OR_RETURN(usage.model, read_model(value[4]));
    return usage;
  }
  if (!value.is_object()) return fail("invalid type: expected a usage object");
  // Duplicate members are refused by the strict parser every reply goes through.
  for (std::size_t i = 0; i < 4; ++i) {
    auto it = value.find(kCountNames[i]);
    if (it == value.end()) return fail(std::string("missing field `") + kCountNames[i] + "`");
    TAVRIN_ASSIGN_OR_RETURN(*counts[i], read_count(*it, kCountNames[i]));
  }
  if (auto it = value.find("model"); it != value.end()) {
    TAVRIN_ASSIGN_OR_RETURN(usage.model, read_model(*it));
  }
  return usage;
}

Result<std::pair<json, CallUsage>> parse_completion_reply(std::string_view body) {
  TAVRIN_ASSIGN_OR_RETURN(json value, parse_json_strict(body));
  if (!value.is_array()) return fail("invalid type: expected an array of two elements");
  if (value.size() != 2) return fail("invalid length " + std::to_string(value.size()) + ", expected 2 elements");
  TAVRIN_ASSIGN_OR_RETURN(CallUsage usage, read_call_usage(value[1]));
  return std::pair<json, CallUsage>(std::move(value[0]), std::move(usage));
}

std::string completion_reply_body(const json& result, const CallUsage& usage) {
  ordered_json pair = ordered_json::array();
  pair.push_back(to_ordered_json(result));
  pair.push_back(call_usage_to_json(usage));
  return pair.dump();
}

std::optional<UsagePair> chunk_usage(const json& chunk) {
  if (!chunk.is_object()) return std::nullopt;
  if (auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object() && !usage->empty()) {
    return UsagePair{lenient_count(*usage, "prompt_tokens"), lenient_count(*usage, "completion_tokens")};
  }
  if (auto timings = chunk.find("timings"); timings != chunk.end() && timings->is_object() && !timings->empty()) {
    return UsagePair{lenient_count(*timings, "prompt_n"), lenient_count(*timings, "predicted_n")};
  }
  return std::nullopt;
}

std::optional<UsagePair> responses_event_usage(const json& event) {
  if (!event.is_object()) return std::nullopt;
  const json* usage = nullptr;
  if (auto response = event.find("response"); response != event.end() && response->is_object()) {
    if (auto it = response->find("usage"); it != response->end()) usage = &*it;
  }
  if (!usage) {
    if (auto it = event.find("usage"); it != event.end()) usage = &*it;
  }
  if (!usage || !usage->is_object()) return std::nullopt;
  auto input = strict_count(*usage, "input_tokens");
  auto output = strict_count(*usage, "output_tokens");
  if (!input && !output) return std::nullopt;
  return UsagePair{input.value_or(0), output.value_or(0)};
}

RequestMetrics prefill_request_metrics(const RoutedRequest& decision, std::string source,
                                       std::optional<std::string> thread_id) {
  RequestMetrics row;
  row.backend = decision.provider_id;
  row.model = decision.requested_model;
  row.routing_method = decision.routing_method;
  if (decision.classifier_score) row.classifier_score = *decision.classifier_score;
  row.network_fallback = decision.network_fallback;
  row.source = std::move(source);
  row.thread_id = std::move(thread_id);
  row.resolved_model = decision.model;
  return row;
}

double elapsed_ms(std::chrono::steady_clock::time_point start, const Clock& clock) {
  auto elapsed = clock.monotonic_now() - start;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

namespace {

constexpr const char* kInsertRequestRow =
    "INSERT INTO requests (backend, model, routing_method, classifier_score, network_fallback, input_tokens, "
    "output_tokens, tool_rounds, tools_used, latency_ms, source, thread_id, resolved_model) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

// The row's texts are bound in place: the row outlives the step, and the statement is bound afresh for
// the next row or given back (which clears its bindings) before the row goes.
Status bind_param(Statement& stmt, int index, const std::string& text) { return stmt.bind_unowned(index, text); }
Status bind_param(Statement& stmt, int index, const std::optional<std::string>& text) {
  return text ? stmt.bind_unowned(index, *text) : stmt.bind_null(index);
}
template <class T>
Status bind_param(Statement& stmt, int index, const T& value) {
  return stmt.bind(index, value);
}

// Binds every parameter of the statement, so a statement run before needs no clearing.
template <class... Args>
Status bind_all(Statement& stmt, const Args&... args) {
  int index = 0;
  Status bound;
  ((bound = bound ? bind_param(stmt, ++index, args) : std::move(bound)), ...);
  return bound;
}

// `insert` is prepared from kInsertRequestRow.
Status insert_request_row(Statement& insert, const RequestMetrics& row) {
  TAVRIN_RETURN_IF_ERROR(bind_all(insert, row.backend, row.model, row.routing_method, row.classifier_score,
                                  static_cast<std::int64_t>(row.network_fallback ? 1 : 0), row.input_tokens,
                                  row.output_tokens, row.tool_rounds, row.tools_used, row.latency_ms, row.source,
                                  row.thread_id, row.resolved_model));
  return insert.run();
}

Status insert_request_row(Connection& c, const RequestMetrics& row) {
  TAVRIN_ASSIGN_OR_RETURN(Statement insert, c.prepare(kInsertRequestRow));
  return insert_request_row(insert, row);
}

}  // namespace

Task<Status> insert_request_metrics(database::app::AppDatabase db, RequestMetrics row) {
  auto insert = [row = std::move(row)](Connection& c) -> Status {
    return insert_request_row(c, row);
  };
  auto result = co_await db.call(std::move(insert));
  if (!result) co_return fail("insert metrics row: " + result.error().what());
  co_return Status{};
}

Task<std::vector<Status>> insert_request_metrics_batch(database::app::AppDatabase db,
                                                       std::vector<RequestMetrics> rows) {
  if (rows.empty()) co_return std::vector<Status>{};
  // Answers each row's outcome (the database's call itself cannot fail but for a closed database).
  auto insert = [rows = std::move(rows)](Connection& c) -> Result<std::vector<Status>> {
    std::vector<Status> stored(rows.size());
    // A row alone is its own statement, as insert_request_metrics writes it: no transaction to open.
    if (rows.size() == 1) {
      stored[0] = insert_request_row(c, rows[0]);
      return stored;
    }
    // One transaction, so a batch costs one commit; a row that fails leaves it open (the database undoes
    // that statement alone) and the other rows stay. A failure that ends the transaction itself (a full
    // disk, say) stops the batch: nothing of it stayed, and each row then goes again on its own.
    Status batch = database::with_immediate_transaction(c, [&rows, &stored](Connection& conn) -> Status {
      // One statement for the whole batch: a row then costs its binds and its step, not a cache lookup
      // of the statement's text and its hand-back.
      TAVRIN_ASSIGN_OR_RETURN(Statement insert, conn.prepare(kInsertRequestRow));
      for (std::size_t i = 0; i < rows.size(); ++i) {
        stored[i] = insert_request_row(insert, rows[i]);
        if (!stored[i] && conn.autocommit()) return stored[i];
      }
      return Status{};
    });
    if (!batch) {
      for (std::size_t i = 0; i < rows.size(); ++i) stored[i] = insert_request_row(c, rows[i]);
    }
    return stored;
  };
  const std::size_t count = rows.size();
  auto result = co_await db.call(std::move(insert));
  if (!result) co_return std::vector<Status>(count, fail("insert metrics row: " + result.error().what()));
  for (Status& stored : *result) {
    if (!stored) stored = fail("insert metrics row: " + stored.error().what());
  }
  co_return std::move(*result);
}

// One row handed to the writer: its caller waits for `written`, then takes `result`.
struct UsageWriter::Slot {
  RequestMetrics row;
  std::optional<Status> result;  // guarded by the writer's mutex_
  AsyncEvent written;
};

UsageWriter::UsageWriter(Executor executor, BatchInsert insert)
    : executor_(std::move(executor)), insert_(std::move(insert)) {}

namespace {

// Leaves the writer, once the caller that wrote for it is done (or cancelled), idle or to its own task for
// the rows that came meanwhile.
struct HandOver {
  std::function<void()> leave;
  ~HandOver() { leave(); }
};

}  // namespace

Task<Status> UsageWriter::write(RequestMetrics row) {
  auto slot = std::make_shared<Slot>();
  slot->row = std::move(row);
  bool lead = false;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(slot);
    lead = !std::exchange(draining_, true);
  }
  if (lead) {
    // An idle writer: this caller writes its own row (and any that joined it) without a hop to a task and
    // back. The rows that come during the write are the writer's task's, so that no caller waits for the
    // next caller's row.
    HandOver hand_over{[self = shared_from_this()] {
      {
        std::lock_guard lock(self->mutex_);
        if (self->pending_.empty()) {
          self->draining_ = false;
          return;
        }
      }
      auto writing = [](std::shared_ptr<UsageWriter> writer) -> Task<void> { co_await writer->drain(); };
      spawn(self->executor_, writing(self), "usage rows");
    }};
    AsyncMutex::Lock writing = co_await write_mutex_.lock();
    co_await write_pending();
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (slot->result) co_return std::move(*slot->result);
    }
    // A caller cancelled meanwhile is going away and reports nothing; its row is the writer's and is
    // written all the same.
    if (Status woke = co_await slot->written.wait(); !woke) co_return Status{};
  }
}

Task<void> UsageWriter::drain() {
  for (;;) {
    AsyncMutex::Lock writing = co_await write_mutex_.lock();
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        draining_ = false;
        co_return;
      }
    }
    co_await write_pending();
  }
}

Task<void> UsageWriter::flush() {
  AsyncMutex::Lock writing = co_await write_mutex_.lock();
  co_await write_pending();
}

Task<void> UsageWriter::write_pending() {
  std::vector<std::shared_ptr<Slot>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
  }
  if (batch.empty()) co_return;
  std::vector<RequestMetrics> rows;
  rows.reserve(batch.size());
  for (const auto& slot : batch) rows.push_back(std::move(slot->row));
  std::vector<Status> results = co_await insert_(std::move(rows));
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i]->result = i < results.size() ? std::move(results[i]) : Status{};
    }
  }
  for (const auto& slot : batch) slot->written.set();
}

Task<Result<std::vector<RecentRequestRow>>> query_recent_requests(database::app::AppDatabase db, std::int64_t before,
                                                                  std::uint32_t limit) {
  auto query = [before, limit](Connection& c) -> Result<std::vector<RecentRequestRow>> {
    TAVRIN_ASSIGN_OR_RETURN(
        Statement s,
        c.prepare("SELECT id, timestamp, backend, model, routing_method, network_fallback, input_tokens, "
                  "output_tokens, latency_ms, source, thread_id, resolved_model FROM requests WHERE id < ?1 ORDER BY "
                  "id DESC LIMIT ?2"));
    TAVRIN_RETURN_IF_ERROR(s.bind(1, before));
    TAVRIN_RETURN_IF_ERROR(s.bind(2, static_cast<std::int64_t>(limit)));
    return database::collect_rows<RecentRequestRow>(s, read_recent_row);
  };
  co_return co_await db.call(std::move(query));
}

Task<Result<std::vector<ModelBreakdownRow>>> query_model_breakdown(database::app::AppDatabase db) {
  auto query = [](Connection& c) -> Result<std::vector<ModelBreakdownRow>> {
    TAVRIN_ASSIGN_OR_RETURN(
        Statement s,
        c.prepare("SELECT backend, COALESCE(NULLIF(resolved_model, ''), model) AS model, COUNT(*) AS requests, "
                  "SUM(input_tokens) AS input_tokens, SUM(output_tokens) AS output_tokens, AVG(latency_ms) AS "
                  "avg_latency_ms FROM requests GROUP BY backend, COALESCE(NULLIF(resolved_model, ''), model) ORDER "
                  "BY requests DESC"));
    return database::collect_rows<ModelBreakdownRow>(s, read_breakdown_row);
  };
  co_return co_await db.call(std::move(query));
}

ordered_json recent_request_json(const RecentRequestRow& row) {
  ordered_json out = ordered_json::object();
  out["id"] = row.id;
  out["timestamp"] = row.timestamp;
  out["backend"] = row.backend;
  out["model"] = row.model;
  out["routing_method"] = row.routing_method;
  out["network_fallback"] = row.network_fallback;
  out["input_tokens"] = row.input_tokens;
  out["output_tokens"] = row.output_tokens;
  out["latency_ms"] = row.latency_ms;
  out["source"] = row.source;
  out["thread_id"] = row.thread_id ? ordered_json(*row.thread_id) : ordered_json(nullptr);
  out["resolved_model"] = row.resolved_model ? ordered_json(*row.resolved_model) : ordered_json(nullptr);
  return out;
}

ordered_json model_breakdown_json(const ModelBreakdownRow& row) {
  ordered_json out = ordered_json::object();
  out["backend"] = row.backend;
  out["model"] = row.model;
  out["requests"] = row.requests;
  out["input_tokens"] = row.input_tokens;
  out["output_tokens"] = row.output_tokens;
  out["avg_latency_ms"] = row.avg_latency_ms ? ordered_json(*row.avg_latency_ms) : ordered_json(nullptr);
  return out;
}

}  // namespace tavrin::models::routing
