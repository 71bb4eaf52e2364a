// The protected-action flow on one encrypted app database, a stand-in Rerod connection and a chat that
// answers the approval request as it arrives: what runs, what is sent to the provider, which row and
// event remain, and what the agent is told.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "database/app/app_records_fixture.hpp"
#include "database/app/integration_actions.hpp"
#include "database/engine/engine.hpp"
#include "integrations/protected_flow.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::integrations {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

class StandInConnection final : public ProtectedConnection {
 public:
  std::string provider_id() const override { return provider; }
  std::string label() const override { return "Rerod"; }
  std::optional<std::uint64_t> generation() const override { return current.load(); }
  Task<void> generation_changed(std::uint64_t) const override {
    AsyncEvent never;
    (void)co_await never.wait();
  }
  void clear_tool_cache() override { ++cache_clears; }

  std::string provider = "rerod";
  std::atomic<std::uint64_t> current{7};
  int cache_clears = 0;
};

const ordered_json kTools = ordered_json::parse(R"([
  {"name":"create_item","description":"Make an item","inputSchema":{"type":"object"}},
  {"name":"list_items","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}}])");

class StandInConnections final : public ProtectedConnections {
 public:
  Result<std::shared_ptr<ProtectedConnection>> lookup(std::string_view id) override {
    if (id != "c1") return fail("Unknown integration connection");
    return std::shared_ptr<ProtectedConnection>(connection);
  }
  Task<Result<ordered_json>> list_tools(std::string) override {
    ++listings;
    // The listing after the approval sees the changed description when asked.
    if (change_after_first_listing && listings > 1) {
      ordered_json changed = kTools;
      changed[0]["description"] = "Make two items";
      co_return changed;
    }
    co_return kTools;
  }
  Task<Result<ordered_json>> call_tool(std::string connection_id, std::string tool, ordered_json arguments,
                                       SendGate gate) override {
    if (gate) {
      auto listing = list_tools(connection_id);
      Result<ordered_json> tools = co_await std::move(listing);
      auto checking = gate(*tools, connection->current.load());
      Status allowed = co_await std::move(checking);
      if (!allowed) co_return fail(allowed.error().what());
    }
    sent.push_back(tool + " " + arguments.dump());
    if (provider_failure) co_return fail(*provider_failure);
    co_return ordered_json::parse(R"({"content":[{"type":"text","text":"done"}]})");
  }

  std::shared_ptr<StandInConnection> connection = std::make_shared<StandInConnection>();
  int listings = 0;
  bool change_after_first_listing = false;
  std::optional<std::string> provider_failure;
  std::vector<std::string> sent;
};

class ProtectedFlow : public database::testing::AppRecordsTest {
 protected:
  void SetUp() override {
    // The encrypting engine goes in before this executable's first database.
    // OpenSSL set up on the main thread, not on the database's, which outlives the exit handlers.
    (void)random_bytes(1);
    auto engine_ready = database::engine::initialize_engine();
    ASSERT_TRUE(engine_ready) << engine_ready.error().what();
    open();
  }

  ProtectedFlowServices services() {
    return ProtectedFlowServices{
        .connections = connections_,
        .approvals = approvals_,
        .records = {.database = db(),
                    .clock = shared_real_clock(),
                    .events = [this](std::string name, json properties) {
                      events_.push_back(name + " " + properties.dump());
                    }},
        .translate = {},
        .clock = shared_real_clock(),
        .approval_limit = approval_limit_,
    };
  }

  // Runs one `rerod_call`; the chat answers `answer` (if any) to the approval request when it appears.
  std::string run(std::string tool, std::optional<ApprovalDecision> answer, bool attended = true) {
    ProtectedRunContext context{
        .run_id = "turn-1",
        .run_key = "run-1",
        .call_id = "call-1",
        .cancel = CancelToken(),
        .send_chunk =
            [this, answer](ordered_json chunk) -> Status {
              chunks_.push_back(chunk);
              if (answer && !chunk["data"].contains("resolved")) {
                answered_ = respond_to_pending_approval(services(), chunk["id"].get<std::string>(), *answer);
              }
              return {};
            },
        .attended = attended,
    };
    auto outcome = run_current_thread(run_protected_action(services(), std::move(context), "c1", std::move(tool),
                                                           ordered_json::parse(R"({"b":1,"a":{"d":1,"c":2}})")));
    return outcome ? outcome->dump() : outcome.error().what();
  }

  // "decision/state" of the one row, or "no row".
  std::string row() {
    return value("SELECT CASE WHEN count(*)=0 THEN 'no row' ELSE group_concat(decision || '/' || state) END "
                 "FROM integration_actions");
  }

  std::shared_ptr<StandInConnections> connections_ = std::make_shared<StandInConnections>();
  std::shared_ptr<PendingApprovals> approvals_ = std::make_shared<PendingApprovals>();
  std::chrono::milliseconds approval_limit_{120'000};
  std::vector<ordered_json> chunks_;
  std::vector<std::string> events_;
  Status answered_;
};

TEST_F(ProtectedFlow, AnAcceptedWriteIsShownRecordedSentOnceAndCannotBeAnsweredAgain) {
  EXPECT_EQ(run("create_item", ApprovalDecision::accept), R"({"content":[{"type":"text","text":"done"}]})");
  EXPECT_TRUE(answered_) << answered_.error().what();
  EXPECT_EQ(connections_->sent, (std::vector<std::string>{R"(create_item {"b":1,"a":{"d":1,"c":2}})"}));
  EXPECT_EQ(connections_->connection->cache_clears, 1) << "the preview shows the tool as listed now";

  ASSERT_EQ(chunks_.size(), 2u) << "the request, then the same request resolved";
  const ordered_json& shown = chunks_[0];
  EXPECT_EQ(shown["type"], "data-approval-request");
  const std::string id = shown["id"].get<std::string>();
  ASSERT_EQ(id.size(), 8u + 32u);
  EXPECT_TRUE(id.starts_with("managed:"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  EXPECT_EQ(shown["data"].dump(),
            R"({"operation":"create_item","preview":{"connectionLabel":"Rerod","toolName":"create_item","toolDescription":"Make an item","argumentsText":"{\n  \"a\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"b\": 1\n}","inputSchema":{"type":"object"}},"protocol":"managed","requestId":")" +
                id + R"("})");
  EXPECT_EQ(chunks_[1]["id"], id);
  EXPECT_EQ(chunks_[1]["data"]["decision"], "accept");
  EXPECT_EQ(chunks_[1]["data"]["resolved"], true);

  EXPECT_EQ(row(), "approved/succeeded");
  const std::string digest = value("SELECT action_digest FROM integration_actions");
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(value("SELECT run_id || ' ' || operation || ' ' || provider_id || ' ' || connection_generation "
                  "FROM integration_actions"),
            "turn-1 create_item rerod 7");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].starts_with(R"(integration_action_result {"decision":"approved","duration_ms":)"));
  EXPECT_TRUE(events_[0].ends_with(R"("integration_type":"rerod","outcome":"succeeded"})")) << events_[0];

  Status again = respond_to_pending_approval(services(), id, ApprovalDecision::accept);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), "This Rerod approval has already been used. Do not repeat the operation.");
}

