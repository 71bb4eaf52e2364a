#include "memory/radar/cache_store.hpp"

#include <cstdlib>
#include <ctime>
#include <limits>

#include <date/tz.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/infra/bridge/time_windows.hpp"
#include "memory/radar/cache_queries.hpp"
#include "radar_fixture.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::memory::radar {
namespace {

using nlohmann::json;

// TZ for the code that reads the C library's local time; restored when the test ends.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

RadarMessageUpsert message(std::string id, std::vector<std::string> labels, std::string subject = "Plans") {
  RadarMessageUpsert m{.id = id, .thread_id = "t-" + id, .account = "me@example.com", .from_name = "Ann",
                       .from_email = "ann@example.com", .subject = subject, .snippet = "snip", .body_text = "body",
                       .internal_date = 1000, .label_ids = std::move(labels)};
  m.is_unread = std::ranges::find(m.label_ids, "UNREAD") != m.label_ids.end();
  m.content_hash = message_content_hash(m.subject, m.snippet, m.body_text, m.from_email, m.to_json, m.cc_json,
                                        m.label_ids, m.is_unread, m.is_list_mail, m.calendar_method);
  m.write_time = 10;
  return m;
}

RadarEventUpsert event(std::string id, std::int64_t start, std::int64_t end) {
  RadarEventUpsert e{.id = id, .calendar_id = "primary", .account = "me@example.com", .title = "Sync",
                     .start = start, .end = end};
  e.write_time = 10;
  return e;
}

void rehash(RadarEventUpsert& e) {
  e.content_hash = event_content_hash(e.title, e.description, e.start, e.end, e.location, e.status, e.my_response,
                                      e.attendees_json, e.hangout_link, e.all_day);
}

using RadarStore = RadarIndex;

TEST_F(RadarStore, MessageUpsertReportsAddedUnchangedAndUpdatedWithTheirTexts) {
  auto first = upsert_radar_message(conn, message("m1", {"INBOX", "UNREAD"}));
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->kind, RadarWriteKind::added);
  EXPECT_EQ(first->summary, "New email from ann@example.com");
  EXPECT_EQ(first->thread_id, "t-m1");

  RadarMessageUpsert again = message("m1", {"INBOX", "UNREAD"});
  again.write_time = 20;
  EXPECT_EQ(upsert_radar_message(conn, again)->kind, RadarWriteKind::unchanged);
  EXPECT_EQ(text("SELECT first_seen_at || ',' || last_seen_at FROM radar_messages"), "10,20");

  RadarMessageUpsert snippet = message("m1", {"INBOX", "UNREAD"});
  snippet.snippet = "new";
  snippet.content_hash = "other";
  auto updated = upsert_radar_message(conn, snippet);
  EXPECT_EQ(updated->kind, RadarWriteKind::updated);
  EXPECT_TRUE(updated->changed_fields.empty());
  EXPECT_EQ(updated->summary, "Updated");

  RadarMessageUpsert blank = message("m2", {}, "");
  blank.from_email = "";
  auto added = upsert_radar_message(conn, blank);
  EXPECT_EQ(added->title, "(no subject)");
  EXPECT_EQ(added->summary, "New email");
}

