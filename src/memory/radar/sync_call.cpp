#include "memory/radar/sync_call.hpp"

#include <set>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/json.hpp"
#include "core/pieces.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "database/vault/radar_sync_runs.hpp"
#include "integrations/google/tokens.hpp"
#include "memory/radar/todos/actions.hpp"

namespace tavrin::memory::radar::sync_detail {
namespace {

using integrations::google::google_error_status;
using integrations::google::retryable_message_ids;

constexpr std::size_t kChunk = 50;
constexpr std::size_t kNewPerCall = 1000;
constexpr int kAttempts = 5;
// Coroutines here never take a temporary object as an argument (GCC 12 destroys such temporaries
// twice), so names and paths are passed as C strings or named objects.
constexpr const char* kMessagesPath = "users.messages";
constexpr const char* kHistoryPath = "users.history";
constexpr const char* kUsersPath = "users";
constexpr const char* kEventsPath = "events";
constexpr std::string_view kListingQuery = "newer_than:14d -in:spam -in:trash -in:drafts";

std::optional<std::string> check_account_generation(const RadarSyncServices& services, RadarService service,
                                                    std::string_view account, std::uint64_t snapshot) {
  if (generation(services, service) == snapshot) return std::nullopt;
  return std::string(kAccountChangedPrefix) + ": " + std::string(radar_service_text(service)) +
         " account changed while syncing " + std::string(account);
}

bool removal_label(const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    if (label == "SPAM" || label == "TRASH" || label == "DRAFT") return true;
  }
  return false;
}

// Pages of one listing: a page token seen before would list the same pages again without end. The first
// page is asked for without a token, so an empty token is followed once like any other.
struct PageTokens {
  std::string listing;
  std::set<std::string> seen = {};
  Status next(const std::string& token) {
    if (seen.insert(token).second) return {};
    return std::unexpected(Error(listing + ": page token \"" + token + "\" was already seen"));
  }
};

// A raw-log event's meta: JSON null when the item holds text that cannot be written as JSON.
std::string meta_text(const json& meta) {
  try {
    return meta.dump();
  } catch (const json::exception&) {
    return "null";
  }
}

json radar_message_meta(const RadarMessageUpsert& m) {
  json meta = json::object();  // keys in byte order
  meta["id"] = m.id;
  meta["threadId"] = m.thread_id;
  meta["from"] = {{"name", nullable_json(m.from_name)}, {"email", m.from_email}};
  meta["to"] = tavrin::parse_json_or_discarded(m.to_json);
  meta["cc"] = tavrin::parse_json_or_discarded(m.cc_json);
  meta["subject"] = m.subject;
  meta["snippet"] = m.snippet;
  meta["internalDate"] = m.internal_date;
  meta["labelIds"] = m.label_ids;
  meta["isUnread"] = m.is_unread;
  meta["isFromMe"] = m.is_from_me;
  meta["isListMail"] = m.is_list_mail;
  meta["calendarMethod"] = nullable_json(m.calendar_method);
  meta["webLink"] = std::string(todos::kGmailWebHost) + "/mail/u/0/#all/" + m.id;
  return meta;
}

}  // namespace

Task<Status> SyncCall::flush_radar_changes(EntityKind kind, std::string entity_id, RadarRemoval removal) {
  ++tally.removed;
  if (tally.baseline) co_return Status{};
  RadarChangeRecord change{.run_id = run_id, .observed_at = services.now_unix_millis(), .kind = kind,
                           .change = ChangeType::removed, .entity_id = entity_id, .thread_id = removal.thread_id,
                           .title = removal.title, .summary = removal.summary};
  auto inserted = co_await insert_radar_changes(db(), std::move(change));
  if (!inserted) co_return std::unexpected(Error("radar insert change " + entity_id + ": " + inserted.error().what()));
  co_return Status{};
}