TEST_F(ProtectedFlow, EveryOtherEndTellsTheAgentWhetherAnythingWasSent) {
  struct Case {
    const char* what;
    std::string tool;
    std::optional<ApprovalDecision> answer;
    bool attended = true;
    bool tools_change = false;
    std::optional<std::string> provider_failure = std::nullopt;
    std::chrono::milliseconds limit{120'000};
    std::string reply;
    std::string row;
    std::size_t sent;
    std::string failure_type;  // of the one event; empty: no event
  };
  const Case cases[] = {
      {.what = "declined", .tool = "create_item", .answer = ApprovalDecision::cancel,
       .reply = "The Rerod operation was declined. Do not retry this action.", .row = "denied/denied", .sent = 0,
       .failure_type = "declined"},
      {.what = "read-only", .tool = "list_items", .answer = std::nullopt,
       .reply = R"({"content":[{"type":"text","text":"done"}]})", .row = "no row", .sent = 1, .failure_type = ""},
      {.what = "read-only unattended", .tool = "list_items", .answer = std::nullopt, .attended = false,
       .reply = R"({"content":[{"type":"text","text":"done"}]})", .row = "no row", .sent = 1, .failure_type = ""},
      {.what = "unattended write", .tool = "create_item", .answer = std::nullopt, .attended = false,
       .reply = "This Rerod tool requires manual approval and cannot run unattended. Do not retry this action.",
       .row = "denied/denied", .sent = 0, .failure_type = "unattended"},
      {.what = "no answer in time", .tool = "create_item", .answer = std::nullopt, .limit = 1ms,
       .reply = "The Rerod approval expired. No operation was submitted.", .row = "expired/expired", .sent = 0,
       .failure_type = "expired"},
      {.what = "tool changed after the approval", .tool = "create_item", .answer = ApprovalDecision::accept,
       .tools_change = true, .reply = "The run, connection or Rerod operation changed. A new approval is required.",
       .row = "approved/cancelled", .sent = 0, .failure_type = "changed"},
      {.what = "provider timed out after sending", .tool = "create_item", .answer = ApprovalDecision::accept,
       .provider_failure = "Integration request timed out. A submitted action may have completed; check before retrying.",
       .reply = "Integration request timed out. A submitted action may have completed; check before retrying.",
       .row = "approved/unknown", .sent = 1, .failure_type = "uncertain"},
      {.what = "unlisted tool", .tool = "delete_item", .answer = ApprovalDecision::accept,
       .reply = "Tool is unavailable on this connection", .row = "no row", .sent = 0, .failure_type = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM integration_actions");
    connections_ = std::make_shared<StandInConnections>();
    connections_->change_after_first_listing = c.tools_change;
    connections_->provider_failure = c.provider_failure;
    approval_limit_ = c.limit;
    events_.clear();
    chunks_.clear();
    EXPECT_EQ(run(c.tool, c.answer, c.attended), c.reply);
    EXPECT_EQ(row(), c.row);
    EXPECT_EQ(connections_->sent.size(), c.sent);
    if (c.failure_type.empty()) {
      EXPECT_TRUE(events_.empty());
      EXPECT_TRUE(chunks_.empty()) << "nothing offered";
    } else {
      ASSERT_EQ(events_.size(), 1u);
      EXPECT_NE(events_[0].find(R"("failure_type":")" + c.failure_type + "\""), std::string::npos) << events_[0];
    }
  }
}

TEST_F(ProtectedFlow, AnAnswerAfterTheConnectionChangedIsRefusedAndTheWaitEndsCancelled) {
  ProtectedRunContext context{.run_id = "turn-1", .run_key = "run-1", .call_id = "call-1", .cancel = CancelToken(),
                              .send_chunk = {}, .attended = true};
  context.send_chunk = [this](ordered_json chunk) -> Status {
    chunks_.push_back(chunk);
    if (!chunk["data"].contains("resolved")) {
      connections_->connection->current = 8;  // reconnected meanwhile
      answered_ = respond_to_pending_approval(services(), chunk["id"].get<std::string>(), ApprovalDecision::accept);
    }
    return {};
  };
  auto outcome = run_current_thread(
      run_protected_action(services(), std::move(context), "c1", "create_item", ordered_json::object()));
  ASSERT_FALSE(answered_);
  EXPECT_EQ(answered_.error().what(), "The run, connection or Rerod operation changed. A new approval is required.");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().what(), "The run, connection or Rerod operation changed. A new approval is required.");
  EXPECT_EQ(row(), "cancelled/cancelled");
  EXPECT_TRUE(connections_->sent.empty());
}

