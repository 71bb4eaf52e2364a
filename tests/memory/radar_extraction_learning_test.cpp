// The learning profile built from seeded reviews, its prompt block and per-pass cache, the learned score
// and the re-scoring of open suggestions, on a private memory index.
#include <gtest/gtest.h>

#include <limits>

#include "memory/radar/extraction/learning_profile.hpp"
#include "memory/radar/extraction/rescore.hpp"
#include "memory/radar/extraction/scoring.hpp"
#include "radar_fixture.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

// One review as the to-do store snapshots it.
struct Review {
  std::string action = "dismiss";
  std::optional<std::string> reason{};
  std::string sender = "ana@example.com";
  std::string source_kind = "message";
  std::string kind = "ask";
  std::string title = "Reply to Ana";
  std::optional<std::string> detail{};
  std::int64_t at = kNow - kDay;
};

std::string sql_text(const std::optional<std::string>& text) {
  return text ? "'" + *text + "'" : std::string("NULL");
}

class LearningProfileTest : public RadarIndex {
 protected:
  std::int64_t add(const Review& r) {
    exec("INSERT INTO radar_todo_feedback (todo_id, action, reason, detail, title, kind, source_kind, sender_email, at) "
         "VALUES ('t', '" +
         r.action + "', " + sql_text(r.reason) + ", " + sql_text(r.detail) + ", '" + r.title + "', '" + r.kind + "', '" +
         r.source_kind + "', " + sql_text(r.sender.empty() ? std::nullopt : std::optional(r.sender)) + ", " +
         std::to_string(r.at) + ")");
    return conn.last_insert_rowid();
  }
  void add_times(int n, Review r) {
    for (int i = 0; i < n; ++i) add(r);
  }
  LearningProfile profile() {
    auto loaded = load_learning_profile(conn, kNow);
    EXPECT_TRUE(loaded) << loaded.error().what();
    return loaded ? *loaded : LearningProfile{};
  }
};