Task<Status> SyncCall::log_radar_changes(EntityKind kind, const RadarWriteOutcome& outcome, std::string entity_id,
                                         LogEvent event, std::int64_t item_time) {
  if (outcome.kind == RadarWriteKind::unchanged) co_return Status{};
  bool record = true;
  if (outcome.kind == RadarWriteKind::added) {
    if (tally.baseline_at && item_time < *tally.baseline_at) record = false;
    else ++tally.added;
  } else {
    ++tally.updated;
  }
  if (record && !tally.baseline) {
    RadarChangeRecord change{.run_id = run_id, .observed_at = services.now_unix_millis(), .kind = kind,
                             .change = outcome.kind == RadarWriteKind::added ? ChangeType::added : ChangeType::updated,
                             .entity_id = entity_id, .thread_id = outcome.thread_id, .title = outcome.title,
                             .summary = outcome.summary, .changed_fields = outcome.changed_fields};
    auto inserted = co_await insert_radar_changes(db(), std::move(change));
    if (!inserted) co_return std::unexpected(Error("radar insert change " + entity_id + ": " + inserted.error().what()));
  }
  event.ts_ns = item_time > INT64_MIN / 1'000'000 && item_time < INT64_MAX / 1'000'000
                    ? item_time * 1'000'000
                    : services.now_unix_millis() * 1'000'000;
  if (auto appended = append_log_event(raw_logs(), event); !appended) {
    log_line(services, "radar raw-log append " + entity_id + ": " + appended.error().what());
  }
  co_return Status{};
}

Task<Status> SyncCall::cache_gmail_message(RadarMessageUpsert row) {
  row.content_hash = message_content_hash(row.subject, row.snippet, row.body_text, row.from_email, row.to_json,
                                          row.cc_json, row.label_ids, row.is_unread, row.is_list_mail,
                                          row.calendar_method);
  row.write_time = services.now_unix_millis();
  auto unit1 = [row](database::Connection& c) { return upsert_radar_message(c, row); };
  TAVRIN_CO_ASSIGN_OR_RETURN(RadarWriteOutcome outcome, co_await db().call(std::move(unit1)));
  LogEvent event{.source = "gmail", .actor = row.from_email, .kind = "email", .text = row.subject + "\n\n" + row.snippet,
                 .ref = "gmail://" + row.id, .meta_json = meta_text(radar_message_meta(row))};
  co_return co_await log_radar_changes(EntityKind::message, outcome, row.id, std::move(event), row.internal_date);
}

Task<Status> SyncCall::store_gmail_message(std::string id, std::vector<std::string> labels) {
  if (removal_label(labels)) {
    TAVRIN_CO_ASSIGN_OR_RETURN(auto removed, co_await delete_radar_message(db(), id));
    if (!removed) co_return Status{};
    co_return co_await flush_radar_changes(EntityKind::message, id, std::move(*removed));
  }
  const std::int64_t now = services.now_unix_millis();
  auto unit2 = [account = account, id, labels, now](database::Connection& c) {
    return apply_radar_message_labels(c, account, id, labels, now);
  };
  TAVRIN_CO_ASSIGN_OR_RETURN(auto outcome, co_await db().call(std::move(unit2)));
  if (!outcome) co_return Status{};
  auto unit3 = [id](database::Connection& c) { return get_radar_message(c, id); };
  TAVRIN_CO_ASSIGN_OR_RETURN(auto message, co_await db().call(std::move(unit3)));
  if (!message) co_return Status{};
  const json& m = *message;
  LogEvent event{.source = "gmail", .actor = m["from"]["email"].get<std::string>(), .kind = "email",
                 .text = m["subject"].get<std::string>() + "\n\n" + m["snippet"].get<std::string>(),
                 .ref = "gmail://" + id, .meta_json = meta_text(m)};
  co_return co_await log_radar_changes(EntityKind::message, *outcome, id, std::move(event),
                                       m["internalDate"].get<std::int64_t>());
}

