// The analytics outbox and the published consent context, on one encrypted app database per test; the
// last test kills a writing helper process with SIGKILL and checks that the desktop side takes every
// committed event exactly once.
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/app/analytics_outbox.hpp"
#include "database/app/app_records_fixture.hpp"
#include "platform/process.hpp"

namespace tavrin::database::app {
namespace {

using nlohmann::json;

CaptureContext ctx_at(std::uint64_t epoch, bool enabled = true, std::string device = "device-1") {
  return CaptureContext{.device_id = std::move(device), .analytics_enabled = enabled, .consent_epoch = epoch};
}

QueuedAnalyticsEvent queued_event(std::string name, CaptureContext ctx, json properties = json::object(),
                           std::int64_t created_at = 1700000000000) {
  return QueuedAnalyticsEvent{std::move(name), std::move(ctx), std::move(properties), created_at};
}

class AnalyticsOutboxTest : public testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }

  Status publish(CaptureContext ctx) { return run_current_thread(replace_analytics_context(db(), std::move(ctx))); }
  Status queue(QueuedAnalyticsEvent e, std::string locale = "en") {
    return run_current_thread(queue_analytics_event(db(), std::move(e), std::move(locale)));
  }
  std::vector<QueuedAnalyticsEvent> take() {
    auto taken = run_current_thread(take_queued_analytics_events(db()));
    EXPECT_TRUE(taken) << taken.error().what();
    return taken ? std::move(*taken) : std::vector<QueuedAnalyticsEvent>{};
  }
  std::string queued() { return value("SELECT count(*) FROM analytics_outbox"); }
  void insert_row(const std::string& properties, const std::string& context_sql) {
    exec("INSERT INTO analytics_outbox (event, properties, created_at, context) VALUES ('raw', '" + properties +
         "', 5, " + context_sql + ")");
  }
};

TEST(CaptureContextTest, WellFormedAndCurrentRules) {
  struct Case {
    std::string name;
    CaptureContext ctx;
    bool well_formed;
  };
  auto with_account = [](bool full) {
    CaptureContext c = ctx_at(1);
    c.account_id = "acct";
    c.full_consent = full;
    return c;
  };
  CaptureContext long_account = with_account(true);
  long_account.account_id = std::string(129, 'a');
  for (const Case& c : std::vector<Case>{
           {"128-byte device id", ctx_at(1, true, std::string(128, 'd')), true},
           {"129-byte device id", ctx_at(1, true, std::string(129, 'd')), false},
           {"empty device id", ctx_at(1, true, ""), false},
           {"white space only", ctx_at(1, true, " \t\r\n"), false},
           {"Unicode white space only", ctx_at(1, true, "\u3000\u00A0"), false},
           {"account with full consent", with_account(true), true},
           {"account without full consent", with_account(false), false},
           {"129-byte account id", long_account, false},
           {"analytics off still well formed", ctx_at(3, false), true},
       }) {
    EXPECT_EQ(capture_context_is_well_formed(c.ctx), c.well_formed) << c.name;
  }
  // 64 two-byte characters: 128 bytes, allowed.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\u00E9";
  EXPECT_TRUE(capture_context_is_well_formed(ctx_at(1, true, wide)));
  EXPECT_FALSE(capture_context_is_well_formed(ctx_at(1, true, wide + "e")));

  // Identities and environment are not compared; consent and the epoch are.
  CaptureContext other = with_account(true);
  other.device_id = "device-2";
  other.environment = "development";
  EXPECT_TRUE(capture_context_is_current(ctx_at(1), other));
  EXPECT_FALSE(capture_context_is_current(ctx_at(1), ctx_at(2)));
  EXPECT_FALSE(capture_context_is_current(ctx_at(1, false), ctx_at(1)));
  EXPECT_FALSE(capture_context_is_current(ctx_at(1), ctx_at(1, false)));
  EXPECT_FALSE(capture_context_is_current(ctx_at(1), with_account(false)));
}