TEST_F(RadarStore, LabelChangesCompareInOrderButHashSorted) {
  ASSERT_TRUE(upsert_radar_message(conn, message("m1", {"INBOX", "UNREAD"})));
  const std::string hash = text("SELECT content_hash FROM radar_messages");

  auto reordered = apply_radar_message_labels(conn, "me@example.com", "m1", {"UNREAD", "INBOX"}, 30);
  ASSERT_TRUE(reordered && *reordered);
  EXPECT_EQ((*reordered)->kind, RadarWriteKind::updated);
  EXPECT_EQ((*reordered)->summary, "Labels changed");
  EXPECT_EQ(text("SELECT content_hash FROM radar_messages"), hash);

  auto read = apply_radar_message_labels(conn, "me@example.com", "m1", {"INBOX"}, 40);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->summary, "Marked read");
  ASSERT_EQ((*read)->changed_fields.size(), 2u);
  EXPECT_EQ((*read)->changed_fields[0], (ChangedField{"is_unread", true, false}));
  EXPECT_EQ((*read)->changed_fields[1].field, "label_ids");
  // The label rewrite stores the hash a full upsert with these labels would.
  EXPECT_EQ(text("SELECT content_hash FROM radar_messages"), message("m1", {"INBOX"}).content_hash);
  EXPECT_EQ(text("SELECT is_unread FROM radar_messages"), "0");

  EXPECT_EQ((*apply_radar_message_labels(conn, "me@example.com", "m1", {"INBOX"}, 50))->kind,
            RadarWriteKind::unchanged);
  EXPECT_FALSE(*apply_radar_message_labels(conn, "other@example.com", "m1", {"TRASH"}, 50));
  EXPECT_FALSE(*delete_radar_message(conn, "nope"));
  auto removed = delete_radar_message(conn, "m1");
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ((*removed)->summary, "Removed from mailbox");
  EXPECT_EQ((*removed)->thread_id, "t-m1");
}

