#include "database/app/analytics_outbox.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "database/app/bound_statement.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app {

namespace outbox_detail {

constexpr std::size_t kMaxIdBytes = 128;

bool id_is_well_formed(const std::string& id) {
  return id.size() <= kMaxIdBytes && !trim_unicode_space(id).empty();
}

// One queued row as read, before its texts are checked.
struct OutboxRow {
  std::int64_t id = 0;
  std::string event;
  std::string properties;
  std::int64_t created_at = 0;
  std::optional<std::string> context;
};

std::optional<QueuedAnalyticsEvent> deliverable(OutboxRow row, const std::optional<CaptureContext>& stored) {
  if (!stored || !row.context) return std::nullopt;
  auto properties = parse_json_strict(row.properties);
  if (!properties || !properties->is_object()) return std::nullopt;
  auto context = parse_capture_context(*row.context);
  if (!context || !capture_context_is_current(*stored, *context)) return std::nullopt;
  return QueuedAnalyticsEvent{std::move(row.event), std::move(*context), std::move(*properties), row.created_at};
}

}  // namespace outbox_detail

using namespace outbox_detail;

nlohmann::ordered_json capture_context_value(const CaptureContext& context) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["device_id"] = context.device_id;
  value["account_id"] = context.account_id ? nlohmann::ordered_json(*context.account_id) : nlohmann::ordered_json(nullptr);
  value["full_consent"] = context.full_consent;
  value["analytics_enabled"] = context.analytics_enabled;
  value["consent_epoch"] = context.consent_epoch;
  value["environment"] = context.environment ? nlohmann::ordered_json(*context.environment) : nlohmann::ordered_json(nullptr);
  return value;
}

