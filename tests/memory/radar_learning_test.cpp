#include "memory/radar/todos/learning.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integrations/google/service_generation.hpp"
#include "memory/radar/extraction/learning_profile.hpp"
#include "memory/radar/extraction/pending.hpp"
#include "memory/radar/todos/store.hpp"
#include "radar_fixture.hpp"

namespace tavrin::memory::radar::todos {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

std::string refusal_of(const Error& error) { return refusal_text(error).value_or("not a refusal: " + error.what()); }

class Learning : public RadarIndex {
 protected:
  integrations::google::GoogleServiceGenerations accounts;
  // A review of to-do `todo` at `at`; answers its id.
  std::int64_t review(std::string_view todo, std::string_view action, std::string_view reason, std::int64_t at,
                      std::string_view person_email = "") {
    std::string sql = "INSERT INTO radar_todo_feedback (todo_id, action, reason, at, person_email) VALUES ('" +
                      std::string(todo) + "', '" + std::string(action) + "', " +
                      (reason.empty() ? std::string("NULL") : "'" + std::string(reason) + "'") + ", " +
                      std::to_string(at) + ", " +
                      (person_email.empty() ? std::string("NULL") : "'" + std::string(person_email) + "'") + ")";
    exec(sql);
    return conn.last_insert_rowid();
  }
};

TEST_F(Learning, CorrectionRewritesTheReviewAndKeepsARecordOfIt) {
  exec(todo_row("t1", "accepted", ", person_email, source_kind", ", 'Ana@Example.com', 'message'"));
  std::int64_t id = review("t1", "edit_accept", "", kNow - kDay);
  exec("UPDATE radar_todo_feedback SET detail = 'Old title' WHERE id = " + std::to_string(id));
  std::int64_t before = learning_revision();

  auto dismissed = correct_review_feedback(conn, id, 0, "dismiss", "not_mine", account_epochs(&accounts), &accounts, kNow);
  ASSERT_TRUE(dismissed) << dismissed.error().what();
  EXPECT_TRUE(dismissed->empty());
  EXPECT_EQ(learning_revision(), before + 1);  // the rewrite counts, the correction record does not
  EXPECT_EQ(text("SELECT action || '|' || reason || '|' || revision || '|' || corrected_at || '|' || "
                 "ifnull(detail, 'null') || '|' || title || '|' || person_email FROM radar_todo_feedback WHERE id = " +
                 std::to_string(id)),
            "dismiss|not_mine|1|" + std::to_string(kNow) + "|null|Title t1|Ana@Example.com");
  EXPECT_EQ(text("SELECT learning_id = (SELECT id FROM radar_todo_feedback WHERE action = 'correction') FROM "
                 "radar_todo_feedback WHERE id = " +
                 std::to_string(id)),
            "1");
  EXPECT_EQ(text("SELECT detail FROM radar_todo_feedback WHERE action = 'correction'"),
            "{\"feedbackId\":" + std::to_string(id) +
                ",\"newAction\":\"dismiss\",\"newReason\":\"not_mine\",\"oldAction\":\"edit_accept\",\"oldDetail\":"
                "\"Old title\",\"oldReason\":null}");

  // The page that showed revision 0 is stale now.
  auto stale = correct_review_feedback(conn, id, 0, "accept", std::nullopt, account_epochs(&accounts), &accounts, kNow);
  ASSERT_FALSE(stale);
  EXPECT_EQ(refusal_of(stale.error()), kReviewChanged);
  EXPECT_EQ(stale.error().message(), "Invalid parameter name: " + std::string(kReviewChanged));
  EXPECT_TRUE(conn.autocommit());
}

TEST_F(Learning, ACorrectionOfATitleThatIsNoUtf8StillRecordsIt) {
  exec(todo_row("t1", "accepted", ", person_email, source_kind", ", 'ana@example.com', 'message'"));
  std::int64_t id = review("t1", "edit_accept", "", kNow - kDay);
  exec("UPDATE radar_todo_feedback SET detail = CAST(X'4F6C64FF' AS TEXT) WHERE id = " + std::to_string(id));

  auto corrected = correct_review_feedback(conn, id, 0, "dismiss", "not_mine", account_epochs(&accounts), &accounts, kNow);
  ASSERT_TRUE(corrected) << corrected.error().what();
  EXPECT_EQ(text("SELECT json_extract(detail, '$.oldDetail') FROM radar_todo_feedback WHERE action = 'correction'"),
            "Old\xEF\xBF\xBD");
  EXPECT_TRUE(conn.autocommit());
}

TEST_F(Learning, CorrectionsThatChangeNothingWriteNothing) {
  exec(todo_row("t1", "accepted", ", person_email", ", 'a@example.com'"));
  struct Case {
    const char* action;
    const char* reason;
    const char* new_action;
    std::optional<std::string_view> new_reason;
  };
  for (const Case& c : {Case{"accept", "", "accept", std::nullopt}, Case{"edit_accept", "", "accept", std::nullopt},
                        Case{"dismiss", "not_mine", "dismiss", "not_mine"}}) {
    std::int64_t id = review("t1", c.action, c.reason, kNow - kDay);
    std::int64_t before = learning_revision();
    auto result = correct_review_feedback(conn, id, 0, c.new_action, c.new_reason, account_epochs(&accounts), &accounts, kNow);
    ASSERT_TRUE(result) << result.error().what();
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(learning_revision(), before) << c.action;
    EXPECT_EQ(text("SELECT revision FROM radar_todo_feedback WHERE id = " + std::to_string(id)), "0");
    EXPECT_EQ(text("SELECT count(*) FROM radar_todo_feedback WHERE action = 'correction'"), "0");
    EXPECT_TRUE(conn.autocommit());
  }
}

TEST_F(Learning, CorrectionRefusals) {
  exec(todo_row("mine", "accepted", ", source_kind, thread_id", ", 'message', 'th-mine'") +
       message_row("m1", "th-mine", "me@example.com", 10, true));
  std::int64_t old_review = review("mine", "accept", "", kNow - 90 * kDay - 1);
  std::int64_t edge_review = review("mine", "accept", "", kNow - 90 * kDay);

  auto expired = correct_review_feedback(conn, old_review, 0, "dismiss", "not_mine", account_epochs(&accounts), &accounts, kNow);
  ASSERT_FALSE(expired);
  EXPECT_EQ(refusal_of(expired.error()), kReviewChanged);
  EXPECT_TRUE(correct_review_feedback(conn, edge_review, 0, "dismiss", "not_mine", account_epochs(&accounts), &accounts, kNow));

  // Every message of the thread is the user's own: nobody to mute.
  std::int64_t fresh = review("mine", "accept", "", kNow - kDay);
  auto no_sender = correct_review_feedback(conn, fresh, 0, "dismiss", "never_from_sender", account_epochs(&accounts), &accounts, kNow);
  ASSERT_FALSE(no_sender);
  EXPECT_EQ(refusal_of(no_sender.error()), kNoSenderToMute);

  AccountEpochs shown = account_epochs(&accounts);
  accounts.bump(integrations::google::GoogleService::calendar);
  std::int64_t rows_before = std::stoll(text("SELECT count(*) FROM radar_todo_feedback"));
  auto changed = correct_review_feedback(conn, fresh, 0, "dismiss", "not_mine", shown, &accounts, kNow);
  ASSERT_FALSE(changed);
  EXPECT_EQ(refusal_of(changed.error()), kHistoryAccountChanged);
  EXPECT_EQ(std::stoll(text("SELECT count(*) FROM radar_todo_feedback")), rows_before);
  EXPECT_TRUE(conn.autocommit());
}

TEST_F(Learning, ReviewMutesKeepTheirFirstOwnerAndDismissOnlyTheSendersSuggestions) {
  exec(todo_row("by-person", "suggested", ", person_email", ", ' ANA@example.com'") +
       todo_row("by-thread", "suggested", ", person_email, thread_id", ", 'bo@example.com', 'th-ana'") +
       todo_row("mine-only", "suggested", ", thread_id", ", 'th-mine'") +
       todo_row("kept", "accepted", ", person_email", ", 'ana@example.com'") +
       message_row("m1", "th-ana", " Ana@Example.com", 10) + message_row("m2", "th-mine", "ana@example.com", 10, true));
  auto mute = [&](std::string_view sender, std::int64_t at, std::int64_t review_id) {
    auto ids = mute_sender(conn, sender, at, review_id);
    EXPECT_TRUE(ids) << ids.error().what();
    std::vector<std::string> sorted = ids ? *ids : std::vector<std::string>{};
    std::ranges::sort(sorted);
    return sorted;
  };
  auto preference = [&](std::string_view sender) {
    return text("SELECT mode || '|' || created_at || '|' || ifnull(source_feedback_id, '-') || '|' || "
                "ifnull(previous_mode, '-') FROM radar_todo_mutes WHERE sender_email = '" + std::string(sender) + "'");
  };

  std::int64_t revision = learning_revision();
  EXPECT_EQ(mute("ana@example.com", kNow, 7), (std::vector<std::string>{"by-person", "by-thread"}));
  EXPECT_EQ(learning_revision(), revision + 1);
  EXPECT_EQ(rows("SELECT id || ':' || status || ':' || ifnull(dismiss_reason, '-') AS v FROM radar_todos ORDER BY id"),
            "by-person:dismissed:never_from_sender;by-thread:dismissed:never_from_sender;kept:accepted:-;"
            "mine-only:suggested:-");

  // A second review meets a mute it does not own: nothing changes, and undoing it keeps the mute.
  EXPECT_TRUE(mute("ana@example.com", kNow + 1, 8).empty());
  EXPECT_EQ(learning_revision(), revision + 1);
  ASSERT_TRUE(undo_sender_mute(conn, 8));
  EXPECT_EQ(preference("ana@example.com"), "mute|" + std::to_string(kNow) + "|7|-");
  ASSERT_TRUE(undo_sender_mute(conn, 7));
  EXPECT_EQ(preference("ana@example.com"), "null");

  // A review's mute over the user's own preference gives that preference back when undone.
  exec("INSERT INTO radar_todo_mutes (sender_email, created_at, mode) VALUES ('bo@example.com', 5, 'normal')");
  EXPECT_TRUE(mute("bo@example.com", kNow, 9).empty());
  EXPECT_EQ(preference("bo@example.com"), "mute|" + std::to_string(kNow) + "|9|normal");
  ASSERT_TRUE(undo_sender_mute(conn, 9));
  EXPECT_EQ(preference("bo@example.com"), "normal|" + std::to_string(kNow) + "|-|-");
}

TEST_F(Learning, CorrectingToNeverFromSenderMutesThroughTheMessageSenderAndBackRestoresTheUsersMode) {
  exec(todo_row("t1", "accepted", ", source_kind, thread_id", ", 'message', 'th-ana'") +
       todo_row("other", "suggested", ", person_email", ", ' ANA@example.com'") +
       message_row("m1", "th-ana", " Ana@Example.com", 10) + message_row("m2", "th-ana", "me@example.com", 20, true) +
       "INSERT INTO radar_todo_mutes (sender_email, created_at, mode) VALUES ('ana@example.com', 5, 'normal');");
  std::int64_t id = review("t1", "accept", "", kNow - kDay);

  auto muted = correct_review_feedback(conn, id, 0, "dismiss", "never_from_sender", account_epochs(&accounts), &accounts, kNow);
  ASSERT_TRUE(muted) << muted.error().what();
  EXPECT_EQ(*muted, std::vector<std::string>{"other"});
  EXPECT_EQ(text("SELECT mode || '|' || previous_mode || '|' || (source_feedback_id = " + std::to_string(id) +
                 ") FROM radar_todo_mutes"),
            "mute|normal|1");
  // The message sender is frozen into the review as stored.
  EXPECT_EQ(text("SELECT sender_email FROM radar_todo_feedback WHERE id = " + std::to_string(id)), " Ana@Example.com");

  auto back = correct_review_feedback(conn, id, 1, "accept", std::nullopt, account_epochs(&accounts), &accounts, kNow + 1);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_TRUE(back->empty());
  EXPECT_EQ(text("SELECT mode || '|' || ifnull(previous_mode, 'null') || '|' || ifnull(source_feedback_id, 'null') "
                 "FROM radar_todo_mutes"),
            "normal|null|null");
}

TEST_F(Learning, UndoReopensOnlyTheMutesOwnDismissalsAndOnlyOnce) {
  exec(todo_row("t1", "dismissed", ", person_email, dismiss_reason, decided_at",
                ", 'ana@example.com', 'never_from_sender', 100") +
       todo_row("same", "dismissed", ", person_email, dismiss_reason, decided_at",
                ", 'Ana@example.com', 'never_from_sender', 100") +
       todo_row("later", "dismissed", ", person_email, dismiss_reason, decided_at",
                ", 'ana@example.com', 'never_from_sender', 200") +
       todo_row("thread", "dismissed", ", thread_id, dismiss_reason, decided_at",
                ", 'th1', 'never_from_sender', 100") +
       message_row("m1", "th1", "ana@example.com", 1) +
       "INSERT INTO radar_todo_sources (source_kind, source_id, content_hash, extracted_at, skipped_reason) VALUES "
       "('thread', 'th1', 'h', 1, 'muted');");
  std::int64_t id = review("t1", "dismiss", "never_from_sender", 100, " ana@example.com ");
  exec("INSERT INTO radar_todo_mutes (sender_email, created_at, mode, source_feedback_id) VALUES "
       "('ana@example.com', 100, 'mute', " +
       std::to_string(id) + ")");

  auto undone = undo_review_sender_mute(conn, id, kNow);
  ASSERT_TRUE(undone) << undone.error().what();
  ASSERT_TRUE(undone->has_value());
  EXPECT_EQ((*undone)->todo_id, "t1");
  EXPECT_EQ((*undone)->reopened, (std::vector<std::string>{"same", "thread"}));
  EXPECT_EQ(rows("SELECT id || '=' || status AS v FROM radar_todos ORDER BY id"),
            "later=dismissed;same=suggested;t1=suggested;thread=suggested");
  EXPECT_EQ(text("SELECT count(*) FROM radar_todo_mutes"), "0");
  EXPECT_EQ(text("SELECT action FROM radar_todo_feedback WHERE id = " + std::to_string(id)), "undo");
  EXPECT_EQ(text("SELECT count(*) FROM radar_todo_sources"), "0");

  auto again = undo_review_sender_mute(conn, id, kNow);
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_FALSE(again->has_value());
  EXPECT_TRUE(conn.autocommit());
}

// A capital sigma that ends a word lowers to the final form wherever a sender is keyed, so a mute the
// user types matches what extraction stored and what the pre-filter compares.
TEST_F(Learning, AMuteTypedWithAFinalCapitalSigmaHoldsForTheSendersMail) {
  auto key = normalize_sender_email(" ΝΙΚΟΣ@example.gr ");
  ASSERT_TRUE(key) << key.error().what();
  exec(todo_row("s1", "suggested", ", person_email", ", 'νικος@example.gr'"));
  auto dismissed = set_sender_preference(conn, *key, "mute", std::nullopt, std::nullopt, &accounts, kNow);
  ASSERT_TRUE(dismissed) << dismissed.error().what();
  EXPECT_EQ(*dismissed, std::vector<std::string>{"s1"});

  auto profile = extraction::load_learning_profile(conn, kNow);
  ASSERT_TRUE(profile) << profile.error().what();
  extraction::PendingSource thread{.kind = "thread", .id = "t", .content_hash = "h",
                                   .messages = {{.from_email = "ΝΙΚΟΣ@example.gr", .subject = "Contract",
                                                 .text = "Please sign", .calendar_method = std::nullopt,
                                                 .text_length = 11, .is_from_me = false, .is_list_mail = false,
                                                 .is_empty = false}},
                                   .event_empty = false, .newest = 0};
  EXPECT_EQ(extraction::todo_skip_reason(thread, *profile), "muted");
}

TEST_F(Learning, SenderPreferences) {
  exec(todo_row("s1", "suggested", ", person_email", ", 'bo@example.com'") +
       "INSERT INTO radar_todo_mutes (sender_email, created_at, mode) VALUES ('ana@example.com', 1, 'mute');");

  // A second preference for the same address is refused unless the row itself is being edited.
  auto duplicate = set_sender_preference(conn, "ana@example.com", "normal", std::nullopt, std::nullopt, &accounts, kNow);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(refusal_of(duplicate.error()), kPreferenceExists);
  ASSERT_TRUE(set_sender_preference(conn, "ana@example.com", "normal", "ana@example.com", std::nullopt, &accounts, kNow));
  EXPECT_EQ(rows("SELECT sender_email || '=' || mode AS v FROM radar_todo_mutes"), "ana@example.com=normal");

  // Moving the preference to another address unmutes the old one first; a new mute dismisses.
  auto moved = set_sender_preference(conn, "bo@example.com", "mute", "ana@example.com", account_epochs(&accounts), &accounts, kNow + 1);
  ASSERT_TRUE(moved) << moved.error().what();
  EXPECT_EQ(*moved, std::vector<std::string>{"s1"});
  EXPECT_EQ(rows("SELECT sender_email || '=' || mode AS v FROM radar_todo_mutes"), "bo@example.com=mute");
  // One unmute from editing the row in place as "normal", one from the move.
  EXPECT_EQ(rows("SELECT todo_id || '|' || sender_email AS v FROM radar_todo_feedback WHERE action = 'unmute'"),
            "sender:ana@example.com|ana@example.com;sender:ana@example.com|ana@example.com");

  // No mode removes, and still records the unmute when there was nothing to remove.
  ASSERT_TRUE(set_sender_preference(conn, "cy@example.com", std::nullopt, std::nullopt, std::nullopt, &accounts, kNow + 2));
  EXPECT_EQ(text("SELECT count(*) FROM radar_todo_feedback WHERE action = 'unmute' AND sender_email = "
                 "'cy@example.com'"),
            "1");

  AccountEpochs shown = account_epochs(&accounts);
  accounts.bump(integrations::google::GoogleService::gmail);
  auto changed = set_sender_preference(conn, "dee@example.com", "mute", std::nullopt, shown, &accounts, kNow);
  ASSERT_FALSE(changed);
  EXPECT_EQ(refusal_of(changed.error()), kPreferencesAccountChanged);
  EXPECT_EQ(text("SELECT count(*) FROM radar_todo_mutes WHERE sender_email = 'dee@example.com'"), "0");

  // A mode outside the table's check is the engine's error, rolled back.
  auto bad = set_sender_preference(conn, "eve@example.com", "loud", std::nullopt, std::nullopt, &accounts, kNow);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(refusal_text(bad.error()));
  EXPECT_TRUE(conn.autocommit());
  EXPECT_EQ(text("SELECT count(*) FROM radar_todo_feedback WHERE sender_email = 'eve@example.com'"), "0");

  auto listed = list_sender_preferences(conn);
  ASSERT_TRUE(listed);
  EXPECT_EQ(sender_preferences_json(*listed, std::vector<LearnedSender>{{"fay@example.com", 4, 0, "more"}},
                                    AccountEpochs{3, 4}),
            "{\"explicit\":[{\"email\":\"bo@example.com\",\"mode\":\"mute\",\"createdAt\":" + std::to_string(kNow + 1) +
                "}],\"learned\":[{\"email\":\"fay@example.com\",\"accepted\":4,\"dismissed\":0,\"effect\":\"more\"}],"
                "\"gmailEpoch\":3,\"calendarEpoch\":4}");
}

TEST_F(Learning, ReviewHistoryPagesFiltersAndSearches) {
  exec(todo_row("t", "accepted", ", thread_id", ", 'th1'") + message_row("m1", "th1", " Zed@Example.com ", 1) +
       todo_row("gone-title", "accepted"));
  exec("UPDATE radar_todos SET title = 'Pay the Invoice' WHERE id = 't'");
  std::int64_t accepted = review("t", "accept", "", 1000);
  std::int64_t done = review("t", "dismiss", "already_done", 1000);
  std::int64_t plain = review("t", "dismiss", "", 1000);
  review("t", "dismiss", "not_mine", 10);  // before the window
  review("missing", "dismiss", "not_mine", 1000);  // no title anywhere

  auto ids = [&](bool include_accepted, std::optional<RadarFeedbackCursor> cursor, std::string_view search) {
    auto page = select_review_history(conn, 500, include_accepted, cursor, search);
    EXPECT_TRUE(page) << page.error().what();
    std::vector<std::int64_t> out;
    if (page) {
      for (const ReviewHistoryRow& row : *page) out.push_back(row.id);
    }
    return out;
  };
  EXPECT_EQ(ids(true, std::nullopt, ""), (std::vector<std::int64_t>{plain, done, accepted}));
  EXPECT_EQ(ids(false, std::nullopt, ""), (std::vector<std::int64_t>{plain}));
  EXPECT_EQ(ids(true, RadarFeedbackCursor{1000, done}, ""), (std::vector<std::int64_t>{accepted}));
  EXPECT_EQ(ids(true, std::nullopt, "invoice"), (std::vector<std::int64_t>{plain, done, accepted}));
  EXPECT_EQ(ids(true, std::nullopt, "zed@ex"), (std::vector<std::int64_t>{plain, done, accepted}));
  EXPECT_EQ(ids(true, std::nullopt, "nothing"), std::vector<std::int64_t>{});

  auto page = select_review_history(conn, 500, true, std::nullopt, "");
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)[0].sender, "zed@example.com");
  EXPECT_EQ((*page)[0].feedback, "dismissed");
  EXPECT_EQ((*page)[2].feedback, "accepted");

  // 21 rows back: 20 shown, the cursor from the 20th.
  for (int i = 0; i < 20; ++i) review("t", "accept", "", 2000 + i);
  auto full = select_review_history(conn, 500, true, std::nullopt, "");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 21u);
  auto json = nlohmann::json::parse(review_history_page_json(*full, AccountEpochs{1, 2}));
  EXPECT_EQ(json["rows"].size(), 20u);
  EXPECT_EQ(json["nextCursor"], (nlohmann::json{{"at", (*full)[19].at}, {"id", (*full)[19].id}}));
  EXPECT_EQ(review_history_page_json(std::span(*page).last(1), AccountEpochs{1, 2}),
            "{\"rows\":[{\"id\":" + std::to_string(accepted) +
                ",\"title\":\"Pay the Invoice\",\"senderEmail\":\"zed@example.com\",\"feedback\":\"accepted\",\"at\":"
                "1000,\"revision\":0,\"correctedAt\":null}],\"nextCursor\":null,\"gmailEpoch\":1,\"calendarEpoch\":2}");
}