TEST_F(RadarStore, EventChangesAreSummarisedInLocalTime) {
  ScopedZone berlin("Europe/Berlin");
  // Tuesday 4 March 2025, 15:00 and 16:00 in Berlin.
  constexpr std::int64_t k1500 = 1'741'096'800'000, kHour = 3'600'000;
  RadarEventUpsert e = event("e1", k1500, k1500 + kHour);
  rehash(e);
  EXPECT_EQ(upsert_radar_event(conn, e)->kind, RadarWriteKind::added);
  EXPECT_EQ(upsert_radar_event(conn, e)->kind, RadarWriteKind::unchanged);

  RadarEventUpsert moved = e;
  moved.start += kHour;
  moved.end += kHour;
  rehash(moved);
  auto outcome = upsert_radar_event(conn, moved);
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->summary, "Moved from Tue 03:00 PM to Tue 04:00 PM");
  ASSERT_EQ(outcome->changed_fields.size(), 2u);
  EXPECT_EQ(outcome->changed_fields[1].field, "end");

  RadarEventUpsert answered = moved;
  answered.my_response = "accepted";
  answered.location = "Room 1";
  rehash(answered);
  EXPECT_EQ(upsert_radar_event(conn, answered)->summary, "Response changed to accepted");
  answered.my_response.reset();
  rehash(answered);
  EXPECT_EQ(upsert_radar_event(conn, answered)->summary, "Response changed to unknown");

  RadarEventUpsert all_day = answered;
  all_day.all_day = true;
  all_day.title = "";
  rehash(all_day);
  auto flagged = upsert_radar_event(conn, all_day);
  EXPECT_EQ(flagged->title, "(no title)");
  // The title went empty too, so only it is reported; the all-day flag itself never is.
  EXPECT_EQ(flagged->summary, "Title changed");
  EXPECT_EQ(format_change_time(std::numeric_limits<std::int64_t>::max()),
            std::to_string(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ((*delete_radar_event(conn, "e1"))->summary, "Removed from calendar");
  EXPECT_FALSE(*delete_radar_event(conn, "e1"));
}

// Stored attendees are compared as the JSON they hold; only text that is no JSON counts as the empty list.
TEST_F(RadarStore, AttendeesCompareAsTheirStoredJson) {
  const struct {
    std::string stored;
    std::string summary;
  } cases[] = {
      {"not json", "Updated"},
      {"{}", "Attendees changed"},
      {R"([{"email":"ann@example.com"}])", "Attendees changed"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM radar_events");
    exec("INSERT INTO radar_events (id, calendar_id, account, summary, start_ms, end_ms, attendees_json, "
         "content_hash, first_seen_at, last_seen_at) VALUES ('e1', 'primary', 'me@example.com', 'Sync', 1, 2, '" +
         c.stored + "', 'h', 1, 1)");
    RadarEventUpsert e = event("e1", 1, 2);
    rehash(e);
    auto outcome = upsert_radar_event(conn, e);
    ASSERT_TRUE(outcome) << outcome.error().what();
    EXPECT_EQ(outcome->summary, c.summary) << c.stored;
    if (c.summary == "Attendees changed") {
      ASSERT_EQ(outcome->changed_fields.size(), 1u) << c.stored;
      EXPECT_EQ(outcome->changed_fields[0], (ChangedField{"attendees", json::parse(c.stored), json::array()}));
    }
  }
}

TEST_F(RadarStore, BaselineIsTheFirstSuccessfulSaveAndNeverMoves) {
  RadarAccountState state{.account = "me@example.com", .service = "gmail", .gmail_history_id = "5"};
  auto save = [&](std::int64_t at, bool ok) {
    state.last_sync_at = at;
    state.last_ok = ok;
    ASSERT_TRUE(save_radar_account_state(conn, state));
  };
  EXPECT_FALSE(*get_radar_account_state(conn, "me@example.com", "gmail"));
  save(100, false);
  EXPECT_EQ(text("SELECT baseline_at FROM radar_accounts"), "null");
  save(200, true);
  save(300, true);
  state.gmail_history_id.reset();
  save(400, false);
  auto read = get_radar_account_state(conn, "me@example.com", "gmail");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->baseline_at, 200);
  EXPECT_EQ((*read)->last_ok, false);
  EXPECT_EQ((*read)->gmail_history_id, std::nullopt);  // absent clears the stored one
}

TEST_F(RadarStore, ClaimingForAnotherAccountWipesTheServiceAtomically) {
  std::string manual_todo = todo_row("manual", "open", ", source_kind", ", 'message'");
  manual_todo.replace(manual_todo.find("'ask'"), 5, "'manual'");
  exec(message_row("m1", "t1", "a@x", 5) +
       "INSERT INTO radar_accounts (account, service) VALUES ('me@example.com', 'gmail'), ('me@example.com', "
       "'calendar');"
       "INSERT INTO radar_events (id, calendar_id, account, start_ms, end_ms, content_hash, first_seen_at, "
       "last_seen_at) VALUES ('e1', 'primary', 'me@example.com', 1, 2, 'h', 1, 1);" +
       manual_todo +
       todo_row("derived", "open", ", source_kind", ", 'message'"));
  EXPECT_EQ(claim_radar_account(conn, "gmail", "me@example.com", true), Result<bool>(false));

  exec("CREATE TEMP TRIGGER boom BEFORE DELETE ON radar_todo_mutes BEGIN SELECT RAISE(ABORT, 'boom'); END;"
       "INSERT INTO radar_todo_mutes (sender_email, created_at) VALUES ('x@y', 1);");
  auto failed = claim_radar_account(conn, "gmail", "bob@example.com", true);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().what().find("boom"), std::string::npos);
  EXPECT_EQ(text("SELECT COUNT(*) FROM radar_messages"), "1");
  EXPECT_EQ(rows("SELECT account AS v FROM radar_accounts WHERE service = 'gmail'"), "me@example.com");

  exec("DROP TRIGGER boom");
  EXPECT_EQ(claim_radar_account(conn, "gmail", "bob@example.com", true), Result<bool>(true));
  EXPECT_EQ(text("SELECT COUNT(*) FROM radar_messages"), "0");
  EXPECT_EQ(rows("SELECT id AS v FROM radar_todos"), "manual");
  EXPECT_EQ(rows("SELECT account || '/' || service AS v FROM radar_accounts ORDER BY service"),
            "me@example.com/calendar;bob@example.com/gmail");
  EXPECT_EQ(text("SELECT COUNT(*) FROM radar_events"), "1");
  EXPECT_EQ(text("SELECT COUNT(*) FROM radar_todo_mutes"), "0");
}