std::string capture_context_json(const CaptureContext& context) {
  // Ids that are not UTF-8 are written with replacement characters rather than failing the write.
  return capture_context_value(context).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace outbox_detail {

Error wrong_type(const nlohmann::json& value, std::string_view expected) {
  return json_invalid_type(nlohmann::ordered_json(value), expected);
}

// The members after `device_id` and `full_consent`, in either form.
Status read_optional_members(CaptureContext& context, const nlohmann::json* account, const nlohmann::json* enabled,
                             const nlohmann::json* epoch, const nlohmann::json* environment) {
  if (account != nullptr && !account->is_null()) {
    if (!account->is_string()) return std::unexpected(wrong_type(*account, "a string"));
    context.account_id = account->get<std::string>();
  }
  if (enabled != nullptr) {
    if (!enabled->is_boolean()) return std::unexpected(wrong_type(*enabled, "a boolean"));
    context.analytics_enabled = enabled->get<bool>();
  }
  if (epoch != nullptr) {
    if (!epoch->is_number_unsigned()) return std::unexpected(wrong_type(*epoch, "u64"));
    context.consent_epoch = epoch->get<std::uint64_t>();
  }
  if (environment != nullptr && !environment->is_null()) {
    if (!environment->is_string()) return std::unexpected(wrong_type(*environment, "a string"));
    // An environment this build does not know reads as none.
    const auto& name = environment->get_ref<const std::string&>();
    if (name == "development" || name == "production") context.environment = name;
  }
  return {};
}

}  // namespace outbox_detail

Result<CaptureContext> read_capture_context_json(const nlohmann::json& value) {
  CaptureContext context{.analytics_enabled = true};
  if (value.is_array()) {
    // [device_id, account_id, full_consent, analytics_enabled?, consent_epoch?, environment?]
    if (value.size() < 3) return fail(fmt::format("invalid length {}, expected at least 3 elements", value.size()));
    if (value.size() > 6) return fail(fmt::format("invalid length {}, expected at most 6 elements", value.size()));
    if (!value[0].is_string()) return std::unexpected(wrong_type(value[0], "a string"));
    if (!value[2].is_boolean()) return std::unexpected(wrong_type(value[2], "a boolean"));
    context.device_id = value[0].get<std::string>();
    context.full_consent = value[2].get<bool>();
    auto at = [&](std::size_t i) { return i < value.size() ? &value[i] : nullptr; };
    TAVRIN_RETURN_IF_ERROR(read_optional_members(context, &value[1], at(3), at(4), at(5)));
    return context;
  }
  if (!value.is_object()) return std::unexpected(wrong_type(value, "struct CaptureContext"));
  const nlohmann::json* device = json_member(value, "device_id");
  const nlohmann::json* full = json_member(value, "full_consent");
  if (device == nullptr) return fail(std::string("missing field `device_id`"));
  if (full == nullptr) return fail(std::string("missing field `full_consent`"));
  if (!device->is_string()) return std::unexpected(wrong_type(*device, "a string"));
  if (!full->is_boolean()) return std::unexpected(wrong_type(*full, "a boolean"));
  context.device_id = device->get<std::string>();
  context.full_consent = full->get<bool>();
  TAVRIN_RETURN_IF_ERROR(read_optional_members(context, json_member(value, "account_id"),
                                               json_member(value, "analytics_enabled"),
                                               json_member(value, "consent_epoch"), json_member(value, "environment")));
  return context;
}

std::optional<CaptureContext> capture_context_from_value(const nlohmann::json& value) {
  Result<CaptureContext> read = read_capture_context_json(value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<CaptureContext> parse_capture_context(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::nullopt;
  return capture_context_from_value(*value);
}

bool capture_context_is_well_formed(const CaptureContext& context) {
  if (!id_is_well_formed(context.device_id)) return false;
  if (context.account_id) return id_is_well_formed(*context.account_id) && context.full_consent;
  return true;
}

bool capture_context_is_current(const CaptureContext& stored, const CaptureContext& candidate) {
  return capture_context_is_well_formed(stored) && capture_context_is_well_formed(candidate) &&
         stored.analytics_enabled && candidate.analytics_enabled && stored.consent_epoch == candidate.consent_epoch;
}

const std::string& ui_session_id() {
  static const std::string id = new_uuid_v4();
  return id;
}

std::string ui_locale_code(const UiLocaleCode& source) { return source ? source() : std::string("en"); }

Result<std::optional<CaptureContext>> read_analytics_context(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT context FROM analytics_context WHERE id=1"));
  TAVRIN_ASSIGN_OR_RETURN(auto text, first_row<std::string>(stmt, [](RowReader& row) { return row.text("context"); }));
  if (!text) return std::optional<CaptureContext>{};
  auto context = parse_capture_context(*text);
  if (!context || !capture_context_is_well_formed(*context)) return std::optional<CaptureContext>{};
  return context;
}

Status enqueue_analytics_event(Connection& conn, const QueuedAnalyticsEvent& event, std::string_view effective_locale) {
  TAVRIN_ASSIGN_OR_RETURN(auto stored, read_analytics_context(conn));
  if (!stored || !capture_context_is_current(*stored, event.context)) return {};
  nlohmann::json properties = event.properties.is_object() ? event.properties : nlohmann::json::object();
  if (!properties.contains("ui_session_id")) properties["ui_session_id"] = ui_session_id();
  if (!properties.contains("effective_locale")) properties["effective_locale"] = effective_locale;
  const std::string text = properties.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return exec_bound(conn, "INSERT INTO analytics_outbox (event, properties, created_at, context) VALUES (?1, ?2, ?3, ?4)",
                    event.event, text, event.created_at, capture_context_json(event.context));
}

Status delete_outbox_events_through(Connection& conn, std::int64_t last_id) {
  return exec_bound(conn, "DELETE FROM analytics_outbox WHERE id <= ?1", last_id);
}

Task<Result<std::optional<CaptureContext>>> load_analytics_context(AppDatabase db) {
  DatabaseHandle handle = db.connection();
  co_return co_await handle.call([](Connection& c) { return read_analytics_context(c); });
}

Task<Status> queue_analytics_event(AppDatabase db, QueuedAnalyticsEvent event, std::string effective_locale) {
  DatabaseHandle handle = db.connection();
  // Named before the co_await: GCC 12 destroys a lambda temporary created inside one twice.
  auto enqueue = [event = std::move(event), locale = std::move(effective_locale)](Connection& c) {
    return with_immediate_transaction(c, [&](Connection& t) { return enqueue_analytics_event(t, event, locale); });
  };
  co_return co_await handle.call(std::move(enqueue));
}

Task<Status> replace_analytics_context(AppDatabase db, CaptureContext context) {
  if (!capture_context_is_well_formed(context)) co_return fail("invalid analytics context");
  std::string text = capture_context_json(context);
  auto publish = [context = std::move(context), text = std::move(text)](Connection& c) -> Status {
    return with_immediate_transaction(c, [&](Connection& t) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(auto stored, read_analytics_context(t));
      // The epoch never goes down: a lower one comes from a process that missed a consent change.
      if (stored && context.consent_epoch < stored->consent_epoch) return fail("analytics consent context is stale");
      const bool keep_queue = context.analytics_enabled && stored && stored->consent_epoch == context.consent_epoch;
      if (!keep_queue) TAVRIN_RETURN_IF_ERROR(t.exec("DELETE FROM analytics_outbox"));
      return exec_bound(t,
                        "INSERT INTO analytics_context (id, context) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE SET "
                        "context=excluded.context",
                        text);
    });
  };
  DatabaseHandle handle = db.connection();
  co_return co_await handle.call(std::move(publish));
}

Task<Result<std::vector<QueuedAnalyticsEvent>>> take_queued_analytics_events(AppDatabase db) {
  struct Taken {
    std::optional<CaptureContext> stored;
    std::vector<OutboxRow> rows;
  };
  auto take = [](Connection& c) -> Result<Taken> {
    return with_immediate_transaction(c, [](Connection& t) -> Result<Taken> {
      Taken taken;
      TAVRIN_ASSIGN_OR_RETURN(taken.stored, read_analytics_context(t));
      TAVRIN_ASSIGN_OR_RETURN(
          Statement stmt, t.prepare("SELECT id, event, properties, created_at, context FROM analytics_outbox ORDER BY id"));
      TAVRIN_ASSIGN_OR_RETURN(taken.rows, collect_rows<OutboxRow>(stmt, [](RowReader& row) {
                                return OutboxRow{.id = row.int64("id"),
                                                 .event = row.text("event"),
                                                 .properties = row.text("properties"),
                                                 .created_at = row.int64("created_at"),
                                                 .context = row.optional_text("context")};
                              }));
      stmt = Statement();
      if (!taken.rows.empty()) TAVRIN_RETURN_IF_ERROR(delete_outbox_events_through(t, taken.rows.back().id));
      return taken;
    });
  };
  DatabaseHandle handle = db.connection();
  TAVRIN_CO_ASSIGN_OR_RETURN(Taken taken, co_await handle.call(std::move(take)));
  // After the commit: rows that can no longer be sent are gone all the same.
  std::vector<QueuedAnalyticsEvent> events;
  for (auto& row : taken.rows) {
    if (auto event = deliverable(std::move(row), taken.stored)) events.push_back(std::move(*event));
  }
  co_return events;
}

}  // namespace tavrin::database::app