Task<Result<json>> SyncCall::call(const char* service, std::string path, const char* method, json params) {
  std::vector<std::string> resources = split_pieces(path, '.');
  json arguments = json::object();
  arguments["params"] = std::move(params);
  std::string service_name = service, method_name = method;
  co_return co_await services.call_google_method(std::move(service_name), std::move(resources), std::move(method_name),
                                                 std::move(arguments));
}

Task<std::vector<GmailFetchEntry>> SyncCall::fetch_gmail_chunk(std::vector<std::string> ids, const char* format) {
  if (services.fetch_gmail_messages) co_return co_await services.fetch_gmail_messages(std::move(ids), format);
  co_return co_await integrations::google::fetch_gmail_messages_individually(services.call_google_method,
                                                                             std::move(ids), format);
}

Task<void> SyncCall::chunk_lane(ChunkQueue& queue, const char* format) {
  while (queue.next < queue.chunks.size()) {
    std::vector<std::string> chunk = std::move(queue.chunks[queue.next++]);
    std::vector<GmailFetchEntry> fetched = co_await fetch_gmail_chunk(std::move(chunk), format);
    for (GmailFetchEntry& entry : fetched) queue.gathered.push_back(std::move(entry));
  }
}

Task<void> SyncCall::chunk_lanes(ChunkQueue& queue, const char* format) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (chunk_lane(queue, format) && chunk_lane(queue, format));
}

Task<Result<std::vector<GmailFetchEntry>>> SyncCall::fetch_gmail_messages(std::vector<std::string> ids,
                                                                            const char* format) {
  std::vector<GmailFetchEntry> result;
  std::vector<std::string> pending = std::move(ids);
  for (int attempt = 1; !pending.empty(); ++attempt) {
    if (attempt > 1) {
      const auto wait = services.timings.fetch_pauses[static_cast<std::size_t>(attempt - 2)];
      if (services.pause) {
        co_await services.pause(wait);
      } else {
        co_await sleep_for(wait);
      }
    }
    ChunkQueue queue;
    for (std::size_t at = 0; at < pending.size(); at += kChunk) {
      queue.chunks.emplace_back(pending.begin() + static_cast<std::ptrdiff_t>(at),
                                pending.begin() + static_cast<std::ptrdiff_t>(std::min(at + kChunk, pending.size())));
    }
    std::optional<std::string> task_failure;
    try {
      co_await on_own_strand_when_bare(chunk_lanes(queue, format));
    } catch (const std::exception& thrown) {
      task_failure = thrown.what();
    }
    if (task_failure) co_return std::unexpected(Error("gmail batch task failed: " + *task_failure));
    pending = attempt < kAttempts ? retryable_message_ids(queue.gathered) : std::vector<std::string>{};
    const std::unordered_set<std::string> again(pending.begin(), pending.end());
    for (GmailFetchEntry& entry : queue.gathered) {
      if (!again.contains(entry.id)) result.push_back(std::move(entry));
    }
  }
  co_return result;
}

Task<Result<std::uint32_t>> SyncCall::fetch_new_gmail_messages(const std::vector<std::string>& listing,
                                                               const std::unordered_set<std::string>& cached) {
  std::vector<std::string> kept;
  std::uint32_t deferred = 0;
  std::unordered_set<std::string> taken;
  for (const std::string& id : listing) {
    if (cached.contains(id) || !taken.insert(id).second) continue;
    if (kept.size() < kNewPerCall) kept.push_back(id);
    else ++deferred;
  }
  if (kept.empty()) co_return std::uint32_t{0};
  TAVRIN_CO_ASSIGN_OR_RETURN(auto entries, co_await fetch_gmail_messages(std::move(kept), "full"));
  if (auto changed = check_account_generation(services, RadarService::gmail, account, snapshot)) co_return std::unexpected(Error(*changed));
  std::uint32_t failed = 0;
  for (GmailFetchEntry& entry : entries) {
    if (!entry.ok()) {
      if (google_error_status(entry.error()) == 404) {
        log_line(services, "radar gmail get " + entry.id + ": " + entry.error() + " (gone)");
      } else {
        log_line(services, "radar gmail get " + entry.id + ": " + entry.error());
        ++failed;
      }
      continue;
    }
    auto parsed = parse_gmail_message(entry.message(), account);
    if (!parsed || removal_label(parsed->row.label_ids)) continue;
    if (parsed->row.internal_date < services.now_unix_millis() - kRadarWindowMs) continue;
    TAVRIN_CO_RETURN_IF_ERROR(co_await cache_gmail_message(std::move(parsed->row)));
  }
  co_return failed + deferred;
}