// A calendar claim for another account wipes on the account row alone, and takes only the calendar's
// share: feedback of event items (a manual to-do's included), derived event to-dos, event extraction
// records and event changes; mail, manual to-dos and sender mutes stay.
TEST_F(RadarStore, ClaimingTheCalendarWipesOnlyTheCalendarShare) {
  std::string manual = todo_row("manual", "accepted", ", source_kind", ", 'event'");
  manual.replace(manual.find("'ask'"), 5, "'manual'");
  exec(message_row("m1", "t1", "a@x", 5) + manual + todo_row("derived", "open", ", source_kind", ", 'event'") +
       todo_row("mail", "open", ", source_kind", ", 'message'") +
       "INSERT INTO radar_accounts (account, service) VALUES ('a@example.com', 'calendar'), ('a@example.com', "
       "'gmail');"
       "INSERT INTO radar_todo_feedback (todo_id, action, at, source_kind) VALUES ('manual', 'edit', 1, 'event'), "
       "('manual', 'edit', 2, NULL), ('derived', 'accept', 3, NULL), ('mail', 'accept', 4, NULL);"
       "INSERT INTO radar_todo_sources (source_kind, source_id, content_hash, extracted_at) VALUES "
       "('event', 'e1', 'h', 1), ('thread', 't1', 'h', 1);"
       "INSERT INTO radar_todo_mutes (sender_email, created_at) VALUES ('x@y', 1);"
       "INSERT INTO radar_changes (run_id, observed_at, kind, change, entity_id) VALUES (1, 1, 'event', 'added', "
       "'e1'), (1, 1, 'message', 'added', 'm1');");
  EXPECT_EQ(claim_radar_account(conn, "calendar", "b@example.com", false), Result<bool>(true));
  EXPECT_EQ(rows("SELECT account || '/' || service AS v FROM radar_accounts ORDER BY service"),
            "b@example.com/calendar;a@example.com/gmail");
  EXPECT_EQ(rows("SELECT id AS v FROM radar_todos ORDER BY id"), "mail;manual");
  EXPECT_EQ(rows("SELECT at AS v FROM radar_todo_feedback ORDER BY at"), "2;4");
  EXPECT_EQ(rows("SELECT source_kind AS v FROM radar_todo_sources"), "thread");
  EXPECT_EQ(rows("SELECT kind AS v FROM radar_changes"), "message");
  EXPECT_EQ(text("SELECT COUNT(*) FROM radar_todo_mutes"), "1");
  EXPECT_EQ(text("SELECT COUNT(*) FROM radar_messages"), "1");
  EXPECT_EQ(claim_radar_account(conn, "calendar", "b@example.com", false), Result<bool>(false));
}

TEST_F(RadarStore, RetentionCutsStrictlyBeforeAndKeepsTheNewestHundredRuns) {
  constexpr std::int64_t kCut = 5'000'000'000;
  exec(message_row("kept", "t", "a@x", kCut) + message_row("old", "t", "a@x", kCut - 1) +
       "INSERT INTO radar_events (id, calendar_id, account, start_ms, end_ms, content_hash, first_seen_at, "
       "last_seen_at) VALUES ('spans', 'primary', 'me', 1, " + std::to_string(kCut + 1) + ", 'h', 1, 1);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) INSERT INTO radar_sync_runs "
       "(started_at, trigger) SELECT i, 'timer' FROM n;");
  ASSERT_TRUE(apply_radar_retention(conn, kCut));
  EXPECT_EQ(rows("SELECT id AS v FROM radar_messages"), "kept");
  EXPECT_EQ(text("SELECT COUNT(*) FROM radar_events"), "1");
  EXPECT_EQ(text("SELECT MIN(id) || '-' || MAX(id) || '/' || COUNT(*) FROM radar_sync_runs"), "51-150/100");
  EXPECT_EQ(last_successful_sync_at(conn), Result<std::optional<std::int64_t>>(std::nullopt));
}

