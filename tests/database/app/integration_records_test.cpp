// Managed integration connections and protected action records on one encrypted app database per
// test: the save's guards, the credential switches, the action state machine and the closing of
// records an interrupted flow left open.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/app/app_records_fixture.hpp"
#include "database/app/integration_actions.hpp"
#include "database/app/integrations.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::database::app {
namespace {

class IntegrationRecordsTest : public testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }

  // The save as the integration service runs it; "saved", "not saved" or the error.
  std::string save(const IntegrationConnectionRecord& record, bool first_save) {
    auto key = db().secret_store()->credential_key();
    auto saved = db().connection().call_blocking(
        [&](Connection& c) { return save_integration_connection(c, *key, record, first_save, "cred-" + record.label); });
    if (!saved) return saved.error().what();
    return *saved ? "saved" : "not saved";
  }
  std::vector<std::string> listed() {
    auto records = run_current_thread(load_integration_connections(db()));
    EXPECT_TRUE(records) << records.error().what();
    std::vector<std::string> out;
    for (const auto& r : records.value_or(std::vector<IntegrationConnectionRecord>{})) {
      out.push_back(r.id + ":" + r.label + ":" + (r.credential_enabled ? "on" : "off"));
    }
    return out;
  }
};

IntegrationConnectionRecord connection(std::string id, std::string provider, std::string label,
                                       std::string created = "2026-01-01") {
  return {.id = std::move(id),
          .provider_id = std::move(provider),
          .label = std::move(label),
          .auth_method = AuthMethod::OAuth,
          .access_mode = AccessMode::Read,
          .created_at = created,
          .updated_at = std::move(created),
          .region = std::nullopt};
}

const std::string kHexA(32, 'a');
const std::string kHexB = std::string(31, 'b') + "F";