TEST_F(LearningProfileTest, SenderRecordsGiveLinesAndPreferencesAtTheirThresholds) {
  struct Case {
    const char* name;
    int accepted;
    int dismissed;
    std::optional<std::string> line;  // the sender line, none for no line
    std::optional<std::string> effect;
  };
  const Case cases[] = {
      {"three dismissals", 0, 3, "asks from ana@example.com are dismissed as not a task; do not extract them", "skip"},
      {"two dismissals", 0, 2, std::nullopt, std::nullopt},
      {"three quarters is not above", 3, 1, std::nullopt, std::nullopt},
      {"four of five", 4, 1, "asks from ana@example.com are always accepted", "more"},
      {"one of five", 1, 4, "asks from ana@example.com are dismissed as not a task; do not extract them", "fewer"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM radar_todo_feedback");
    add_times(c.accepted, {.action = "accept"});
    add_times(c.dismissed, {.reason = "not_a_task"});
    LearningProfile learned = profile();
    const std::string block = render_learning_block(learned);
    ASSERT_TRUE(learned.senders.contains("ana@example.com")) << c.name;
    const SenderLearning& entry = learned.senders.at("ana@example.com");
    EXPECT_EQ(entry.accepted, static_cast<std::uint32_t>(c.accepted)) << c.name;
    if (c.line) {
      EXPECT_NE(block.find("\n" + *c.line), std::string::npos) << c.name << "\n" << block;
    } else {
      EXPECT_EQ(block.find(" from ana@"), std::string::npos) << c.name << "\n" << block;
    }
    std::optional<SenderPreference> preference = learned_sender_preference(learned, entry);
    EXPECT_EQ(preference ? std::optional(preference->effect) : std::nullopt, c.effect) << c.name;
    EXPECT_EQ(learned_skip_applies(learned, " ANA@example.com "), c.effect == "skip") << c.name;
  }
}

// A domain line teaches the model about a domain's other senders: only when two of its senders were
// reviewed, and never for a public mail provider, as scoring judges it.
TEST_F(LearningProfileTest, DomainLinesNeedTwoSendersAndSkipPublicMail) {
  struct Case {
    const char* name;
    std::vector<std::string> senders;  // each dismissed three times
    std::string domain;
    bool line;
  };
  const Case cases[] = {
      {"one sender", {"ana@example.com"}, "example.com", false},
      {"two senders", {"ana@example.com", "bo@example.com"}, "example.com", true},
      {"public mail", {"ana@gmail.com", "bo@gmail.com"}, "gmail.com", false},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM radar_todo_feedback");
    for (const std::string& sender : c.senders) add_times(3, {.reason = "not_a_task", .sender = sender});
    const LearningProfile learned = profile();
    const std::string block = render_learning_block(learned);
    EXPECT_EQ(block.find("asks from " + c.domain + " are dismissed") != std::string::npos, c.line) << c.name << "\n"
                                                                                                  << block;
    EXPECT_EQ(domain_speaks_for_senders(learned, c.domain), c.line) << c.name;
  }
}

TEST_F(LearningProfileTest, RowsThatCountOnlyInTheTotals) {
  struct Case {
    const char* name;
    Review review;
    bool unmute_later = false;
    bool normal = false;
    bool kind_counted = false;
    bool sender_counted = false;
    bool dismissed_example = false;
  };
  const Case cases[] = {
      {"not mine", {.reason = "not_mine"}, false, false, false, false, true},
      {"already done", {.reason = "already_done"}, false, false, false, false, false},
      {"unmuted later", {.reason = "not_a_task"}, true, false, false, false, false},
      {"sender set to normal", {.reason = "not_a_task"}, false, true, false, false, false},
      {"from an event", {.reason = "not_a_task", .source_kind = "event"}, false, false, true, false, true},
      {"a signal", {.reason = "not_a_task"}, false, false, true, true, true},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM radar_todo_feedback; DELETE FROM radar_todo_mutes");
    add(c.review);
    if (c.unmute_later) {
      exec("INSERT INTO radar_todo_feedback (todo_id, action, sender_email, at) VALUES ('sender:x', 'unmute', "
           "' Ana@Example.com', 1)");
    }
    if (c.normal) exec("INSERT INTO radar_todo_mutes (sender_email, mode, created_at) VALUES ('ANA@example.com', 'normal', 1)");
    LearningProfile learned = profile();
    EXPECT_EQ(learned.dismissed_total, 1u) << c.name;
    EXPECT_EQ(learned.kinds.contains("ask") && learned.kinds.at("ask").dismissed == 1, c.kind_counted) << c.name;
    EXPECT_EQ(learned.senders.contains("ana@example.com"), c.sender_counted) << c.name;
    EXPECT_EQ(learned.domains.contains("example.com"), c.sender_counted) << c.name;
    EXPECT_EQ(learned.dismissed_examples.size(), c.dismissed_example ? 1u : 0u) << c.name;
  }
}

TEST_F(LearningProfileTest, ExamplesEditsAndAddressesWithoutDomain) {
  add({.action = "edit_accept", .sender = "noat", .title = "Pay \"ACME\"  bill", .detail = "pay acme"});
  add({.action = "edit_accept", .sender = "tail@", .title = "Same", .detail = "Same"});
  LearningProfile learned = profile();
  EXPECT_TRUE(learned.senders.contains("noat"));
  EXPECT_TRUE(learned.senders.contains("tail@"));
  EXPECT_TRUE(learned.domains.empty());
  ASSERT_EQ(learned.title_edits.size(), 1u);
  EXPECT_EQ(render_learning_block(learned),
            "What this user treats as a to-do:\n"
            "Accepted: [ask] \"Same\"; [ask] \"Pay 'ACME' bill\"\n"
            "Prefers titles like \"pay acme\" \u2192 \"Pay \"ACME\" bill\"");
}

TEST_F(LearningProfileTest, ABlankSenderFallsBackToThePersonsAddress) {
  exec("INSERT INTO radar_todo_feedback (todo_id, action, title, kind, person_email, source_kind, sender_email, at) "
       "VALUES ('t', 'accept', 'Reply', 'ask', ' Bo@Example.com ', 'message', '  ', " + std::to_string(kNow - kDay) + ")");
  LearningProfile learned = profile();
  EXPECT_TRUE(learned.senders.contains("bo@example.com"));
  EXPECT_TRUE(learned.domains.contains("example.com"));
}

TEST_F(LearningProfileTest, TheBlockIsCutAtALineBreakPastByte750) {
  for (const std::size_t first_line : {899u, 699u}) {
    LearningProfile learned;
    learned.accepted_total = 1;
    // The heading (33 bytes, then a line break) and "Accepted: " frame one long example.
    learned.accepted_examples.push_back({"ask", std::string(first_line - 33 - 1 - 10 - 8, 'a'), std::nullopt});
    learned.dismissed_examples.push_back({"ask", std::string(900, 'b'), std::nullopt});
    const std::string block = render_learning_block(learned);
    if (first_line == 899u) {
      EXPECT_EQ(block.size(), 899u);
      EXPECT_EQ(block.find('\n', 40), std::string::npos);
    } else {
      EXPECT_EQ(block.size(), 1'500u);
      EXPECT_EQ(block[699], '\n');
    }
  }
}

TEST_F(LearningProfileTest, ThePassCacheFollowsTheRevisionAndTheWindow) {
  LearningProfileCache cache;
  auto first = learning_profile_for_pass(cache, conn, kNow);
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(cache.valid_until, std::numeric_limits<std::int64_t>::max());
  auto again = learning_profile_for_pass(cache, conn, kNow + kDay);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());  // nothing changed: the same profile

  add({.action = "accept", .at = kNow - kLearningWindowMs});  // exactly 90 days old: in the window
  auto rebuilt = learning_profile_for_pass(cache, conn, kNow);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->get(), first->get());
  EXPECT_EQ((*rebuilt)->accepted_total, 1u);
  EXPECT_EQ(cache.valid_until, kNow + 1);
  auto aged = learning_profile_for_pass(cache, conn, kNow + 1);
  ASSERT_TRUE(aged);
  EXPECT_EQ((*aged)->accepted_total, 0u);

  exec("DELETE FROM radar_meta WHERE key = 'todos.learning_revision'");
  const auto kept = cache.profile;
  EXPECT_FALSE(learning_profile_for_pass(cache, conn, kNow + 2));
  EXPECT_EQ(cache.profile, kept);
}

