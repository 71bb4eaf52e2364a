// The analytics outbox: product-analytics events queued in the app database by producers that cannot
// send them themselves (helper processes without an analytics client, writes that must record an event
// in their own transaction), and the consent context the desktop process last published, which decides
// whether a queued event may still be sent. The desktop process takes the queue at most once: the rows
// it reads are deleted in the same transaction, whether or not it manages to send them afterwards.
//
// Every read-check-write runs in a transaction begun with "BEGIN IMMEDIATE", so a publish, a queueing
// and a take exclude one another across processes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::app {

class AppDatabase;

// The identity and consent snapshot stamped on every event.
struct CaptureContext {
  std::string device_id{};
  std::optional<std::string> account_id{};  // only with full consent
  bool full_consent = false;
  bool analytics_enabled = false;
  std::uint64_t consent_epoch = 0;  // changes whenever the consent state changes
  std::optional<std::string> environment{};  // "development" or "production"

  friend bool operator==(const CaptureContext&, const CaptureContext&) = default;
};

// Compact JSON with the six keys in declaration order, absent values as null.
std::string capture_context_json(const CaptureContext& context);
nlohmann::ordered_json capture_context_value(const CaptureContext& context);
// The same form read back, or the array [device_id, account_id, full_consent, analytics_enabled,
// consent_epoch, environment] with at least the first three. `device_id` and `full_consent` are required;
// analytics is on and the epoch 0 when left out; an unknown environment name reads as none. Unknown keys
// are ignored; a repeated key or a value of the wrong type gives none: the text comes from other
// processes and older builds.
std::optional<CaptureContext> parse_capture_context(std::string_view text);
std::optional<CaptureContext> capture_context_from_value(const nlohmann::json& value);
// The same reading with the reader's error: "missing field `device_id`", "invalid length 2, expected at
// least 3 elements", or the value of the wrong type against the type expected.
[[nodiscard]] Result<CaptureContext> read_capture_context_json(const nlohmann::json& value);

// Ids of at most 128 bytes with something besides white space; an account id only with full consent.
bool capture_context_is_well_formed(const CaptureContext& context);
// Both well formed, analytics on in both and the same consent epoch; identities are not compared.
bool capture_context_is_current(const CaptureContext& stored, const CaptureContext& candidate);

struct QueuedAnalyticsEvent {
  std::string event{};
  CaptureContext context{};  // the producer's
  nlohmann::json properties = nlohmann::json::object();
  std::int64_t created_at = 0;  // epoch milliseconds

  friend bool operator==(const QueuedAnalyticsEvent&, const QueuedAnalyticsEvent&) = default;
};

// The process's UI session id: a random version-4 UUID, made on first use, the same for the process's
// life. Queued events and the capture path both carry it as "ui_session_id".
const std::string& ui_session_id();

// The interface language's code as a producer stamps it on "effective_locale", asked at each event; a
// producer without one (a helper process) stamps "en".
using UiLocaleCode = std::function<std::string()>;
std::string ui_locale_code(const UiLocaleCode& source);

// Synchronous forms, on the connection thread, inside the caller's transaction where one is open.

// The published context; none when there is no row or its text is not a well-formed context.
[[nodiscard]] Result<std::optional<CaptureContext>> read_analytics_context(Connection& conn);
// Queues `event` when its context is current against the published one; otherwise writes nothing and
// succeeds. Adds "ui_session_id", and "effective_locale" as `effective_locale`, when the producer left
// them out.
[[nodiscard]] Status enqueue_analytics_event(Connection& conn, const QueuedAnalyticsEvent& event,
                                             std::string_view effective_locale);
[[nodiscard]] Status delete_outbox_events_through(Connection& conn, std::int64_t last_id);

// Asynchronous forms, one closure each on the database handle.

[[nodiscard]] Task<Result<std::optional<CaptureContext>>> load_analytics_context(AppDatabase db);
// enqueue_analytics_event in its own "BEGIN IMMEDIATE" transaction.
[[nodiscard]] Task<Status> queue_analytics_event(AppDatabase db, QueuedAnalyticsEvent event,
                                                 std::string effective_locale);
// Publishes the desktop process's context. Fails with "invalid analytics context" (nothing touched) or
// "analytics consent context is stale" for a lower epoch than the published one (nothing changed).
// Empties the queue unless analytics stays on under the same epoch.
[[nodiscard]] Task<Status> replace_analytics_context(AppDatabase db, CaptureContext context);
// Deletes every queued row and answers, in queue order, those still deliverable under the published
// context. A failure leaves the queue untouched.
[[nodiscard]] Task<Result<std::vector<QueuedAnalyticsEvent>>> take_queued_analytics_events(AppDatabase db);

}  // namespace tavrin::database::app