TEST_F(IntegrationRecordsTest, AFirstSaveIsRefusedWhileTheProviderHasACurrentConnection) {
  EXPECT_EQ(save(connection(kHexA, "gh", "one"), true), "saved");
  EXPECT_EQ(value("SELECT count(*) FROM secrets WHERE key='integrations.connection." + kHexA + "'"), "1");

  struct Case {
    const char* name;
    IntegrationConnectionRecord record;
    bool first;
    std::string expected;
  };
  const Case cases[] = {
      {"a second current connection of the same provider", connection(kHexB, "gh", "two"), true, "not saved"},
      {"another provider", connection(kHexB, "gl", "two"), true, "saved"},
      {"the same id under another provider", connection(kHexA, "gl", "moved"), false, "not saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save(c.record, c.first), c.expected);
  }
  EXPECT_EQ(value("SELECT provider_id || label FROM integration_connections WHERE id='" + kHexA + "'"), "ghone");
  EXPECT_EQ(value("SELECT count(*) FROM secrets"), "2");

  // Ids of another shape are no current connection, so they do not block a new one.
  exec("DELETE FROM integration_connections");
  for (std::string odd : {std::string(31, 'a'), std::string(31, 'a') + "g", std::string(31, 'a') + "é"}) {
    exec("INSERT INTO integration_connections (id, provider_id, label, auth_method, access_mode, created_at, "
         "updated_at) VALUES ('" + odd + "', 'gh', 'old', 'oauth', 'read', 'x', 'x')");
  }
  EXPECT_EQ(save(connection(kHexA, "gh", "new"), true), "saved");
}

TEST_F(IntegrationRecordsTest, ReSavingKeepsTheCreationAndReplacesTheRest) {
  ASSERT_EQ(save(connection(kHexA, "gh", "one", "2026-01-01"), true), "saved");
  ASSERT_TRUE(run_current_thread(set_connection_credential_enabled(db(), kHexA, false)));
  auto again = connection(kHexA, "gh", "renamed", "2027-05-05");
  again.auth_method = AuthMethod::ApiKey;
  again.access_mode = AccessMode::ReadWrite;
  again.region = "eu";
  ASSERT_EQ(save(again, false), "saved");

  auto records = run_current_thread(load_integration_connections(db()));
  ASSERT_TRUE(records && records->size() == 1);
  const IntegrationConnectionRecord expected{.id = kHexA,
                                             .provider_id = "gh",
                                             .label = "renamed",
                                             .auth_method = AuthMethod::ApiKey,
                                             .access_mode = AccessMode::ReadWrite,
                                             .created_at = "2026-01-01",
                                             .updated_at = "2027-05-05",
                                             .region = "eu",
                                             .credential_enabled = true};
  EXPECT_EQ(records->front(), expected);
}

TEST_F(IntegrationRecordsTest, ListingOrderSwitchesAndDeletion) {
  struct Row {
    const char* id;
    const char* provider;
    const char* created;
  };
  for (const Row& r : {Row{"c", "p1", "2"}, Row{"b", "p1", "1"}, Row{"a", "p2", "2"}, Row{"d", "p1", "2"}}) {
    exec(std::string("INSERT INTO integration_connections (id, provider_id, label, auth_method, access_mode, "
                     "created_at, updated_at) VALUES ('") + r.id + "','" + r.provider + "','" + r.id +
         "','oauth','read','" + r.created + "','" + r.created + "')");
  }
  exec("UPDATE integration_connections SET credential_enabled=0 WHERE id='d'");
  EXPECT_EQ(listed(), (std::vector<std::string>{"b:b:on", "a:a:on", "c:c:on", "d:d:off"}));

  ASSERT_TRUE(run_current_thread(disable_provider_credentials(db(), "p1")));
  EXPECT_EQ(listed(), (std::vector<std::string>{"b:b:off", "a:a:on", "c:c:off", "d:d:off"}));
  ASSERT_TRUE(run_current_thread(set_connection_credential_enabled(db(), "c", true)));
  ASSERT_TRUE(run_current_thread(set_connection_credential_enabled(db(), "missing", true)));
  EXPECT_EQ(listed(), (std::vector<std::string>{"b:b:off", "a:a:on", "c:c:on", "d:d:off"}));

  EXPECT_EQ(run_current_thread(delete_integration_connection(db(), "a")), true);
  EXPECT_EQ(run_current_thread(delete_integration_connection(db(), "a")), false);

  exec("PRAGMA ignore_check_constraints=ON");
  exec("INSERT INTO integration_connections (id, provider_id, label, auth_method, access_mode, created_at, "
       "updated_at) VALUES ('e','p','e','password','read','9','9')");
  auto broken = run_current_thread(load_integration_connections(db()));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().what().find("index: 3"), std::string::npos) << broken.error().what();
}

// --- protected actions ---

const std::string kDigest(64, 'e');

ProtectedActionIdentity action(std::string id) {
  return {.id = std::move(id),
          .run_id = "run",
          .connection_id = "conn",
          .connection_generation = 3,
          .provider_id = "gh",
          .operation = "issues.create",
          .action_digest = kDigest};
}

class ProtectedActionsTest : public IntegrationRecordsTest {
 protected:
  std::shared_ptr<test::ManualClock> clock_ =
      std::make_shared<test::ManualClock>(test::ManualClock::at_unix_seconds(1000));
  std::shared_ptr<const Clock> clock() const { return clock_; }
  void set_now(std::uint64_t secs) { clock_->set_system(test::ManualClock::at_unix_seconds(secs)); }
  std::string create(ProtectedActionIdentity identity) {
    Status created = run_current_thread(create_protected_action(db(), std::move(identity), clock()));
    return created ? "ok" : created.error().what();
  }
  std::string step(const std::string& id, ProtectedActionState from, ProtectedActionState to) {
    Status moved = run_current_thread(transition_protected_action(db(), id, from, to, clock()));
    return moved ? "ok" : moved.error().what();
  }
  std::string row(const std::string& id) {
    return value("SELECT state || '/' || decision || '/' || created_at || '/' || updated_at FROM integration_actions "
                 "WHERE id='" + id + "'");
  }
};