TEST_F(LearningProfileTest, AMissingSenderIsTakenFromTheThread) {
  exec(message_row("m1", "th", "Bob@Example.com", 10));
  exec(message_row("m2", "th", "me@example.com", 20, true));
  exec(todo_row("t", "dismissed", ", source_kind, source_id, thread_id", ", 'message', 'm2', 'th'"));
  add({.reason = "not_a_task", .sender = ""});
  LearningProfile learned = profile();
  EXPECT_TRUE(learned.senders.contains("bob@example.com"));
}

// Profiles as the tables below need them: per-sender, per-domain and per-kind counts.
LearningProfile counts_profile() {
  LearningProfile p;
  p.senders["pos@a.com"] = {.sender = "pos@a.com", .accepted = 9, .dismissed = 1};
  p.senders["neg@a.com"] = {.sender = "neg@a.com", .accepted = 0, .dismissed = 3};
  p.senders["two@bad.com"] = {.sender = "two@bad.com", .accepted = 0, .dismissed = 2};
  p.senders["mixed@bad.com"] = {.sender = "mixed@bad.com", .accepted = 2, .dismissed = 2};
  p.senders["exempt@a.com"] = {.sender = "exempt@a.com", .accepted = 0, .dismissed = 9};
  p.domains["bad.com"] = {.domain = "bad.com", .accepted = 0, .dismissed = 3};
  p.domains["a.com"] = {.domain = "a.com", .accepted = 0, .dismissed = 9};
  // One person's dismissals at a domain, and several people's at a public mail provider.
  p.senders["solo@one.org"] = {.sender = "solo@one.org", .accepted = 0, .dismissed = 3};
  p.domains["one.org"] = {.domain = "one.org", .accepted = 0, .dismissed = 3};
  p.senders["x@gmail.com"] = {.sender = "x@gmail.com", .accepted = 0, .dismissed = 2};
  p.senders["y@gmail.com"] = {.sender = "y@gmail.com", .accepted = 0, .dismissed = 2};
  p.domains["gmail.com"] = {.domain = "gmail.com", .accepted = 0, .dismissed = 4};
  p.kinds["bill"] = {.accepted = 1, .dismissed = 4};
  p.kinds["deadline"] = {.accepted = 1, .dismissed = 3};
  p.normal.insert("exempt@a.com");
  return p;
}

