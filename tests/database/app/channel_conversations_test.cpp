// The channel conversation list with each conversation's thread read state.
#include "database/app/channel_conversations.hpp"

#include <gtest/gtest.h>

#include "database/app/app_records_fixture.hpp"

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

}  // namespace
}  // namespace tavrin::database::app
