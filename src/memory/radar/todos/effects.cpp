#include "memory/radar/todos/effects.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/hand_over.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "integrations/google/services.hpp"
#include "memory/infra/folders.hpp"
#include "memory/vault/raw_log.hpp"

namespace tavrin::memory::radar::todos {

using nlohmann::json;

namespace {

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The fields whose change makes a decision an edit.
bool edited_between(const json& before, const json& after) {
  for (const char* key : {"title", "dueAt", "dueAllDay", "dueInferred"}) {
    if (before.value(key, json()) != after.value(key, json())) return true;
  }
  return false;
}

}  // namespace

AnalyticsSink app_analytics_sink(const platform::framework::AppHandle& app) {
  return AnalyticsSink(analytics::analytics_sink_of(app), app_google_generations(app));
}

std::shared_ptr<const integrations::google::GoogleServiceGenerations> app_google_generations(
    const platform::framework::AppHandle& app) {
  auto google = app.try_state<integrations::google::GoogleAccountServices>();
  if (!google || !google->state) return nullptr;
  return std::shared_ptr<const integrations::google::GoogleServiceGenerations>(google->state, &google->state->generations);
}

RadarOperationAnalytics radar_operation_analytics(std::string actor, AnalyticsSink sink,
                                                  std::shared_ptr<const tavrin::Clock> clock) {
  MonotonicTime started = clock->monotonic_now();
  std::optional<database::app::CaptureContext> context = sink.start_context();
  return RadarOperationAnalytics{new_uuid_v4(),   std::move(actor), sink.epochs(),
                                 std::move(sink), std::move(clock), started,
                                 std::move(context)};
}

std::string radar_failure_type(std::string_view error) {
  const std::string text = folders_impl::lower_text(error);
  std::vector<std::string> tokens;
  std::string token;
  for (char c : text + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      token += c;
    } else if (!token.empty()) {
      tokens.push_back(std::move(token));
      token.clear();
    }
  }
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  auto word = [&](std::string_view w) { return std::ranges::find(tokens, w) != tokens.end(); };
  if (has("account changed")) return "account_changed";
  if (word("429") || word("quota") || has("rate limit") || has("too many requests")) return "rate_limit";
  if (word("401") || word("403") || word("unauthorized") || word("forbidden") || has("permission") ||
      has("invalid_grant") || has("revoked"))
    return "permission";
  if (has("timeout") || has("timed out") || has("budget")) return "timeout";
  if (has("no google")) return "not_connected";
  if (has("parse") || word("json")) return "parse";
  if (word("network") || word("connect") || word("connection") || word("dns") || has("error sending request"))
    return "network";
  if (has("cancel")) return "cancelled";
  return "unknown";
}

void RadarOperationAnalytics::capture_radar_check_completed(std::string_view stage, std::string_view trigger,
                                                            std::string_view outcome,
                                                            const std::optional<std::string>& failure,
                                                            json extra) const {
  if (!sink) return;
  json properties = extra.is_object() ? std::move(extra) : json::object();
  properties["stage"] = stage;
  properties["trigger"] = trigger;
  properties["outcome"] = outcome;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->monotonic_now() - started);
  properties["duration_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  properties["failure_type"] = failure ? json(radar_failure_type(*failure)) : json(nullptr);
  capture_radar_event("radar_check_completed", std::move(properties));
}

void RadarOperationAnalytics::capture_radar_event(std::string name, json properties) const {
  if (!sink || !properties.is_object()) return;
  properties["operation_id"] = operation_id;
  properties["actor"] = actor;
  sink(std::move(name), std::move(properties), context);
}

void RadarOperationAnalytics::capture_radar_event_if_current(std::string name, json properties) const {
  if (sink.epochs() != epochs) return;  // the Google account changed since the operation began
  capture_radar_event(std::move(name), std::move(properties));
}