TEST(CaptureContextTest, JsonFormRoundTripsAndRefusesWhatItDoesNotWrite) {
  CaptureContext full = ctx_at(18446744073709551615ull);
  full.account_id = "acct";
  full.full_consent = true;
  full.environment = "production";
  EXPECT_EQ(capture_context_json(ctx_at(3)),
            R"({"device_id":"device-1","account_id":null,"full_consent":false,"analytics_enabled":true,"consent_epoch":3,"environment":null})");
  EXPECT_EQ(parse_capture_context(capture_context_json(full)), full);
  CaptureContext defaults = ctx_at(0, true, "d");
  CaptureContext array_consent = defaults;
  array_consent.full_consent = true;
  struct Read {
    std::string text;
    CaptureContext expected;
  };
  for (const Read& r : std::vector<Read>{
           {R"({"device_id":"d","full_consent":false})", defaults},
           {R"({"device_id":"d","full_consent":false,"environment":"staging","extra":[1]})", defaults},
           {R"({"device_id":"d","full_consent":false,"account_id":null,"environment":null,"consent_epoch":0})", defaults},
           {R"(["d",null,true])", array_consent},
           {R"(["device-1",null,false,true,3,null])", ctx_at(3)},
       }) {
    EXPECT_EQ(parse_capture_context(r.text), r.expected) << r.text;
  }

  // Written by other processes and older builds: anything off the form reads as no context.
  const std::string base = R"("device_id":"d","full_consent":false)";
  for (const std::string& text : std::vector<std::string>{
           "", "not json", "[]", "null", "\"d\"", "{}",
           R"({"device_id":"d"})",
           R"({"full_consent":false})",
           R"(["d",null])",
           R"(["d",null,true,true,1,null,7])",
           R"(["d",5,true])",
           "{" + base + R"(,"consent_epoch":-1})",
           "{" + base + R"(,"consent_epoch":1.0})",
           "{" + base + R"(,"consent_epoch":"1"})",
           "{" + base + R"(,"consent_epoch":18446744073709551616})",
           "{" + base + R"(,"analytics_enabled":1})",
           "{" + base + R"(,"environment":5})",
           "{" + base + R"(,"account_id":7})",
           "{" + base + R"(,"consent_epoch":1,"consent_epoch":2})",  // repeated key
           R"({"device_id":1,"full_consent":false})",
           R"({"device_id":"d","full_consent":"no"})",
           "{" + base,                                          // cut short
           "{" + base + R"(,"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
       }) {
    EXPECT_EQ(parse_capture_context(text), std::nullopt) << text.substr(0, 120);
  }

  // Where a reader reports why (a run's stored analytics), the error names what is off.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"full_consent":false})", "missing field `device_id`"},
           {R"({"device_id":"d"})", "missing field `full_consent`"},
           {R"(["d",null])", "invalid length 2, expected at least 3 elements"},
           {R"(["d",null,true,true,1,null,7])", "invalid length 7, expected at most 6 elements"},
           {"{" + base + R"(,"environment":5})", "invalid type: integer `5`, expected a string"},
       }) {
    auto read = read_capture_context_json(nlohmann::json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().what(), error) << text;
  }
}

TEST_F(AnalyticsOutboxTest, PublishingKeepsOrPurgesTheQueueByConsent) {
  EXPECT_EQ(run_current_thread(load_analytics_context(db())).value(), std::nullopt);
  insert_row("{}", "NULL");
  ASSERT_TRUE(publish(ctx_at(5)));
  EXPECT_EQ(queued(), "0") << "the first publish empties the queue";
  EXPECT_EQ(run_current_thread(load_analytics_context(db())).value(), ctx_at(5));

  struct Case {
    std::string name;
    CaptureContext next;
    std::string left;
  };
  // Each case starts from analytics on at epoch 5 with one event queued.
  for (const Case& c : std::vector<Case>{
           {"same epoch, analytics on, other device", ctx_at(5, true, "device-2"), "1"},
           {"same epoch, analytics off", ctx_at(5, false), "0"},
           {"higher epoch", ctx_at(6), "0"},
       }) {
    ASSERT_TRUE(publish(ctx_at(5)));
    ASSERT_TRUE(queue(queued_event("e", ctx_at(5))));
    ASSERT_EQ(queued(), "1") << c.name;
    ASSERT_TRUE(publish(c.next)) << c.name;
    EXPECT_EQ(queued(), c.left) << c.name;
    exec("DELETE FROM analytics_outbox");
  }

  ASSERT_TRUE(publish(ctx_at(9)));
  ASSERT_TRUE(queue(queued_event("e", ctx_at(9))));
  auto stale = publish(ctx_at(8));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().what(), "analytics consent context is stale");
  EXPECT_EQ(queued(), "1");
  EXPECT_EQ(run_current_thread(load_analytics_context(db())).value(), ctx_at(9));

  CaptureContext without_consent = ctx_at(10);
  without_consent.account_id = "acct";
  for (const CaptureContext& bad : {without_consent, ctx_at(10, true, "  ")}) {
    auto invalid = publish(bad);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().what(), "invalid analytics context");
  }
  EXPECT_EQ(queued(), "1");
  EXPECT_EQ(value("SELECT context FROM analytics_context"), capture_context_json(ctx_at(9)));

  // A published row that no longer reads as a context counts as none: nothing is queued, and the next
  // publish empties the queue whatever its epoch.
  exec("UPDATE analytics_context SET context='{broken'");
  EXPECT_EQ(run_current_thread(load_analytics_context(db())).value(), std::nullopt);
  ASSERT_TRUE(queue(queued_event("e", ctx_at(9))));
  EXPECT_EQ(queued(), "1");
  ASSERT_TRUE(publish(ctx_at(1)));
  EXPECT_EQ(queued(), "0");
}