TEST_F(RadarStore, ChangeRowsStoreTheirFieldsAsJson) {
  RadarChangeRecord change{.run_id = 3, .observed_at = 9, .kind = EntityKind::event, .change = ChangeType::updated,
                           .entity_id = "e1", .title = "Sync", .summary = "Location changed",
                           .changed_fields = {{"location", nullptr, "Room"}}};
  auto first = insert_radar_changes(conn, change);
  change.changed_fields.clear();
  auto second = insert_radar_changes(conn, change);
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);
  EXPECT_EQ(rows("SELECT changed_fields_json || '|' || ifnull(thread_id, 'NULL') AS v FROM radar_changes ORDER BY id"),
            "[{\"field\":\"location\",\"before\":null,\"after\":\"Room\"}]|NULL;[]|NULL");
  auto counts = count_radar_cache(conn, 9);
  EXPECT_EQ(counts->changes_24h, 2);
}

// All-day events are stored at UTC midnight of their dates, so a Berlin window of 14 March lists the
// event dated the 14th and not the one dated the 13th (the local midnight of the 14th is 23:00 UTC on
// the 13th).
TEST_F(RadarStore, AgendaBoundsAllDayEventsByUtcMidnightOfTheLocalDates) {
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  infra::bridge::TimeSource time{
      .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(0)),
      .offset_at = [berlin](std::int64_t s) {
        return static_cast<std::int32_t>(
            berlin->get_info(date::sys_seconds(std::chrono::seconds(s))).offset.count());
      }};
  constexpr std::int64_t kDay = 86'400'000, k13th = 1'741'824'000'000, k14th = k13th + kDay;
  for (auto [id, start] : {std::pair{"13th", k13th}, std::pair{"14th", k14th}}) {
    exec("INSERT INTO radar_events (id, calendar_id, account, summary, start_ms, end_ms, all_day, organizer_json, "
         "content_hash, first_seen_at, last_seen_at) VALUES ('" + std::string(id) + "', 'primary', 'me', 'Holiday', " +
         std::to_string(start) + ", " + std::to_string(start + kDay) +
         ", 1, '{\"name\":\"Ann\",\"email\":\"ann@example.com\"}', 'h', 1, 1)");
  }
  // 00:30 to 20:00 on 14 March in Berlin.
  AgendaBounds bounds = agenda_bounds(time, k14th - 1'800'000, k14th + 19 * 3'600'000);
  EXPECT_EQ(bounds.from_day, k14th);
  EXPECT_EQ(bounds.to_day, k14th);
  auto events = list_agenda_events(conn, std::nullopt, bounds);
  ASSERT_TRUE(events) << events.error().what();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0]["id"], "14th");
  // The organizer is a RadarAddress (it has no `self`).
  EXPECT_EQ((*events)[0]["organizer"], json::parse(R"({"name":"Ann","email":"ann@example.com"})"));
  EXPECT_EQ(list_agenda_events(conn, "\"holidays\"", bounds)->size(), 1u);
  EXPECT_EQ(list_agenda_events(conn, "\"work\"", bounds)->size(), 0u);

  // A window without end: a bound past the calendar's years is its own day key.
  constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::max();
  AgendaBounds open = agenda_bounds(time, k14th - 1'800'000, kNoEnd);
  EXPECT_EQ(open.to_day, kNoEnd);
  auto onwards = list_agenda_events(conn, std::nullopt, open);
  ASSERT_TRUE(onwards) << onwards.error().what();
  ASSERT_EQ(onwards->size(), 1u);
  EXPECT_EQ((*onwards)[0]["id"], "14th");
}

