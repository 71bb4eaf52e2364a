// What follows a to-do change once it is stored: the line in the vault's raw event log, the interface's
// "radar:todos-changed" event and the product-analytics events of the change. None of them can fail the
// change: a failed log append is written to standard error, a lost event is only lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "database/app/analytics_outbox.hpp"
#include "memory/radar/account_epochs.hpp"
#include "memory/radar/radar_analytics_sink.hpp"
#include "memory/radar/todos/actions.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory::radar::todos {

using AnalyticsSink = RadarAnalyticsSink;
// The Radar sink over the application's analytics sink (analytics_sink_of); empty when it has none.
AnalyticsSink app_analytics_sink(const platform::framework::AppHandle& app);
// The Google account counters of `app`'s Google account services; none without them.
std::shared_ptr<const integrations::google::GoogleServiceGenerations> app_google_generations(
    const platform::framework::AppHandle& app);

// The analytics of one Radar operation: its id, its actor ("user", "agent" or "system") and the Google
// account epochs at its start. Events are dropped once either epoch has moved, so nothing decided on an
// earlier account's data is reported under the current one.
struct RadarOperationAnalytics {
  std::string operation_id;
  std::string actor;
  AccountEpochs epochs;
  AnalyticsSink sink;
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  MonotonicTime started = clock->monotonic_now();
  // The analytics context as the operation began; none when analytics was not running then.
  std::optional<database::app::CaptureContext> context{};

  // Sends now with `operation_id` and `actor` added, whatever the accounts did since the start; a
  // non-object `properties` drops the event.
  void capture_radar_event(std::string name, nlohmann::json properties) const;
  // As capture_radar_event, but only while both Google account epochs are still those of the start.
  void capture_radar_event_if_current(std::string name, nlohmann::json properties) const;
  // item_id, origin, source_kind, action, dismiss_reason and edited of `todo`.
  void capture_todo_action_event(std::string name, const nlohmann::json& todo, std::optional<std::string> action,
                                 std::optional<std::string> dismiss_reason, bool edited) const;
  // "radar_check_completed" of one stage with `extra` counts, its duration and the class of `failure`;
  // sent also when the account changed, which is what it may report.
  void capture_radar_check_completed(std::string_view stage, std::string_view trigger, std::string_view outcome,
                                     const std::optional<std::string>& failure, nlohmann::json extra) const;
  // One cascaded "radar_item_action" per id.
  void capture_radar_item_action(std::span<const std::string> ids, std::string_view action,
                                 std::optional<std::string> dismiss_reason) const;
};
RadarOperationAnalytics radar_operation_analytics(std::string actor, AnalyticsSink sink,
                                                  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock());

// The class of a Radar failure text: "account_changed", "rate_limit", "permission", "timeout",
// "not_connected", "parse", "network", "cancelled" or "unknown".
[[nodiscard]] std::string radar_failure_type(std::string_view error);

// Appends {source "radar", kind "todo", text "<action>: <title>", ref "todo://<id>", meta the to-do} at
// `now_ns` to the raw log in `raw_log_dir`.
void log_todo_action(const std::filesystem::path& raw_log_dir, std::string_view action, const nlohmann::json& todo,
                     std::int64_t now_ns);

// "radar:todos-changed" {added, updated} to `app`; nothing without one.
void emit_todos_changed(const std::optional<platform::framework::AppHandle>& app, std::uint32_t added,
                        std::uint32_t updated);

// The analytics of one stored action through `analytics`, then its raw-log line.
void report_todo_action(const RadarOperationAnalytics& analytics, const TodoAction& request,
                        const TodoActionOutcome& outcome, const std::filesystem::path& raw_log_dir,
                        std::int64_t now_ns);

}  // namespace tavrin::memory::radar::todos