Task<Result<std::optional<std::string>>> SyncCall::sync_gmail_history(std::string start) {
  std::vector<std::string> added;
  std::unordered_set<std::string> added_set, deleted;
  struct Delta {
    std::string id;
    std::vector<std::string> add, remove;
  };
  std::vector<Delta> deltas;
  std::optional<std::string> latest;
  std::optional<std::string> token;
  PageTokens tokens{.listing = "gmail history.list"};
  auto add_id = [&](const std::string& id) {
    if (added_set.insert(id).second) added.push_back(id);
  };
  auto message_id = [](const json& element) -> std::optional<std::string> {
    if (!element.is_object() || !element.contains("message") || !element["message"].is_object()) return std::nullopt;
    const json& message = element["message"];
    if (!message.contains("id") || !message["id"].is_string()) return std::nullopt;
    return message["id"].get<std::string>();
  };
  auto labels_of = [](const json& element) {
    std::vector<std::string> out;
    if (element.contains("labelIds") && element["labelIds"].is_array()) {
      for (const json& label : element["labelIds"]) if (label.is_string()) out.push_back(label.get<std::string>());
    }
    return out;
  };
  while (true) {
    json params{{"userId", "me"}, {"startHistoryId", start}, {"maxResults", 500},
                {"historyTypes", json::array({"messageAdded", "messageDeleted", "labelAdded", "labelRemoved"})}};
    if (token) params["pageToken"] = *token;
    TAVRIN_CO_ASSIGN_OR_RETURN(json page, co_await call("gmail", kHistoryPath, "list", std::move(params)));
    if (page.contains("historyId") && page["historyId"].is_string()) latest = page["historyId"].get<std::string>();
    if (page.contains("history") && page["history"].is_array()) {
      for (const json& record : page["history"]) {
        if (!record.is_object()) continue;
        auto each = [&](const char* key, auto&& take) {
          if (record.contains(key) && record[key].is_array()) for (const json& e : record[key]) take(e);
        };
        each("messagesAdded", [&](const json& e) { if (auto id = message_id(e)) add_id(*id); });
        each("messagesDeleted", [&](const json& e) { if (auto id = message_id(e)) deleted.insert(*id); });
        each("labelsAdded", [&](const json& e) { if (auto id = message_id(e)) deltas.push_back({*id, labels_of(e), {}}); });
        each("labelsRemoved", [&](const json& e) { if (auto id = message_id(e)) deltas.push_back({*id, {}, labels_of(e)}); });
      }
    }
    if (!page.contains("nextPageToken") || !page["nextPageToken"].is_string()) break;
    token = page["nextPageToken"].get<std::string>();
    TAVRIN_CO_RETURN_IF_ERROR(tokens.next(*token));
  }
  if (auto changed = check_account_generation(services, RadarService::gmail, account, snapshot)) co_return std::unexpected(Error(*changed));
  for (const std::string& id : deleted) {
    TAVRIN_CO_ASSIGN_OR_RETURN(auto removed, co_await delete_radar_message(db(), id));
    if (removed) TAVRIN_CO_RETURN_IF_ERROR(co_await flush_radar_changes(EntityKind::message, id, std::move(*removed)));
  }
  std::erase_if(added, [&](const std::string& id) { return deleted.contains(id); });
  for (Delta& delta : deltas) {
    auto unit4 = [account = account, id = delta.id](database::Connection& c) {
      return get_radar_message_labels(c, account, id);
    };
    TAVRIN_CO_ASSIGN_OR_RETURN(auto labels, co_await db().call(std::move(unit4)));
    if (!labels) {
      if (!deleted.contains(delta.id) && std::ranges::find(added, delta.id) == added.end()) added.push_back(delta.id);
      continue;
    }
    for (const std::string& label : delta.add) {
      if (std::ranges::find(*labels, label) == labels->end()) labels->push_back(label);
    }
    std::erase_if(*labels, [&](const std::string& l) { return std::ranges::find(delta.remove, l) != delta.remove.end(); });
    TAVRIN_CO_RETURN_IF_ERROR(co_await store_gmail_message(delta.id, std::move(*labels)));
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(auto known, co_await list_recent_message_ids(db(), account, services.now_unix_millis() - kRadarWindowMs));
  const std::unordered_set<std::string> known_set(known.begin(), known.end());
  TAVRIN_CO_ASSIGN_OR_RETURN(std::uint32_t remaining, co_await fetch_new_gmail_messages(added, known_set));
  tally.remaining = remaining;
  if (remaining == 0) co_return latest;
  co_return std::optional<std::string>();
}

Task<Result<SyncCall::GmailOutcome>> SyncCall::sync_gmail_mailbox() {
  std::string service_name = "gmail";
  TAVRIN_CO_RETURN_IF_ERROR(co_await claim_radar_account(db(), account, service_name));
  TAVRIN_CO_ASSIGN_OR_RETURN(auto state, co_await get_radar_account_state(db(), account, service_name));
  tally.baseline_at = state ? state->baseline_at : std::nullopt;
  tally.baseline = !tally.baseline_at.has_value();
  const std::optional<std::string> stored_point = state ? state->gmail_history_id : std::nullopt;
  const bool stored_backfill = state && state->backfill_done;
  bool history_succeeded = false, refresh_labels = false;
  std::optional<std::string> history_point;
  if (stored_point) {
    auto history = co_await sync_gmail_history(*stored_point);
    if (!history) {
      if (google_error_status(history.error().what()) != 404) co_return std::unexpected(std::move(history).error());
      refresh_labels = true;
    } else {
      history_succeeded = true;
      history_point = *history;
      if (stored_backfill) {
        co_return GmailOutcome{tally.remaining == 0,
                               choose_history_id(stored_point, history_point, std::nullopt, true, tally.remaining)};
      }
    }
  }
  json profile_params = {{"userId", "me"}};
  TAVRIN_CO_ASSIGN_OR_RETURN(json profile, co_await call("gmail", kUsersPath, "getProfile", std::move(profile_params)));
  std::optional<std::string> observed;
  if (profile.contains("emailAddress") && profile["emailAddress"].is_string()) observed = profile["emailAddress"].get<std::string>();
  if (auto changed = account_change_error("gmail", account, observed, snapshot, generation(services, RadarService::gmail))) {
    co_return std::unexpected(Error(*changed));
  }
  if (!profile.contains("historyId") || !profile["historyId"].is_string()) {
    co_return std::unexpected(Error("gmail getProfile missing historyId"));
  }
  const std::string profile_point = profile["historyId"].get<std::string>();
  std::vector<std::string> listing;
  std::optional<std::string> token;
  PageTokens tokens{.listing = "gmail messages.list"};
  while (true) {
    json params{{"userId", "me"}, {"q", kListingQuery}, {"maxResults", 500}};
    if (token) params["pageToken"] = *token;
    TAVRIN_CO_ASSIGN_OR_RETURN(json page, co_await call("gmail", kMessagesPath, "list", std::move(params)));
    if (page.contains("messages") && page["messages"].is_array()) {
      for (const json& m : page["messages"]) {
        if (m.is_object() && m.contains("id") && m["id"].is_string()) listing.push_back(m["id"].get<std::string>());
      }
    }
    if (!page.contains("nextPageToken") || !page["nextPageToken"].is_string()) break;
    token = page["nextPageToken"].get<std::string>();
    TAVRIN_CO_RETURN_IF_ERROR(tokens.next(*token));
  }
  if (auto changed = check_account_generation(services, RadarService::gmail, account, snapshot)) co_return std::unexpected(Error(*changed));
  const std::unordered_set<std::string> listed(listing.begin(), listing.end());
  TAVRIN_CO_ASSIGN_OR_RETURN(auto cached_ids,
                             co_await list_recent_message_ids(db(), account, services.now_unix_millis() - kRadarWindowMs));
  for (const std::string& id : cached_ids) {
    if (listed.contains(id)) continue;
    TAVRIN_CO_ASSIGN_OR_RETURN(auto removed, co_await delete_radar_message(db(), id));
    if (removed) TAVRIN_CO_RETURN_IF_ERROR(co_await flush_radar_changes(EntityKind::message, id, std::move(*removed)));
  }
  const std::unordered_set<std::string> cached(cached_ids.begin(), cached_ids.end());
  TAVRIN_CO_ASSIGN_OR_RETURN(std::uint32_t remaining, co_await fetch_new_gmail_messages(listing, cached));
  if (refresh_labels) {
    std::vector<std::string> refresh;
    for (const std::string& id : listing) if (cached.contains(id)) refresh.push_back(id);
    TAVRIN_CO_ASSIGN_OR_RETURN(auto entries, co_await fetch_gmail_messages(refresh, "minimal"));
    if (auto changed = check_account_generation(services, RadarService::gmail, account, snapshot)) co_return std::unexpected(Error(*changed));
    for (GmailFetchEntry& entry : entries) {
      if (!entry.ok() || !entry.message().contains("id") || !entry.message()["id"].is_string()) {
        log_line(services, "radar gmail refresh " + entry.id + ": " + (entry.ok() ? "gmail minimal message missing id" : entry.error()));
        ++remaining;
        continue;
      }
      std::vector<std::string> labels;
      if (entry.message().contains("labelIds") && entry.message()["labelIds"].is_array()) {
        for (const json& l : entry.message()["labelIds"]) if (l.is_string()) labels.push_back(l.get<std::string>());
      }
      // Labels go only to the message that was asked for: an answer naming another one would move or
      // remove that one's cached copy.
      if (entry.message()["id"].get<std::string>() != entry.id) {
        log_line(services, "radar gmail refresh " + entry.id + ": gmail answered for another message");
        ++remaining;
        continue;
      }
      if (auto applied = co_await store_gmail_message(entry.id, std::move(labels)); !applied) {
        log_line(services, "radar gmail refresh " + entry.id + ": " + applied.error().what());
        ++remaining;
      }
    }
  }
  tally.remaining = remaining;
  co_return GmailOutcome{remaining == 0,
                         choose_history_id(stored_point, history_point, profile_point, history_succeeded, remaining)};
}

Task<Status> SyncCall::sync_calendar_window() {
  std::string service_name = "calendar";
  TAVRIN_CO_RETURN_IF_ERROR(co_await claim_radar_account(db(), account, service_name));
  TAVRIN_CO_ASSIGN_OR_RETURN(auto state, co_await get_radar_account_state(db(), account, service_name));
  tally.baseline_at = state ? state->baseline_at : std::nullopt;
  tally.baseline = !tally.baseline_at.has_value();
  const std::int64_t now = services.now_unix_millis();
  std::unordered_set<std::string> seen;
  std::optional<std::string> token;
  PageTokens tokens{.listing = "calendar events.list"};
  while (true) {
    json params{{"calendarId", "primary"}, {"timeMin", format_rfc3339(now - kRadarWindowMs, 3)},
                {"timeMax", format_rfc3339(now + kRadarWindowMs, 3)}, {"singleEvents", true},
                {"orderBy", "startTime"}, {"maxResults", 250}};
    if (token) params["pageToken"] = *token;
    TAVRIN_CO_ASSIGN_OR_RETURN(json page, co_await call("calendar", kEventsPath, "list", std::move(params)));
    if (auto changed = check_account_generation(services, RadarService::calendar, account, snapshot)) co_return std::unexpected(Error(*changed));
    if (page.contains("items") && page["items"].is_array()) {
      for (const json& item : page["items"]) {
        if (!item.is_object()) continue;
        if (item.contains("id") && item["id"].is_string()) seen.insert(item["id"].get<std::string>());
        const std::string id = item.value("id", json()).is_string() ? item["id"].get<std::string>() : "";
        if (!id.empty() && item.contains("status") && item["status"] == "cancelled") {
          TAVRIN_CO_ASSIGN_OR_RETURN(auto removed, co_await delete_radar_event(db(), id));
          if (removed) TAVRIN_CO_RETURN_IF_ERROR(co_await flush_radar_changes(EntityKind::event, id, std::move(*removed)));
          continue;
        }
        auto event = parse_calendar_event(item, account, "primary");
        if (!event) continue;
        TAVRIN_CO_RETURN_IF_ERROR(co_await store_calendar_event(std::move(*event)));
      }
    }
    if (!page.contains("nextPageToken") || !page["nextPageToken"].is_string()) break;
    token = page["nextPageToken"].get<std::string>();
    TAVRIN_CO_RETURN_IF_ERROR(tokens.next(*token));
  }
  if (auto changed = check_account_generation(services, RadarService::calendar, account, snapshot)) co_return std::unexpected(Error(*changed));
  auto unit5 = [account = account](database::Connection& c) {
    return list_radar_event_ids(c, account, "primary");
  };
  TAVRIN_CO_ASSIGN_OR_RETURN(auto cached, co_await db().call(std::move(unit5)));
  for (const std::string& id : cached) {
    if (seen.contains(id)) continue;
    TAVRIN_CO_ASSIGN_OR_RETURN(auto removed, co_await delete_radar_event(db(), id));
    if (removed) TAVRIN_CO_RETURN_IF_ERROR(co_await flush_radar_changes(EntityKind::event, id, std::move(*removed)));
  }
  co_return Status{};
}

Task<Status> SyncCall::store_calendar_event(RadarEventUpsert event) {
  event.write_time = services.now_unix_millis();
  auto unit6 = [event](database::Connection& c) { return upsert_radar_event(c, event); };
  TAVRIN_CO_ASSIGN_OR_RETURN(RadarWriteOutcome outcome, co_await db().call(std::move(unit6)));
  if (outcome.kind == RadarWriteKind::unchanged) co_return Status{};
  const std::string line = event.title + " \u2014 " + std::to_string(event.start) + " \u2192 " +
                           std::to_string(event.end) + " " + event.location.value_or("");
  std::string text(trim_unicode_space(line));
  json meta = json::object();  // keys in byte order
  meta["id"] = event.id;
  meta["calendarId"] = event.calendar_id;
  meta["account"] = event.account;
  meta["summary"] = event.title;
  meta["description"] = nullable_json(event.description);
  meta["start"] = event.start;
  meta["end"] = event.end;
  meta["allDay"] = event.all_day;
  meta["organizer"] = event.organizer_json ? tavrin::parse_json_or_discarded(*event.organizer_json) : json(nullptr);
  if (meta["organizer"].is_discarded()) meta["organizer"] = nullptr;
  meta["attendees"] = tavrin::parse_json_or_discarded(event.attendees_json);
  if (!meta["attendees"].is_array()) meta["attendees"] = json::array();
  meta["myResponse"] = nullable_json(event.my_response);
  meta["location"] = nullable_json(event.location);
  meta["hangoutLink"] = nullable_json(event.hangout_link);
  meta["htmlLink"] = nullable_json(event.html_link);
  meta["status"] = event.status;
  LogEvent log{.source = "calendar", .kind = "calendar", .text = std::move(text), .ref = "calendar://" + event.id,
               .meta_json = meta_text(meta)};
  co_return co_await log_radar_changes(EntityKind::event, outcome, event.id, std::move(log),
                                       event.google_updated_at.value_or(event.start));
}

}  // namespace tavrin::memory::radar::sync_detail