TEST_F(ProtectedActionsTest, CreationValidatesBeforeTouchingTheDatabase) {
  const std::string identifier_error = "Invalid protected action identifier";
  const std::string digest_error = "Protected action records require a digest, not account details or arguments";
  struct Case {
    const char* name;
    ProtectedActionIdentity identity;
    std::string expected;
  };
  auto with = [](auto change) {
    ProtectedActionIdentity identity = action("x");
    change(identity);
    return identity;
  };
  const Case cases[] = {
      {"256 bytes", action(std::string(256, 'i')), "ok"},
      {"257 bytes", action(std::string(257, 'i')), identifier_error},
      {"empty", action(""), identifier_error},
      {"a tab", with([](auto& a) { a.run_id = "a\tb"; }), identifier_error},
      {"a line feed", with([](auto& a) { a.connection_id = "a\nb"; }), identifier_error},
      {"U+007F", with([](auto& a) { a.provider_id = "a\x7f"; }), identifier_error},
      {"U+0085", with([](auto& a) { a.operation = "a\xc2\x85"; }), identifier_error},
      {"U+00A0 is fine", action("a\xc2\xa0"), "ok"},
      {"an upper-case digest", with([](auto& a) { a.action_digest = std::string(63, 'e') + "E"; }), digest_error},
      {"63 characters", with([](auto& a) { a.action_digest = std::string(63, 'e'); }), digest_error},
      {"65 characters", with([](auto& a) { a.action_digest = std::string(65, 'e'); }), digest_error},
      {"arguments instead of a digest", with([](auto& a) { a.action_digest = R"({"to":"me@example.com"})"; }),
       digest_error},
      {"a generation beyond 2^63-1", with([](auto& a) { a.connection_generation = 1ull << 63; }),
       "Invalid protected action generation"},
      {"the largest generation", with([](auto& a) { a.id = "max"; a.connection_generation = (1ull << 63) - 1; }), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(create(c.identity), c.expected);
  }
  EXPECT_EQ(value("SELECT count(*) FROM integration_actions"), "3");
  EXPECT_NE(create(action("max")), "ok");  // a duplicate id is the database's error

  auto loaded = run_current_thread(load_protected_action(db(), "max"));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->connection_generation, (1ull << 63) - 1);
  EXPECT_EQ((*loaded)->state, ProtectedActionState::Pending);
  auto missing = run_current_thread(load_protected_action(db(), "nope"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(ProtectedActionsTest, TransitionsFollowTheTableAndCompareTheState) {
  using S = ProtectedActionState;
  ASSERT_EQ(create(action("a")), "ok");
  EXPECT_EQ(step("a", S::Pending, S::Submitting), "Invalid protected action transition");
  EXPECT_EQ(step("a", S::Approved, S::Succeeded), "Invalid protected action transition");
  EXPECT_EQ(row("a"), "pending/pending/1000/1000");

  set_now(1005);
  EXPECT_EQ(step("a", S::Pending, S::Approved), "ok");
  EXPECT_EQ(row("a"), "approved/approved/1000/1005");
  set_now(900);  // a clock that went back does not move updated_at back
  EXPECT_EQ(step("a", S::Approved, S::Submitting), "ok");
  EXPECT_EQ(row("a"), "submitting/approved/1000/1005");
  EXPECT_EQ(step("a", S::Approved, S::Cancelled), "Protected action is no longer in the expected state");
  EXPECT_EQ(step("missing", S::Pending, S::Denied), "Protected action is no longer in the expected state");
  set_now(1010);
  EXPECT_EQ(step("a", S::Submitting, S::Succeeded), "ok");
  EXPECT_EQ(row("a"), "succeeded/approved/1000/1010");

  ASSERT_EQ(create(action("b")), "ok");
  EXPECT_EQ(step("b", S::Pending, S::Approved), "ok");
  EXPECT_EQ(step("b", S::Approved, S::Cancelled), "ok");
  EXPECT_EQ(row("b"), "cancelled/approved/1010/1010");
}

TEST_F(ProtectedActionsTest, OpenRecordsAreClosedAndClosedOnesLeftAlone) {
  using S = ProtectedActionState;
  struct Seed {
    const char* id;
    std::vector<std::pair<S, S>> path;
    const char* after;
  };
  const Seed seeds[] = {
      {"pending", {}, "cancelled/cancelled"},
      {"approved", {{S::Pending, S::Approved}}, "cancelled/approved"},
      {"submitting", {{S::Pending, S::Approved}, {S::Approved, S::Submitting}}, "unknown/approved"},
      {"succeeded", {{S::Pending, S::Approved}, {S::Approved, S::Submitting}, {S::Submitting, S::Succeeded}}, "succeeded/approved"},
      {"failed", {{S::Pending, S::Approved}, {S::Approved, S::Submitting}, {S::Submitting, S::Failed}}, "failed/approved"},
      {"denied", {{S::Pending, S::Denied}}, "denied/denied"},
      {"expired", {{S::Pending, S::Expired}}, "expired/expired"},
      {"cancelled", {{S::Pending, S::Cancelled}}, "cancelled/cancelled"},
      {"unknown", {{S::Pending, S::Approved}, {S::Approved, S::Submitting}, {S::Submitting, S::Unknown}}, "unknown/approved"},
  };
  for (const Seed& seed : seeds) {
    ASSERT_EQ(create(action(seed.id)), "ok");
    for (auto [from, to] : seed.path) ASSERT_EQ(step(seed.id, from, to), "ok") << seed.id;
  }
  ASSERT_TRUE(run_current_thread(cancel_open_integration_actions(db(), std::nullopt, 2000)));
  for (const Seed& seed : seeds) {
    EXPECT_EQ(value(std::string("SELECT state || '/' || decision FROM integration_actions WHERE id='") + seed.id + "'"),
              seed.after)
        << seed.id;
  }
  EXPECT_EQ(value("SELECT group_concat(id) FROM (SELECT id FROM integration_actions WHERE updated_at=2000 ORDER BY rowid)"),
            "pending,approved,submitting");
}

TEST_F(ProtectedActionsTest, AnInterruptedFlowClosesItsOwnRecordAndReportsTheOutcome) {
  using S = ProtectedActionState;
  ASSERT_EQ(create(action("mine")), "ok");
  ASSERT_EQ(create(action("other")), "ok");
  ASSERT_EQ(step("mine", S::Pending, S::Approved), "ok");
  ASSERT_EQ(step("mine", S::Approved, S::Submitting), "ok");

  std::vector<std::string> reported;
  auto report = [&](ProtectedActionDecision d, ProtectedActionState s) {
    reported.push_back(std::string(to_text(d)) + "/" + std::string(to_text(s)));
  };
  run_current_thread(finalize_interrupted_protected_action(db(), "mine", report, clock()));
  EXPECT_EQ(row("mine"), "unknown/approved/1000/1000");
  EXPECT_EQ(row("other"), "pending/pending/1000/1000");
  // Finalising a settled record changes nothing and only reports it again; an unknown id reports nothing.
  run_current_thread(finalize_interrupted_protected_action(db(), "mine", report, clock()));
  run_current_thread(finalize_interrupted_protected_action(db(), "nope", report, clock()));
  EXPECT_EQ(reported, (std::vector<std::string>{"approved/unknown", "approved/unknown"}));

  exec("PRAGMA ignore_check_constraints=ON");
  exec("UPDATE integration_actions SET state='paused' WHERE id='other'");
  auto unreadable = run_current_thread(load_protected_action(db(), "other"));
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().what().find("index: 8"), std::string::npos) << unreadable.error().what();
}

}  // namespace
}  // namespace tavrin::database::app