TEST_F(AnalyticsOutboxTest, QueueingStampsCurrentEventsAndDropsOthersSilently) {
  ASSERT_TRUE(queue(queued_event("before_publish", ctx_at(1))));
  EXPECT_EQ(queued(), "0");
  ASSERT_TRUE(publish(ctx_at(1)));

  CaptureContext other_identity = ctx_at(1, true, "device-9");
  other_identity.account_id = "acct";
  other_identity.full_consent = true;
  other_identity.environment = "development";
  CaptureContext no_consent = other_identity;
  no_consent.full_consent = false;
  ASSERT_TRUE(queue(queued_event("other_epoch", ctx_at(2))));
  ASSERT_TRUE(queue(queued_event("analytics_off", ctx_at(1, false))));
  ASSERT_TRUE(queue(queued_event("malformed", no_consent)));
  ASSERT_TRUE(queue(queued_event("stamped", other_identity, json{{"tool", "x"}}, 42), "ja"));
  ASSERT_TRUE(queue(queued_event("producer_values", ctx_at(1), json{{"ui_session_id", "s"}, {"effective_locale", "fr"}}),
                    "ja"));
  EXPECT_EQ(queued(), "2");
  EXPECT_EQ(value("SELECT properties FROM analytics_outbox ORDER BY id LIMIT 1"),
            json({{"tool", "x"}, {"ui_session_id", ui_session_id()}, {"effective_locale", "ja"}}).dump());
  EXPECT_EQ(value("SELECT context FROM analytics_outbox ORDER BY id LIMIT 1"), capture_context_json(other_identity));

  auto taken = take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], queued_event("stamped", other_identity,
                            json{{"tool", "x"}, {"ui_session_id", ui_session_id()}, {"effective_locale", "ja"}}, 42));
  EXPECT_EQ(taken[1].properties, (json{{"ui_session_id", "s"}, {"effective_locale", "fr"}}));
  EXPECT_TRUE(take().empty());

  // Inside a producer's transaction the event lives or dies with the producer's change.
  auto rolled_back = db().connection().call_blocking([](Connection& c) -> Status {
    return with_immediate_transaction(c, [](Connection& t) -> Status {
      TAVRIN_RETURN_IF_ERROR(enqueue_analytics_event(t, queued_event("scheduled_task_changed", ctx_at(1)), "en"));
      return fail("the task write failed");
    });
  });
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(queued(), "0");
}

