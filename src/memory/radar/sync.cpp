#include "memory/radar/sync.hpp"

#include <iostream>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/json.hpp"
#include "core/time.hpp"
#include "database/vault/radar_sync_runs.hpp"
#include "integrations/google/service_generation.hpp"
#include "integrations/google/tokens.hpp"
#include "memory/radar/todos/actions.hpp"
#include "memory/vault/raw_log.hpp"

namespace tavrin::memory::radar {
namespace {

using integrations::google::GoogleService;
using integrations::google::google_error_status;
using nlohmann::json;
using nlohmann::ordered_json;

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

GoogleService google_service(RadarService service) {
  return service == RadarService::gmail ? GoogleService::gmail : GoogleService::calendar;
}

void log_line(const std::string& line) { std::cerr << line << '\n'; }

std::uint64_t generation(RadarService service) {
  return integrations::google::google_service_generation(google_service(service));
}

std::optional<std::string> check_account_generation(RadarService service, std::string_view account,
                                                    std::uint64_t snapshot) {
  if (generation(service) == snapshot) return std::nullopt;
  return std::string(kAccountChangedPrefix) + ": " + std::string(radar_service_text(service)) +
         " account changed while syncing " + std::string(account);
}

bool removal_label(const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    if (label == "SPAM" || label == "TRASH" || label == "DRAFT") return true;
  }
  return false;
}

// Pages of one listing: a page token seen before (an empty one stands for the first page) would list the
// same pages again without end.
struct PageTokens {
  std::string listing;
  std::set<std::string> seen{""};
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

// One synchroniser call's context.
struct SyncCall {
  const RadarSyncServices& services;
  std::string account;
  std::int64_t run_id = 0;
  std::uint64_t snapshot = 0;
  RadarChangeTally tally{};

  const database::vault::Db& db() const { return *services.db; }
  std::filesystem::path raw_logs() const { return raw_logs_dir(services.vault_root); }

  Task<Status> flush_radar_changes(EntityKind kind, std::string entity_id, RadarRemoval removal) {
    ++tally.removed;
    if (tally.baseline) co_return Status{};
    RadarChangeRecord change{.run_id = run_id, .observed_at = services.now_unix_millis(), .kind = kind,
                             .change = ChangeType::removed, .entity_id = entity_id, .thread_id = removal.thread_id,
                             .title = removal.title, .summary = removal.summary};
    auto inserted = co_await insert_radar_changes(db(), std::move(change));
    if (!inserted) co_return std::unexpected(Error("radar insert change " + entity_id + ": " + inserted.error().what()));
    co_return Status{};
  }

  Task<Status> log_radar_changes(EntityKind kind, const RadarWriteOutcome& outcome, std::string entity_id,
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
      log_line("radar raw-log append " + entity_id + ": " + appended.error().what());
    }
    co_return Status{};
  }

