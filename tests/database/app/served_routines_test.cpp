// The small routines served to neighbouring subsystems: the channel conversation list, the Radar
// sync completion, page kinds with backlink counts, the calendar entry reader and the log sink.
#include "database/app/served_routines.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/app/app_records_fixture.hpp"
#include "database/vault/served_routines.hpp"

namespace tavrin::database::app {
namespace {

class ChannelConversationsTest : public testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }

  void conversation(const std::string& id, const std::string& platform, int last, bool with_thread = true) {
    if (with_thread) {
      exec("INSERT INTO threads (id, agent_id, title, created_at, last_message_at, content_revision, "
           "last_read_revision) VALUES ('th-" + id + "','default','',1," + std::to_string(last) + ",5,3)");
    }
    exec("INSERT INTO channel_conversations (id, thread_id, platform, account_id, external_id, display_name, "
         "created_at, last_message_at) VALUES ('" + id + "','th-" + id + "','" + platform + "','acct','ext-" + id +
         "','Name'," + "1," + std::to_string(last) + ")");
  }
  std::vector<std::string> ids(std::optional<std::string> platform) {
    auto listed = run_current_thread(list_channel_conversations(db(), std::move(platform)));
    EXPECT_TRUE(listed) << listed.error().what();
    std::vector<std::string> out;
    for (const auto& r : listed.value_or(std::vector<ChannelConversationRecord>{})) out.push_back(r.id);
    return out;
  }
};

TEST_F(ChannelConversationsTest, ListsByPlatformNewestFirstWithTheThreadsReadState) {
  conversation("b", "slack", 20);
  conversation("a", "slack", 20);
  conversation("c", "telegram", 30);
  conversation("orphan", "slack", 40, /*with_thread=*/false);

  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(ids("slack"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids("discord"), std::vector<std::string>{});

  auto listed = run_current_thread(list_channel_conversations(db(), "telegram"));
  ASSERT_TRUE(listed && listed->size() == 1);
  const ChannelConversationRecord expected{.id = "c",
                                           .thread_id = "th-c",
                                           .platform = "telegram",
                                           .account_id = "acct",
                                           .external_id = "ext-c",
                                           .display_name = "Name",
                                           .created_at = 1,
                                           .last_message_at = 30,
                                           .content_revision = 5,
                                           .last_read_revision = 3,
                                           .snapshot_revision = 0,
                                           .mirroring_acknowledged_at = std::nullopt,
                                           .seeded_native_thread_id = std::nullopt};
  EXPECT_EQ(listed->front(), expected);
}

TEST(ReadCalendarListEntry, TakesTheIdAndASummaryOrTheIdAgain) {
  using Entry = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* item;
    Entry expected;
  };
  const Case cases[] = {
      {R"({"id":"cal1","summary":"Work"})", Entry({"cal1", "Work"})},
      {R"({"id":"cal1"})", Entry({"cal1", "cal1"})},
      {R"({"id":"cal1","summary":7})", Entry({"cal1", "cal1"})},
      {R"({"id":7,"summary":"x"})", std::nullopt},
      {R"({"summary":"x"})", std::nullopt},
      {R"(["cal1"])", std::nullopt},
      {R"("cal1")", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_calendar_list_entry(nlohmann::json::parse(c.item)), c.expected) << c.item;
  }
}

TEST(ComputerUseLogSink, WritesOneTaggedLinePerMessage) {
  auto sink = computer_use_log_sink();
  ::testing::internal::CaptureStderr();
  sink("clicked");
  sink("");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[cua] clicked\n[cua] \n");
}

class MemoryRoutinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(std::string(":memory:"));
    ASSERT_TRUE(conn);
    conn_ = std::move(*conn);
    ASSERT_TRUE(conn_.exec(
        "CREATE TABLE radar_sync_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at INTEGER NOT NULL, "
        "finished_at INTEGER, trigger TEXT NOT NULL, ok INTEGER, error TEXT, report_json TEXT);"
        "CREATE TABLE pages (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL DEFAULT 'note');"
        "CREATE TABLE links (src_page INTEGER, dst_page INTEGER, link_type TEXT);"));
  }
  Connection conn_;
};

TEST_F(MemoryRoutinesTest, FinishingASyncRunWritesItsOutcome) {
  ASSERT_TRUE(conn_.exec("INSERT INTO radar_sync_runs (started_at, trigger) VALUES (1, 'timer')"));
  EXPECT_EQ(vault::finish_sync_run(conn_, {.run_id = 1, .finished_at = 9, .trigger = "manual", .ok = false,
                                           .error = std::nullopt, .report_json = "{}"}),
            1);
  EXPECT_EQ(testing::first_value(conn_, "SELECT finished_at || trigger || ok || coalesce(error, 'NULL') || report_json "
                                        "FROM radar_sync_runs"),
            "9manual0NULL{}");
  EXPECT_EQ(vault::finish_sync_run(conn_, {.run_id = 2, .finished_at = 9, .trigger = "t", .ok = true,
                                           .error = "e", .report_json = "{}"}),
            0);
}

TEST_F(MemoryRoutinesTest, PageKindsCountEveryLinkThatTargetsAPage) {
  ASSERT_TRUE(conn_.exec("INSERT INTO pages (kind) VALUES ('note'), ('person'), ('note');"
                         "INSERT INTO links VALUES (1, 2, 'mention'), (3, 2, 'related'), (2, 1, 'x'), (1, NULL, 'x');"));
  auto rows = vault::fetch_page_kinds_and_inbound_counts(conn_, vault::page_kinds_and_inbound_counts_sql(4), {1, 2, 3, 99});
  ASSERT_TRUE(rows) << rows.error().what();
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(*rows, (std::vector<vault::PageKindAndInbound>{{1, "note", 1}, {2, "person", 2}, {3, "note", 0}}));

  EXPECT_FALSE(vault::fetch_page_kinds_and_inbound_counts(conn_, vault::page_kinds_and_inbound_counts_sql(2), {1}));
}

}  // namespace
}  // namespace tavrin::database::app