TEST_F(AnalyticsOutboxTest, TakeDeletesEveryRowItReadsAndReturnsOnlyDeliverableOnes) {
  EXPECT_TRUE(take().empty()) << "an empty queue commits and answers nothing";
  ASSERT_TRUE(publish(ctx_at(4)));
  const std::string current = "'" + capture_context_json(ctx_at(4)) + "'";
  insert_row(R"({"n":1})", current);
  insert_row(R"({"n":2})", "NULL");  // queued before contexts were recorded
  insert_row(R"([1,2])", current);
  insert_row(R"(7)", current);
  insert_row(R"({"n":3,"n":4})", current);
  insert_row(R"({"n":5})", "'not a context'");
  insert_row(R"({"n":6})", "'" + capture_context_json(ctx_at(3)) + "'");
  insert_row(R"({"n":7})", current);
  auto taken = take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].properties, (json{{"n", 1}}));
  EXPECT_EQ(taken[0].created_at, 5);
  EXPECT_EQ(taken[1].properties, (json{{"n", 7}}));
  EXPECT_EQ(queued(), "0");

  // Without a published context every row goes and nothing comes back.
  exec("DELETE FROM analytics_context");
  insert_row(R"({"n":8})", current);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(queued(), "0");

  // A row that does not fit the column types fails the whole take and leaves the queue as it was.
  ASSERT_TRUE(publish(ctx_at(4)));
  insert_row(R"({"n":9})", current);
  exec("INSERT INTO analytics_outbox (event, properties, created_at, context) VALUES ('raw', '{}', 'soon', NULL)");
  auto failed = run_current_thread(take_queued_analytics_events(db()));
  EXPECT_FALSE(failed);
  EXPECT_EQ(queued(), "2");
}

// The helper side of the kill test below: queues numbered events and reports each commit on standard
// output, until it is killed. Runs only when the test below starts it.
TEST(AnalyticsOutboxWriterChild, QueuesNumberedEventsUntilKilled) {
  const char* path = std::getenv("TAVRIN_OUTBOX_WRITER_DB");
  if (path == nullptr) return;  // started by the kill test only: alone it has nothing to do
  auto db = run_current_thread(open_app_database_connection(path));
  ASSERT_TRUE(db) << db.error().what();
  auto published = run_current_thread(load_analytics_context(*db));
  ASSERT_TRUE(published && *published);
  for (int n = 0; n < 1'000'000; ++n) {
    ASSERT_TRUE(run_current_thread(queue_analytics_event(*db, queued_event("tool_called", **published, json{{"n", n}}), "en")));
    std::printf("committed %d\n", n);
    std::fflush(stdout);
  }
}

TEST_F(AnalyticsOutboxTest, SurvivesRestartAndSigkillWithoutLossOrDuplicates) {
  ASSERT_TRUE(publish(ctx_at(2)));
  // Restart: queued events outlive the connection that wrote them.
  ASSERT_TRUE(queue(queued_event("before_restart", ctx_at(2), json{{"n", -1}})));
  ASSERT_TRUE(db().connection().close());
  open();

  platform::ProcessOptions options{.program = std::filesystem::read_symlink("/proc/self/exe"),
                                   .args = {"--gtest_filter=AnalyticsOutboxWriterChild.*"}};
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["TAVRIN_OUTBOX_WRITER_DB"] = file().string();
  options.env = std::move(env);
  options.stdout_mode = platform::Stdio::pipe;
  auto child = platform::spawn_process(options);
  ASSERT_TRUE(child) << child.error().what();

  // Take while the helper writes, then kill it mid-way and take what is left after a restart.
  std::vector<std::int64_t> seen;
  auto take_into_seen = [&] {
    for (const auto& e : take()) seen.push_back(e.properties.at("n").get<std::int64_t>());
  };
  int last_committed = -1;
  std::string pending;
  // Reads acknowledgements until `stop` holds or the helper's output ends; false at the end.
  auto read_acks = [&](auto stop) {
    char buffer[256];
    while (!stop()) {
      ssize_t got = ::read(child->stdout_pipe().get(), buffer, sizeof buffer);
      if (got <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(got));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.starts_with("committed ")) last_committed = std::stoi(line.substr(10));
      }
      if (last_committed % 20 == 0) take_into_seen();
    }
    return true;
  };
  ASSERT_TRUE(read_acks([&] { return last_committed >= 60; })) << "the helper ended before it was killed";
  ASSERT_TRUE(child->kill(SIGKILL));
  EXPECT_EQ(child->wait(), platform::kSignalledBit | SIGKILL);
  // The acknowledgements written before the kill.
  read_acks([] { return false; });
  ASSERT_TRUE(db().connection().close());
  open();
  take_into_seen();
  EXPECT_TRUE(take().empty());

  // Every event the helper committed arrives, once, in order; at most one more (committed just before
  // the kill, unreported) may follow.
  ASSERT_GE(seen.size(), static_cast<std::size_t>(last_committed) + 2);
  EXPECT_LE(seen.size(), static_cast<std::size_t>(last_committed) + 3);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<std::int64_t>(i) - 1) << i;
}

}  // namespace
}  // namespace tavrin::database::app