TEST(ScoreTodo, AdjustmentsAndHints) {
  using H = TodoHint;
  using enum HintScope;
  using enum HintDirection;
  struct Case {
    const char* name;
    std::string kind;
    std::optional<std::string> person;
    std::optional<std::string> sender;
    double base;
    double score;
    std::optional<std::vector<TodoHint>> hints;
  };
  const Case cases[] = {
      {"positive sender", "ask", " POS@a.com ", std::nullopt, 0.5, 0.6, {{H{sender, "pos@a.com", positive}}}},
      {"negative sender", "ask", std::nullopt, "neg@a.com", 0.6, 0.6 - 0.3, {{H{sender, "neg@a.com", negative}}}},
      {"too few: domain", "ask", "two@bad.com", std::nullopt, 0.5, 0.5 - 0.3, {{H{sender_domain, "bad.com", negative}}}},
      {"mixed: domain", "ask", "mixed@bad.com", std::nullopt, 0.5, 0.5 - 0.3, {{H{sender_domain, "bad.com", negative}}}},
      // A domain speaks for a sender only when more than one person there was reviewed, and never for a
      // public mail provider's.
      {"one person's domain", "ask", "new@one.org", std::nullopt, 0.8, 0.8, std::nullopt},
      {"public mail domain", "ask", "new@gmail.com", std::nullopt, 0.8, 0.8, std::nullopt},
      {"exempt person", "bill", "exempt@a.com", std::nullopt, 0.5, 0.5, std::nullopt},
      {"exempt sender", "bill", "pos@a.com", "Exempt@A.com", 0.5, 0.5, std::nullopt},
      {"kind of five", "bill", std::nullopt, std::nullopt, 0.5, 0.5 - 0.15, {{H{task_kind, "bill", negative}}}},
      {"kind of four", "deadline", std::nullopt, std::nullopt, 0.5, 0.5, std::nullopt},
      {"blank person", "ask", "  ", "pos@a.com", 0.5, 0.5, std::nullopt},
      {"sender then kind", "bill", "neg@a.com", std::nullopt, 0.45, 0.45 - 0.3 - 0.15,
       {{H{sender, "neg@a.com", negative}, H{task_kind, "bill", negative}}}},
  };
  const LearningProfile profile = counts_profile();
  for (const Case& c : cases) {
    TodoScore got = score_todo(profile, c.kind, c.person, c.sender, c.base);
    EXPECT_EQ(got.score, c.score) << c.name;  // the same sums in the same order: equal as IEEE values
    EXPECT_EQ(got.hints, c.hints) << c.name;
  }
}

TEST(ScoreTodo, HintJson) {
  EXPECT_EQ(todo_hint_json(std::nullopt), std::nullopt);
  EXPECT_EQ(todo_hint_json(std::vector<TodoHint>{}), std::nullopt);
  EXPECT_EQ(todo_hint_json(std::vector<TodoHint>{{HintScope::sender, "a@b.c", HintDirection::negative}}),
            R"([{"kind":"sender","value":"a@b.c","direction":"negative"}])");
}

class Rescore : public LearningProfileTest {
 protected:
  void suggestion(std::string_view id, std::string_view person, std::string_view confidence, std::string_view score,
                  std::string_view hint = "NULL", std::string_view kind = "ask") {
    exec("INSERT INTO radar_todos (id, title, kind, status, person_email, confidence, score, hint, created_at, "
         "updated_at) VALUES ('" +
         std::string(id) + "', 'T', '" + std::string(kind) + "', 'suggested', " + std::string(person) + ", " +
         std::string(confidence) + ", " + std::string(score) + ", " + std::string(hint) + ", 1, 1)");
  }
};