void RadarOperationAnalytics::capture_todo_action_event(std::string name, const json& todo,
                                                        std::optional<std::string> action,
                                                        std::optional<std::string> dismiss_reason, bool edited) const {
  const bool manual = todo.value("kind", json()) == "manual";
  const json source = todo.value("sourceKind", json());
  json properties = json::object();
  properties["item_id"] = todo.value("id", json());
  properties["origin"] = manual ? "manual" : "detected";
  properties["source_kind"] = source == "event" || source == "message" ? source : json(manual ? "manual" : "unknown");
  properties["action"] = optional_text(action);
  properties["dismiss_reason"] = optional_text(dismiss_reason);
  properties["edited"] = edited;
  capture_radar_event_if_current(std::move(name), std::move(properties));
}

void RadarOperationAnalytics::capture_radar_item_action(std::span<const std::string> ids, std::string_view action,
                                                        std::optional<std::string> dismiss_reason) const {
  for (const std::string& id : ids) {
    json properties = json::object();
    properties["item_id"] = id;
    properties["origin"] = "detected";
    properties["action"] = action;
    properties["dismiss_reason"] = optional_text(dismiss_reason);
    properties["edited"] = false;
    properties["cascaded"] = true;
    capture_radar_event_if_current("radar_item_action", std::move(properties));
  }
}

void log_todo_action(const std::filesystem::path& raw_log_dir, std::string_view action, const json& todo,
                     std::int64_t now_ns) {
  const std::string id = todo.value("id", std::string());
  LogEvent event{
      .ts_ns = now_ns,
      .source = "radar",
      .kind = "todo",
      .text = std::string(action) + ": " + todo.value("title", std::string()),
      .ref = "todo://" + id,
      // The log keeps one odd byte of a mail's text as U+FFFD, as it does the event's own text.
      .meta_json = todo.is_object() ? std::optional<std::string>(todo_json(todo).dump(
                                          -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
                                    : std::nullopt,
  };
  if (Status appended = append_log_event(raw_log_dir, event); !appended) {
    print_stderr_line("radar to-do raw-log append " + id + ": " + appended.error().what());
  }
}

void emit_todos_changed(const std::optional<platform::framework::AppHandle>& app, std::uint32_t added,
                        std::uint32_t updated) {
  if (!app) return;
  json payload = json::object();
  payload["added"] = added;
  payload["updated"] = updated;
  (void)app->emit("radar:todos-changed", payload);  // nobody listening is no failure
}

void report_todo_action(const RadarOperationAnalytics& analytics, const TodoAction& request,
                        const TodoActionOutcome& outcome, const std::filesystem::path& raw_log_dir,
                        std::int64_t now_ns) {
  const std::string& action = request.action;
  const json none;
  const json& before = outcome.before ? *outcome.before : none;
  const json& subject = outcome.todo ? *outcome.todo : before;

  if (action == "create") {
    analytics.capture_todo_action_event("radar_item_created", subject, std::nullopt, std::nullopt, false);
  } else if (action == "update") {
    if (edited_between(before, subject))
      analytics.capture_todo_action_event("radar_item_action", subject, "edit", std::nullopt, true);
  } else if (action == "done") {
    analytics.capture_todo_action_event("radar_item_completed", subject, std::nullopt, std::nullopt, false);
  } else {
    const bool snooze = action == "snooze" || action == "unsnooze";
    if (!snooze || before.value("snoozedUntil", json()) != subject.value("snoozedUntil", json())) {
      analytics.capture_todo_action_event("radar_item_action", subject, action == "undone" ? "undo" : action,
                                          request.reason, edited_between(before, subject));
    }
  }
  const bool review = action != "create" && action != "update";
  if (review && !outcome.todo) {
    // The to-do is gone by the time the decision was read back: the log records it as removed.
    log_todo_action(raw_log_dir, "delete", before, now_ns);
    return;
  }
  analytics.capture_radar_item_action(outcome.cascaded_ids, "dismiss", "never_from_sender");

  log_todo_action(raw_log_dir, outcome.logged_action, subject, now_ns);
}

}  // namespace tavrin::memory::radar::todos