// Timed events count when they touch the window; an all-day event lasts at least its first day.
TEST_F(RadarStore, AgendaWindowIncludesTouchingEventsAndOneDayAllDayEvents) {
  constexpr std::int64_t kDay = 86'400'000, kFrom = 10 * kDay, kTo = 12 * kDay;
  struct Row {
    const char* id;
    std::int64_t start, end;
    int all_day;
  };
  const Row rows[] = {
      {"ends-at-from", kFrom - 3'600'000, kFrom, 0},
      {"starts-at-to", kTo, kTo + 3'600'000, 0},
      {"ends-before-from", kFrom - 3'600'000, kFrom - 1, 0},
      {"all-day-no-length", kFrom, kFrom, 1},
      {"all-day-ended-at-from", kFrom - kDay, kFrom, 1},
  };
  for (const Row& row : rows) {
    exec("INSERT INTO radar_events (id, calendar_id, account, summary, start_ms, end_ms, all_day, content_hash, "
         "first_seen_at, last_seen_at) VALUES ('" + std::string(row.id) + "', 'primary', 'me', 'Say \"hi\" team', " +
         std::to_string(row.start) + ", " + std::to_string(row.end) + ", " + std::to_string(row.all_day) +
         ", 'h', 1, 1)");
  }
  const AgendaBounds bounds{.from = kFrom, .to = kTo, .from_day = kFrom, .to_day = kTo};
  auto events = list_agenda_events(conn, std::nullopt, bounds);
  ASSERT_TRUE(events) << events.error().what();
  std::vector<std::string> listed;
  for (const json& e : *events) listed.push_back(e["id"].get<std::string>());
  // Earliest start first.
  const std::vector<std::string> expected = {"ends-at-from", "all-day-no-length", "starts-at-to"};
  EXPECT_EQ(listed, expected);
  // A word holding a double quote is one quoted term and leaves the statement whole.
  auto quoted = list_agenda_events(conn, infra::bridge::fts_phrase_query("\"hi\" team"), bounds);
  ASSERT_TRUE(quoted) << quoted.error().what();
  EXPECT_EQ(quoted->size(), expected.size());
}

// A stored address list reads whole or not at all.
TEST_F(RadarStore, AnAddressThatDoesNotReadEmptiesTheList) {
  const struct {
    std::string stored;
    std::size_t recipients;
  } cases[] = {
      {R"([{"name":"Ann","email":"ann@example.com"},{"email":"bo@example.com"}])", 2},
      {R"([{"name":null,"email":"bo@example.com"}])", 1},
      {R"([{"name":"Ann","email":"ann@example.com"},{"name":7,"email":"bo@example.com"}])", 0},
      {R"([{"name":"Ann"}])", 0},
      {"not json", 0},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM radar_messages");
    exec("INSERT INTO radar_messages (id, thread_id, account, from_email, to_json, internal_date, content_hash, "
         "first_seen_at, last_seen_at) VALUES ('m', 't', 'me', NULL, '" + c.stored + "', 10, 'h', 1, 1)");
    auto read = read_radar_message(conn, "m", false);
    ASSERT_TRUE(read && *read) << c.stored;
    EXPECT_EQ((**read)["to"].size(), c.recipients) << c.stored;
    EXPECT_EQ((**read)["from"]["email"], "") << "a NULL sender address reads as the empty text";
    EXPECT_TRUE((**read)["from"]["name"].is_null());
  }
}