  Task<Status> cache_gmail_message(RadarMessageUpsert row) {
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

  // The cached message brought in line with its current labels.
  Task<Status> store_gmail_message(std::string id, std::vector<std::string> labels) {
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

  // `path` names the resources joined by dots ("users.messages"): no braced lists in a coroutine's call.
  Task<Result<json>> call(const char* service, std::string path, const char* method, json params) {
    std::vector<std::string> resources;
    for (std::size_t start = 0;;) {
      const std::size_t dot = path.find('.', start);
      resources.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    json arguments = json::object();
    arguments["params"] = std::move(params);
    std::string service_name = service, method_name = method;
    co_return co_await services.call_google_method(std::move(service_name), std::move(resources), std::move(method_name),
                                                   std::move(arguments));
  }

  Task<std::vector<GmailFetchEntry>> fetch_gmail_chunk(std::vector<std::string> ids, const char* format) {
    if (services.fetch_gmail_messages) co_return co_await services.fetch_gmail_messages(std::move(ids), format);
    co_return co_await integrations::google::fetch_gmail_messages_individually(services.call_google_method,
                                                                               std::move(ids), format);
  }

  struct ChunkQueue {
    std::vector<std::vector<std::string>> chunks;
    std::size_t next = 0;
    std::vector<GmailFetchEntry> gathered;
  };

  // A lane fetches one chunk after another; two lanes keep at most two chunks in flight, the next one
  // starting as soon as either ends.
  Task<void> chunk_lane(ChunkQueue& queue, const char* format) {
    while (queue.next < queue.chunks.size()) {
      std::vector<std::string> chunk = std::move(queue.chunks[queue.next++]);
      std::vector<GmailFetchEntry> fetched = co_await fetch_gmail_chunk(std::move(chunk), format);
      for (GmailFetchEntry& entry : fetched) queue.gathered.push_back(std::move(entry));
    }
  }

  Task<void> chunk_lanes(ChunkQueue& queue, const char* format) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (chunk_lane(queue, format) && chunk_lane(queue, format));
  }

  Task<Result<std::vector<GmailFetchEntry>>> fetch_gmail_messages(std::vector<std::string> ids, const char* format) {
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
      pending.clear();
      for (GmailFetchEntry& entry : queue.gathered) {
        auto status = entry.ok() ? std::nullopt : google_error_status(entry.error());
        const bool repeat = attempt < kAttempts && status && (*status == 429 || (*status >= 500 && *status <= 599));
        if (repeat) pending.push_back(entry.id);
        else result.push_back(std::move(entry));
      }
    }
    co_return result;
  }

  Task<Result<std::uint32_t>> fetch_new_gmail_messages(const std::vector<std::string>& listing,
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
    if (auto changed = check_account_generation(RadarService::gmail, account, snapshot)) co_return std::unexpected(Error(*changed));
    std::uint32_t failed = 0;
    for (GmailFetchEntry& entry : entries) {
      if (!entry.ok()) {
        if (google_error_status(entry.error()) == 404) {
          log_line("radar gmail get " + entry.id + ": " + entry.error() + " (gone)");
        } else {
          log_line("radar gmail get " + entry.id + ": " + entry.error());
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

  Task<Result<std::optional<std::string>>> sync_gmail_history(std::string start) {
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
    if (auto changed = check_account_generation(RadarService::gmail, account, snapshot)) co_return std::unexpected(Error(*changed));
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

  struct GmailOutcome {
    bool backfill_done = false;
    std::optional<std::string> history_point;
  };

  Task<Result<GmailOutcome>> sync_gmail_mailbox() {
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
    if (auto changed = account_change_error("gmail", account, observed, snapshot, generation(RadarService::gmail))) {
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
    if (auto changed = check_account_generation(RadarService::gmail, account, snapshot)) co_return std::unexpected(Error(*changed));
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
      if (auto changed = check_account_generation(RadarService::gmail, account, snapshot)) co_return std::unexpected(Error(*changed));
      for (GmailFetchEntry& entry : entries) {
        if (!entry.ok() || !entry.message().contains("id") || !entry.message()["id"].is_string()) {
          log_line("radar gmail refresh " + entry.id + ": " + (entry.ok() ? "gmail minimal message missing id" : entry.error()));
          ++remaining;
          continue;
        }
        std::vector<std::string> labels;
        if (entry.message().contains("labelIds") && entry.message()["labelIds"].is_array()) {
          for (const json& l : entry.message()["labelIds"]) if (l.is_string()) labels.push_back(l.get<std::string>());
        }
        std::string id = entry.message()["id"].get<std::string>();
        if (auto applied = co_await store_gmail_message(std::move(id), std::move(labels)); !applied) {
          log_line("radar gmail refresh " + entry.id + ": " + applied.error().what());
          ++remaining;
        }
      }
    }
    tally.remaining = remaining;
    co_return GmailOutcome{remaining == 0,
                           choose_history_id(stored_point, history_point, profile_point, history_succeeded, remaining)};
  }

  Task<Status> sync_calendar_window() {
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
      if (auto changed = check_account_generation(RadarService::calendar, account, snapshot)) co_return std::unexpected(Error(*changed));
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
    if (auto changed = check_account_generation(RadarService::calendar, account, snapshot)) co_return std::unexpected(Error(*changed));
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

  Task<Status> store_calendar_event(RadarEventUpsert event) {
    event.write_time = services.now_unix_millis();
    auto unit6 = [event](database::Connection& c) { return upsert_radar_event(c, event); };
    TAVRIN_CO_ASSIGN_OR_RETURN(RadarWriteOutcome outcome, co_await db().call(std::move(unit6)));
    if (outcome.kind == RadarWriteKind::unchanged) co_return Status{};
    std::string text = event.title + " \u2014 " + std::to_string(event.start) + " \u2192 " + std::to_string(event.end) +
                       " " + event.location.value_or("");
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.pop_back();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.erase(0, 1);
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
};

struct AccountSnapshot {
  std::optional<std::string> email;
  std::uint64_t generation = 0;
};

Task<AccountSnapshot> radar_account_snapshot(const RadarSyncServices& services, RadarService service) {
  auto lock = co_await services.google->google_token_lock(google_service(service)).lock();
  auto token = co_await integrations::google::load_google_token(*services.google, google_service(service));
  AccountSnapshot snapshot{.email = std::nullopt, .generation = generation(service)};
  if (token && *token) snapshot.email = (*token)->email;
  co_return snapshot;
}

Task<std::optional<std::string>> verify_radar_account(const RadarSyncServices& services, RadarService service,
                                                      const std::string& account, std::uint64_t snapshot) {
  auto lock = co_await services.google->google_token_lock(google_service(service)).lock();
  auto token = co_await integrations::google::load_google_token(*services.google, google_service(service));
  if (!token) co_return token.error().what();
  std::optional<std::string> observed;
  if (*token) observed = (*token)->email;
  co_return account_change_error(radar_service_text(service), account, observed, snapshot, generation(service));
}

// One service's step: its synchroniser, the final account check and the saved account state.
Task<std::optional<RadarServiceResult>> sync_service(const RadarSyncServices& services, RadarService service,
                                                     const AccountSnapshot& snapshot, bool enabled, std::int64_t run_id) {
  if (!snapshot.email || !enabled) co_return std::nullopt;
  const std::string account = *snapshot.email;
  const std::string name(radar_service_text(service));
  const bool gmail = service == RadarService::gmail;
  SyncCall sync{.services = services, .account = account, .run_id = run_id, .snapshot = snapshot.generation};
  std::optional<std::string> failure;
  std::optional<std::string> history_point;
  bool backfill_done = true;
  if (gmail) {
    auto outcome = co_await sync.sync_gmail_mailbox();
    if (!outcome) failure = outcome.error().what();
    else history_point = outcome->history_point, backfill_done = outcome->backfill_done;
  } else if (auto done = co_await sync.sync_calendar_window(); !done) {
    failure = done.error().what();
  }
  if (!failure) failure = co_await verify_radar_account(services, service, account, snapshot.generation);
  const database::vault::Db& db = *services.db;
  if (!failure) {
    RadarServiceResult result{.service = service, .ok = true, .error = std::nullopt, .added = sync.tally.added,
                              .updated = sync.tally.updated, .removed = sync.tally.removed,
                              .remaining = sync.tally.remaining, .baseline = sync.tally.baseline};
    RadarAccountState state{.account = account, .service = name,
                            .calendar_id = gmail ? std::nullopt : std::optional<std::string>("primary"),
                            .gmail_history_id = history_point, .backfill_done = backfill_done,
                            .last_sync_at = services.now_unix_millis(), .last_ok = true};
    auto saved = co_await save_radar_account_state(db, std::move(state));
    if (!saved) {
      result.ok = false;
      result.error = "radar upsert account: " + saved.error().what();
    }
    co_return result;
  }
  auto stored = co_await get_radar_account_state(db, account, name);
  std::optional<RadarAccountState> state = stored ? std::move(*stored) : std::nullopt;
  RadarServiceResult result{.service = service, .ok = false, .error = failure, .baseline = true};
  if (failure->starts_with(kAccountChangedPrefix)) co_return result;
  RadarAccountState failed_state{.account = account, .service = name,
                                 .calendar_id = gmail ? std::nullopt : std::optional<std::string>("primary"),
                                 .gmail_history_id = gmail && state ? state->gmail_history_id : std::nullopt,
                                 .backfill_done = state && state->backfill_done,
                                 .last_sync_at = services.now_unix_millis(), .last_ok = false, .last_error = failure};
  auto saved = co_await save_radar_account_state(db, std::move(failed_state));
  if (!saved) log_line("radar upsert account: " + saved.error().what());
  result.baseline = !state || !state->baseline_at;
  co_return result;
}

Task<Status> reconcile_radar_service(const RadarSyncServices& services, const std::string& name,
                                     const std::optional<std::string>& account, bool wipe_first) {
  if (wipe_first) {
    if (auto wiped = co_await wipe_radar_service(*services.db, name); !wiped) {
      co_return std::unexpected(Error("radar wipe " + name + " state: " + wiped.error().what()));
    }
  }
  if (!account) {
    if (auto wiped = co_await wipe_radar_service(*services.db, name); !wiped) {
      co_return std::unexpected(Error("radar clear " + name + " state: " + wiped.error().what()));
    }
    co_return Status{};
  }
  if (auto claimed = co_await claim_radar_account(*services.db, *account, name); !claimed) {
    co_return std::unexpected(Error("radar prepare " + name + " account: " + claimed.error().what()));
  }
  co_return Status{};
}

// The two services share only the database, so their steps run side by side (on one strand, so that
// both branches end before the caller goes on).
Task<std::tuple<std::optional<RadarServiceResult>, std::optional<RadarServiceResult>>> both_service_steps(
    const RadarSyncServices& services, const AccountSnapshot& gmail, const AccountSnapshot& calendar,
    std::array<bool, 2> enabled, std::int64_t run_id) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_return co_await (sync_service(services, RadarService::gmail, gmail, enabled[0], run_id) &&
                      sync_service(services, RadarService::calendar, calendar, enabled[1], run_id));
}

}  // namespace

std::string_view radar_service_text(RadarService service) { return service == RadarService::gmail ? "gmail" : "calendar"; }

ordered_json radar_service_result_json(const RadarServiceResult& r) {
  ordered_json out;
  out["service"] = radar_service_text(r.service);
  out["ok"] = r.ok;
  out["error"] = r.error ? ordered_json(*r.error) : ordered_json(nullptr);
  out["added"] = r.added;
  out["updated"] = r.updated;
  out["removed"] = r.removed;
  out["remaining"] = r.remaining;
  out["baseline"] = r.baseline;
  return out;
}

ordered_json radar_sync_report_json(const RadarSyncReport& report) {
  ordered_json out;
  out["runId"] = report.run_id;
  out["trigger"] = report.trigger;
  out["startedAt"] = report.started_at;
  out["finishedAt"] = report.finished_at;
  out["ok"] = report.ok;
  out["error"] = report.error ? ordered_json(*report.error) : ordered_json(nullptr);
  out["services"] = ordered_json::array();
  for (const RadarServiceResult& r : report.services) out["services"].push_back(radar_service_result_json(r));
  return out;
}

std::optional<std::string> account_change_error(std::string_view service, std::string_view account,
                                                const std::optional<std::string>& observed, std::uint64_t snapshot,
                                                std::uint64_t current) {
  const std::string head = std::string(kAccountChangedPrefix) + ": " + std::string(service);
  if (snapshot != current) return head + " account changed while syncing " + std::string(account);
  if (!observed) return head + " was disconnected while syncing " + std::string(account);
  if (*observed == account) return std::nullopt;
  return head + " switched from " + std::string(account) + " to " + *observed;
}

std::optional<std::string> choose_history_id(const std::optional<std::string>& stored,
                                             const std::optional<std::string>& history,
                                             const std::optional<std::string>& profile, bool history_succeeded,
                                             std::uint32_t remaining) {
  if (remaining > 0) return stored ? stored : profile;
  if (history_succeeded) return history ? history : stored ? stored : profile;
  return profile ? profile : history;
}

struct RadarSync::Flight {
  // Both guarded by the slot's mutex: a joiner registers its own wake-up while the pass is unfinished.
  bool finished = false;
  std::vector<AsyncEvent> joiners;
  // Set once, before `finished`.
  std::optional<Result<RadarSyncReport>> result;
};

RadarSync::RadarSync(RadarSyncServices services) : services_(std::move(services)) {}

void RadarSync::finish_flight(const std::shared_ptr<Flight>& flight) {
  std::vector<AsyncEvent> joiners;
  {
    std::lock_guard lock(mutex_);
    if (flight->finished) return;
    flight->finished = true;
    joiners = std::move(flight->joiners);
    if (in_flight_ == flight) {
      in_flight_.reset();
      running_ = false;
    }
  }
  for (const AsyncEvent& joiner : joiners) joiner.set();
}

Task<RadarSyncRan> RadarSync::run_or_join(RadarSyncTrigger trigger,
                                          std::function<void(const Result<RadarSyncOutput>& pass)> report_pass) {
  std::shared_ptr<Flight> flight;
  std::optional<AsyncEvent> woken;
  bool join = false;
  {
    std::lock_guard lock(mutex_);
    if (in_flight_) {
      flight = in_flight_;
      join = true;
      if (!flight->finished) flight->joiners.push_back(woken.emplace());
    } else {
      flight = in_flight_ = std::make_shared<Flight>();
      running_ = true;
    }
  }
  if (join) {
    if (woken) (void)co_await woken->wait();
    RadarSyncRan ran{.joined = true,
                     .report = flight->result ? *flight->result
                                              : Result<RadarSyncReport>(std::unexpected(Error("radar sync cancelled")))};
    co_return ran;
  }
  // Clears the slot and wakes the joiners also when this request is abandoned mid-pass.
  struct Guard {
    RadarSync* sync;
    std::shared_ptr<Flight> flight;
    ~Guard() { sync->finish_flight(flight); }
  } guard{this, flight};
  auto output = co_await run_radar_sync(trigger);
  flight->result = output ? Result<RadarSyncReport>(output->report) : Result<RadarSyncReport>(std::unexpected(output.error()));
  if (report_pass) report_pass(output);
  // Every joiner has the result and the slot is empty before the interface hears of the end.
  finish_flight(flight);
  RadarSyncRan ran{.joined = false, .report = *flight->result, .output = std::nullopt};
  if (output) {
    ran.output = *output;
    if (services_.emit) services_.emit("radar:sync-finished", radar_sync_report_json(output->report));
  }
  co_return ran;
}

Task<Result<RadarSyncOutput>> RadarSync::run_radar_sync(RadarSyncTrigger trigger) {
  const database::vault::Db& db = *services_.db;
  const std::string trigger_text(vault::jobs::radar_sync_trigger_text(trigger));
  RadarSyncReport report{.trigger = trigger_text, .started_at = services_.now_unix_millis()};
  auto unit7 = [&](database::Connection& c) { return start_sync_run(c, report.started_at, trigger_text); };
  auto run_id = co_await db.call(std::move(unit7));
  if (!run_id) co_return std::unexpected(Error("radar insert run: " + run_id.error().what()));
  report.run_id = *run_id;
  if (services_.emit) {
    ordered_json started;
    started["runId"] = report.run_id;
    started["trigger"] = trigger_text;
    services_.emit("radar:sync-started", started);
  }
  auto retention = [&]() -> Task<void> {
    if (auto kept = co_await apply_radar_retention(db, services_.now_unix_millis()); !kept) {
      log_line("radar::retention failed: " + kept.error().what());
    }
  };
  co_await retention();
  const AccountSnapshot gmail = co_await radar_account_snapshot(services_, RadarService::gmail);
  const AccountSnapshot calendar = co_await radar_account_snapshot(services_, RadarService::calendar);
  std::array<bool, 2> enabled{true, true};
  if (services_.sources_enabled) enabled = co_await services_.sources_enabled();
  auto [gmail_result, calendar_result] =
      co_await on_own_strand_when_bare(both_service_steps(services_, gmail, calendar, enabled, report.run_id));
  if (gmail_result) report.services.push_back(std::move(*gmail_result));
  if (calendar_result) report.services.push_back(std::move(*calendar_result));
  co_await retention();
  std::vector<RadarService> changed;
  for (RadarServiceResult& r : report.services) {
    const std::uint64_t snap = r.service == RadarService::gmail ? gmail.generation : calendar.generation;
    if (snap != generation(r.service) || (r.error && r.error->starts_with(kAccountChangedPrefix))) {
      changed.push_back(r.service);
      r = RadarServiceResult{.service = r.service, .ok = false,
                             .error = std::string(kAccountChangedPrefix) + ": " + std::string(radar_service_text(r.service)),
                             .baseline = true};
    }
  }
  if (!changed.empty()) {
    bool failed = false;
    for (RadarService service : {RadarService::gmail, RadarService::calendar}) {
      if (std::ranges::find(changed, service) == changed.end()) continue;
      auto lock = co_await services_.google->google_token_lock(google_service(service)).lock();
      auto token = co_await integrations::google::load_google_token(*services_.google, google_service(service));
      if (!token) {
        log_line("radar: cannot read " + std::string(radar_service_text(service)) +
                 " token, leaving cache alone: " + token.error().what());
        continue;
      }
      integrations::google::bump_google_service_generation(google_service(service));
      std::optional<std::string> account;
      if (*token) account = (*token)->email;
      const std::string name(radar_service_text(service));
      if (auto done = co_await reconcile_radar_service(services_, name, account, true);
          !done) {
        log_line("radar: account reconcile after switch failed: " + done.error().what());
        failed = true;
        break;
      }
    }
    if (!failed && services_.emit) services_.emit("radar:accounts-changed", ordered_json::object());
  }
  report.finished_at = services_.now_unix_millis();
  if (report.services.empty()) {
    report.ok = gmail.email || calendar.email;
    if (!report.ok) report.error = "No Google service connected";
  } else {
    report.ok = true;
    for (const RadarServiceResult& r : report.services) {
      if (!r.ok) {
        report.ok = false;
        report.error = r.error;
        break;
      }
    }
  }
  std::string report_json = "{}";
  try {
    report_json = radar_sync_report_json(report).dump();
  } catch (const nlohmann::json::exception&) {
  }
  database::vault::SyncRunCompletion completion{.run_id = report.run_id, .finished_at = report.finished_at,
                                                .trigger = trigger_text, .ok = report.ok, .error = report.error,
                                                .report_json = std::move(report_json)};
  auto finish = [completion = std::move(completion)](database::Connection& c) {
    return database::vault::finish_sync_run(c, completion);
  };
  auto finished = co_await db.call(std::move(finish));
  if (!finished) log_line("radar::finish_sync_run failed: " + finished.error().what());
  co_return RadarSyncOutput{.report = report, .follow_up = changed.empty() && !report.services.empty(),
                            .gmail_generation = gmail.generation, .calendar_generation = calendar.generation};
}

Task<std::optional<integrations::google::GoogleToken>> stored_google_token_opt(
    const integrations::google::GoogleAccountServices& google, GoogleService service) {
  auto token = co_await integrations::google::load_google_token(google, service);
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

Task<bool> radar_google_connected(const RadarSync& sync) {
  for (GoogleService service : {GoogleService::gmail, GoogleService::calendar}) {
    if (co_await stored_google_token_opt(*sync.services().google, service)) co_return true;
  }
  co_return false;
}

Task<void> RadarSync::reconcile_radar_accounts(GoogleService google) {
  if (google == GoogleService::drive) co_return;
  const RadarService service = google == GoogleService::gmail ? RadarService::gmail : RadarService::calendar;
  const std::string name(radar_service_text(service));
  // The caller holds the service's token lock.
  auto token = co_await integrations::google::load_google_token(*services_.google, google);
  if (!token) {
    log_line("radar: cannot reconcile " + name + ": " + token.error().what());
    co_return;
  }
  std::optional<std::string> account;
  if (*token) account = (*token)->email;
  // The interface reloads the accounts either way: a failed wipe or claim left them as they were.
  if (auto done = co_await reconcile_radar_service(services_, name, account, false); !done) {
    log_line("radar: account reconcile failed: " + done.error().what());
  }
  if (services_.emit) {
    ordered_json payload;
    payload["service"] = name;
    services_.emit("radar:accounts-changed", payload);
  }
}

}  // namespace tavrin::memory::radar