TEST_F(Learning, TodoReadsForTheWorkspace) {
  exec(todo_row("a", "suggested", ", source_kind, due_at", ", 'message', 5") + todo_row("b", "accepted"));
  auto suggested = suggested_todo_ids(conn);
  ASSERT_TRUE(suggested);
  EXPECT_EQ(*suggested, (std::unordered_set<std::string>{"a"}));
  auto summary = todo_summary_rows(conn);
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->size(), 2u);
  EXPECT_EQ(todo_summary_json((*summary)[0]).dump(),
            "{\"dueAt\":5,\"id\":\"a\",\"kind\":\"ask\",\"snoozedUntil\":null,\"sourceKind\":\"message\",\"status\":"
            "\"suggested\"}");
}

TEST(SenderEmail, NormalFormAndChecks) {
  EXPECT_EQ(normalize_sender_email("  Ana.Lopez@Example.COM\u3000").value_or("refused"), "ana.lopez@example.com");
  EXPECT_EQ(normalize_sender_email("ÉLODIE@exemple.fr").value_or("refused"), "élodie@exemple.fr");
  std::string long_local(255 - std::string("@x.io").size(), 'a');
  for (const std::string& bad : {std::string("@example.com"), std::string("ana@"), std::string("a@b@c"),
                                 std::string("ana.example.com"), std::string("ana lopez@example.com"),
                                 std::string("ana;x@example.com"), std::string("ana\x01@example.com"),
                                 std::string("<ana@example.com>"), long_local + "@x.io"}) {
    auto refused = normalize_sender_email(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().what(), kInvalidSenderEmail);
  }
  EXPECT_TRUE(normalize_sender_email(long_local.substr(1) + "@x.io"));  // 254 bytes
}

TEST(LearnedSenders, EffectFollowsTheReviewCounts) {
  std::unordered_set<std::string> explicit_senders{"set@example.com"};
  struct Case {
    std::uint32_t accepted, dismissed;
    const char* effect;  // "" for no entry
  };
  for (const Case& c : {Case{0, 3, "skip"}, Case{0, 2, ""}, Case{1, 1, ""}, Case{4, 1, "more"}, Case{3, 1, ""},
                        Case{1, 3, ""}, Case{1, 4, "fewer"}}) {
    auto entry = learned_sender("x@example.com", c.accepted, c.dismissed, explicit_senders);
    EXPECT_EQ(entry ? entry->effect : "", c.effect) << c.accepted << "/" << c.dismissed;
  }
  EXPECT_FALSE(learned_sender(" Set@Example.com", 0, 5, explicit_senders));
}

}  // namespace
}  // namespace tavrin::memory::radar::todos