// A stored attendee list reads whole or not at all.
TEST_F(RadarStore, AnAttendeeThatDoesNotReadEmptiesTheList) {
  const std::string ann = R"({"email":"ann@example.com","displayName":"Ann","self":true,"responseStatus":"accepted"})";
  const struct {
    std::string stored;
    std::size_t attendees;
  } cases[] = {
      {"[" + ann + R"(,{"email":"bo@example.com","self":false}])", 2},               // optional texts missing
      {"[" + ann + R"(,{"email":"bo@example.com","displayName":null,"self":false}])", 2},
      {"[" + ann + R"(,{"email":"bo@example.com"}])", 0},                              // no `self`
      {"[" + ann + R"(,{"email":"bo@example.com","self":"false"}])", 0},
      {"[" + ann + R"(,{"email":"bo@example.com","self":false,"displayName":7}])", 0},
      {"[" + ann + R"(,["bo@example.com",null,false,"declined"]])", 2},               // its four values in order
      {"[" + ann + R"(,["bo@example.com",null,false]])", 0},
      {"not json", 0},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM radar_events");
    exec("INSERT INTO radar_events (id, calendar_id, account, summary, start_ms, end_ms, all_day, attendees_json, "
         "content_hash, first_seen_at, last_seen_at) VALUES ('e', 'primary', 'me', 'Sync', 10, 20, 0, '" + c.stored +
         "', 'h', 1, 1)");
    auto events = list_agenda_events(conn, std::nullopt, AgendaBounds{.from = 0, .to = 100, .from_day = 0, .to_day = 100});
    ASSERT_TRUE(events) << events.error().what();
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0]["attendees"].size(), c.attendees) << c.stored;
  }
}


// The operations on the memory database handle: a service other than the two exact names is refused
// before any statement runs, and a connection that is gone fails every operation with the call's text.
TEST(RadarStoreOperations, RefuseUnknownServicesAndReportAClosedConnection) {
  auto handle = database::DatabaseHandle::open(":memory:");
  ASSERT_TRUE(handle) << handle.error().what();
  database::vault::Db db(*handle);
  auto migrated = run_current_thread(
      db.call([](database::Connection& c) { return database::run_migrations(c, database::vault::MEMORY_MIGRATIONS); }));
  ASSERT_TRUE(migrated) << migrated.error().what();
  ASSERT_TRUE(run_current_thread(db.call([](database::Connection& c) {
    return c.exec(message_row("m1", "t1", "a@x", 5) +
                  "INSERT INTO radar_accounts (account, service) VALUES ('me@example.com', 'gmail');");
  })));
  for (const std::string service : {"Gmail", "", "gmail "}) {
    auto claimed = run_current_thread(claim_radar_account(db, "bob@example.com", service));
    ASSERT_FALSE(claimed) << service;
    EXPECT_EQ(claimed.error().what(), "unknown radar service: " + service);
    auto wiped = run_current_thread(wipe_radar_service(db, service));
    ASSERT_FALSE(wiped) << service;
    EXPECT_EQ(wiped.error().what(), "unknown radar service: " + service);
  }
  auto count = [&](const char* sql) {
    return run_current_thread(db.call([sql](database::Connection& c) { return c.query_int64(sql); })).value_or(-1);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM radar_messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM radar_accounts"), 1);

  ASSERT_TRUE(db.connection().close());
  const std::string closed = "sqlite call: ConnectionClosed";
  EXPECT_EQ(run_current_thread(get_radar_account_state(db, "me@example.com", "gmail")).error().what(), closed);
  EXPECT_EQ(run_current_thread(save_radar_account_state(db, {.account = "me@example.com", .service = "gmail"}))
                .error().what(), closed);
  EXPECT_EQ(run_current_thread(claim_radar_account(db, "me@example.com", "gmail")).error().what(), closed);
  EXPECT_EQ(run_current_thread(wipe_radar_service(db, "calendar")).error().what(), closed);
  EXPECT_EQ(run_current_thread(list_recent_message_ids(db, "me@example.com", 0)).error().what(), closed);
  EXPECT_EQ(run_current_thread(delete_radar_message(db, "m1")).error().what(), closed);
  EXPECT_EQ(run_current_thread(delete_radar_event(db, "e1")).error().what(), closed);
  EXPECT_EQ(run_current_thread(insert_radar_changes(db, {.run_id = 1, .entity_id = "m1"})).error().what(), closed);
  EXPECT_EQ(run_current_thread(apply_radar_retention(db, 0)).error().what(), closed);
}

}  // namespace
}  // namespace tavrin::memory::radar