// The request was offered (or could not be) but nobody can answer it any more: nothing is sent, the row is
// closed, and the request no longer takes an answer.
TEST_F(ProtectedFlow, ARequestThatCannotBeShownOrIsCancelledWhileWaitingIsNeverSent) {
  struct Case {
    const char* what;
    bool channel_closed;  // else: the run is cancelled once the request is shown
    std::string reply;
    std::string failure_type;
  };
  const Case cases[] = {
      {"chunk channel closed", true, "The manual Rerod approval is unavailable. No operation was submitted.",
       "unavailable"},
      {"run cancelled while waiting", false, "The Rerod approval was cancelled. No operation was submitted.",
       "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM integration_actions");
    events_.clear();
    chunks_.clear();
    CancelToken cancel;
    ProtectedRunContext context{.run_id = "turn-1", .run_key = "run-1", .call_id = "call-1", .cancel = cancel,
                                .send_chunk = {}, .attended = true};
    context.send_chunk = [this, &c, cancel](ordered_json chunk) -> Status {
      chunks_.push_back(chunk);
      if (c.channel_closed) return fail("The originating run is no longer available.");
      if (!chunk["data"].contains("resolved")) cancel.cancel();
      return {};
    };
    auto outcome = run_current_thread(
        run_protected_action(services(), std::move(context), "c1", "create_item", ordered_json::object()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().what(), c.reply);
    EXPECT_EQ(row(), "cancelled/cancelled");
    EXPECT_TRUE(connections_->sent.empty());
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_NE(events_[0].find(R"("failure_type":")" + c.failure_type + "\""), std::string::npos) << events_[0];
    ASSERT_EQ(chunks_.size(), 2u) << "the request, then the same request resolved";
    EXPECT_EQ(chunks_[1]["data"]["resolved"], true);
    EXPECT_FALSE(chunks_[1]["data"].contains("decision"));
    Status late = respond_to_pending_approval(services(), chunks_[0]["id"].get<std::string>(), ApprovalDecision::accept);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().what(), "This Rerod approval has already been used. Do not repeat the operation.");
  }
}