TEST_F(Rescore, RescoresExpiresAndLeavesUnchangedRowsAlone) {
  add_times(3, {.reason = "not_a_task", .sender = "neg@x.com"});
  add_times(9, {.action = "accept", .sender = "pos@y.com"});
  suggestion("expires", "'neg@x.com'", "0.45", "0.45");
  suggestion("same", "'pos@y.com'", "0.5", "0.6", "'[{\"kind\":\"sender\",\"value\":\"pos@y.com\",\"direction\":\"positive\"}]'");
  suggestion("old-hint", "'pos@y.com'", "0.5", "0.6", "'[{\"value\":\"pos@y.com\"}]'");
  suggestion("unscored", "NULL", "NULL", "NULL", "NULL", "nonsense");
  suggestion("plain", "NULL", "0.7", "0.7");

  auto counts = apply_todo_rescore(conn, profile(), kNow);
  ASSERT_TRUE(counts) << counts.error().what();
  EXPECT_EQ(*counts, (RescoreCounts{.updated = 3, .expired = 1})) << "the expiry counts as a change too";
  EXPECT_EQ(rows("SELECT id || ':' || status || ':' || printf('%.2f', score) || ':' || updated_at || ':' || "
                 "ifnull(decided_at, '-') AS v FROM radar_todos ORDER BY id"),
            "expires:expired:0.15:" + std::to_string(kNow) + ":" + std::to_string(kNow) +
                ";old-hint:suggested:0.60:" + std::to_string(kNow) + ":-;plain:suggested:0.70:1:-;same:suggested:0.60:1:-"
                ";unscored:suggested:0.50:" + std::to_string(kNow) + ":-");
  EXPECT_EQ(text("SELECT todo_id || '|' || reason || '|' || at FROM radar_todo_feedback WHERE action = 'expire'"),
            "expires|learned|" + std::to_string(kNow));

  auto second = apply_todo_rescore(conn, profile(), kNow + 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, RescoreCounts{});
}

// One person's dismissals say nothing of the other people at their domain, a public mail provider's or
// a company's: the untouched sender's suggestion keeps its score and stays.
TEST_F(Rescore, OneSendersDismissalsLeaveOtherSendersAtTheDomainAlone) {
  for (const char* domain : {"gmail.com", "example.org"}) {
    SCOPED_TRACE(domain);
    exec("DELETE FROM radar_todo_feedback");
    exec("DELETE FROM radar_todos");
    add_times(3, {.reason = "not_a_task", .sender = std::string("noisy@") + domain});
    suggestion("noisy", "'noisy@" + std::string(domain) + "'", "0.8", "0.8");
    suggestion("other", "'friend@" + std::string(domain) + "'", "0.8", "0.8");
    auto counts = apply_todo_rescore(conn, profile(), kNow);
    ASSERT_TRUE(counts) << counts.error().what();
    EXPECT_EQ(rows("SELECT id || ':' || status || ':' || printf('%.2f', score) AS v FROM radar_todos ORDER BY id"),
              "noisy:suggested:0.50;other:suggested:0.80");
  }
}

TEST_F(Rescore, AFailingRowRollsTheWholeRunBack) {
  add_times(3, {.reason = "not_a_task", .sender = "neg@x.com"});
  suggestion("a-expires", "'neg@x.com'", "0.45", "0.45");
  suggestion("b-broken", "NULL", "'not a number'", "NULL");  // a text confidence fails the row read
  EXPECT_FALSE(apply_todo_rescore(conn, profile(), kNow));
  EXPECT_TRUE(conn.autocommit());
  EXPECT_EQ(text("SELECT count(*) FROM radar_todos WHERE status = 'suggested'"), "2");
  EXPECT_EQ(text("SELECT count(*) FROM radar_todo_feedback WHERE action = 'expire'"), "0");
}

}  // namespace
}  // namespace tavrin::memory::radar::extraction