TEST(ActionResultEvent, NamesTheOutcomeAndWhyItDidNotSucceed) {
  using database::app::ProtectedActionDecision;
  using database::app::ProtectedActionState;
  struct Case {
    ProtectedActionDecision decision;
    ProtectedActionState state;
    std::optional<std::string> failure_type;
    std::string expected;  // "none" for no event
  };
  const Case cases[] = {
      {ProtectedActionDecision::Approved, ProtectedActionState::Succeeded, "changed",
       R"({"decision":"approved","duration_ms":1500,"integration_type":"rerod","outcome":"succeeded"})"},
      {ProtectedActionDecision::Approved, ProtectedActionState::Unknown, std::nullopt,
       R"({"decision":"approved","duration_ms":1500,"failure_type":"uncertain","integration_type":"rerod","outcome":"unknown"})"},
      {ProtectedActionDecision::Denied, ProtectedActionState::Denied, "unattended",
       R"({"decision":"denied","duration_ms":1500,"failure_type":"unattended","integration_type":"rerod","outcome":"denied"})"},
      {ProtectedActionDecision::Approved, ProtectedActionState::Cancelled, "changed",
       R"({"decision":"approved","duration_ms":1500,"failure_type":"changed","integration_type":"rerod","outcome":"cancelled"})"},
      {ProtectedActionDecision::Approved, ProtectedActionState::Submitting, std::nullopt, "none"},
  };
  for (const Case& c : cases) {
    auto properties = integration_action_result_properties(c.decision, c.state, c.failure_type,
                                                           std::chrono::nanoseconds(1'500'999'999));
    EXPECT_EQ(properties ? properties->dump() : "none", c.expected);
  }
}

// A protected action of turn-1 creating an item on connection c1, its id 32 of `id_letter`.
database::app::ProtectedActionIdentity create_item_action(char id_letter) {
  return {.id = std::string(32, id_letter),
          .run_id = "turn-1",
          .connection_id = "c1",
          .connection_generation = 0,
          .provider_id = "rerod",
          .operation = "create_item",
          .action_digest = std::string(64, 'b')};
}

TEST_F(ProtectedFlow, AHandleDroppedBeforeItsRecordIsFinalClosesTheRowInTheBackground) {
  const database::app::ProtectedActionIdentity identity = create_item_action('a');
  const ProtectedActionServices records = services().records;
  auto flow = [&]() -> Task<void> {
    auto inserting = ProtectedActionHandle::insert(records, identity);
    auto inserted = co_await std::move(inserting);
    EXPECT_TRUE(inserted);
    Status approved = co_await (*inserted)->transition(database::app::ProtectedActionState::Approved);
    EXPECT_TRUE(approved);
    Status refused = co_await (*inserted)->transition(database::app::ProtectedActionState::Succeeded);
    EXPECT_EQ(refused.error().what(), kActionOutcomeFailed) << "approved cannot end succeeded";
    inserted->reset();  // the flow dropped mid-way
  };
  run_current_thread(flow());
  EXPECT_EQ(row(), "approved/cancelled");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_NE(events_[0].find(R"("outcome":"cancelled")"), std::string::npos) << events_[0];

  // The id is the first flow's: a failed insert has no row of its own to close or to report.
  auto duplicate = run_current_thread(ProtectedActionHandle::insert(records, identity));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().what(), kActionInsertFailed);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(ProtectedFlow, AnInsertTheDatabaseRefusesLeavesNothingToFinalize) {
  exec("DROP TABLE integration_actions");
  const database::app::ProtectedActionIdentity identity = create_item_action('c');
  ::testing::internal::CaptureStderr();
  auto inserted = run_current_thread(ProtectedActionHandle::insert(services().records, identity));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().what(), kActionInsertFailed);
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace tavrin::integrations
