// The channel conversation store's conversations, native identities, seeding and transcript.
#include "database/app/channel_conversations.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/ids.hpp"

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


// ---- Conversations, turns and transcript --------------------------------------------------------------

class ChannelStoreRecordsTest : public testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }

  template <class F>
  auto on_db(F fn) {
    return db().connection().call_blocking(fn);
  }
  ChannelConversationRecord ensure(const ChannelConversationIdentity& identity, std::int64_t now = 100) {
    auto made = on_db([&](Connection& c) { return ensure_channel_conversation(c, identity, std::nullopt, now); });
    EXPECT_TRUE(made) << made.error().what();
    return made.value_or(ChannelConversationRecord{});
  }
  void turn(const std::string& id, const std::string& conversation, int seq, const std::string& status,
            std::int64_t accepted = 1, const std::string& sender = "NULL") {
    exec("INSERT INTO channel_turns (id,conversation_id,seq,origin,submission_key,text,sender,user_message_id,"
         "assistant_message_id,status,accepted_at) VALUES ('" + id + "','" + conversation + "'," + std::to_string(seq) +
         ",'remote','k" + id + "','hi'," + sender + ",'u" + id + "','a" + id + "','" + status + "'," +
         std::to_string(accepted) + ")");
  }
};

TEST_F(ChannelStoreRecordsTest, ANewChatGetsItsConversationAndThreadAndLaterIdentitiesMergeIntoIt) {
  const auto made = ensure({.platform = "telegram", .account_id = "bot", .external_id = "a", .display_name = "Ann",
                            .verified_aliases = {"b", "a", "b"}});
  ASSERT_TRUE(is_uuid_v4(made.id)) << made.id;
  EXPECT_EQ(made.thread_id, "channel-" + made.id);
  EXPECT_FALSE(made.context_reset);
  EXPECT_EQ(value("SELECT verified_aliases_json FROM channel_conversations"), R"(["a","b"])");
  EXPECT_EQ(value("SELECT agent_id||'|'||title||'|'||approval_mode_id||'|'||content_revision||'|'||"
                  "last_read_revision||'|'||created_at FROM threads WHERE id='" + made.thread_id + "'"),
            "default|Ann|approve-for-me|0|0|100");

  // A later identity found through an alias takes the new name and aliases, and keeps thread, title, reset.
  exec("UPDATE channel_conversations SET context_reset=1");
  const auto again = ensure({.platform = "telegram", .account_id = "bot", .external_id = "b", .display_name = "Anne",
                             .verified_aliases = {"c"}, .is_self_chat = true});
  EXPECT_EQ(again.id, made.id);
  EXPECT_EQ(again.display_name, "Anne");
  EXPECT_TRUE(again.is_self_chat);
  EXPECT_TRUE(again.context_reset);
  EXPECT_EQ(value("SELECT verified_aliases_json FROM channel_conversations"), R"(["a","b","c"])");
  EXPECT_EQ(value("SELECT title FROM threads WHERE id='" + made.thread_id + "'"), "Ann");
  auto found = on_db([](Connection& c) { return find_conversation_by_chat(c, "telegram", "bot", "c"); });
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, made.id);

  // An alias of another conversation refuses before anything is written.
  const auto other = ensure({.platform = "telegram", .account_id = "bot", .external_id = "z", .display_name = "Zed"});
  auto clash = on_db([](Connection& c) {
    return ensure_channel_conversation(
        c, {.platform = "telegram", .account_id = "bot", .external_id = "new", .display_name = "N",
            .verified_aliases = {"z"}},
        std::nullopt, 5);
  });
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().what(), "verified channel alias belongs to another conversation");
  EXPECT_EQ(value("SELECT count(*) FROM channel_conversations"), "2");
  EXPECT_EQ(other.thread_id, "channel-" + other.id);

  const auto written = channel_conversation_json(other);
  std::vector<std::string> keys;
  for (const auto& [key, item] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "threadId", "platform", "accountId", "externalId", "displayName",
                                            "isSelfChat", "contextReset", "createdAt", "lastMessageAt",
                                            "contentRevision", "lastReadRevision", "snapshotRevision",
                                            "mirroringAcknowledgedAt", "seededNativeThreadId"}));
  EXPECT_TRUE(written["seededNativeThreadId"].is_null());
}

TEST_F(ChannelStoreRecordsTest, AnAgentThreadMappedUnderAnAliasMarksANewConversationReset) {
  exec("INSERT INTO codex_threads VALUES ('chan-telegram-old', 'runtime', 1, 1)");
  const auto mapped = ensure({.platform = "telegram", .account_id = "bot", .external_id = "x", .display_name = "X",
                              .verified_aliases = {"old"}});
  EXPECT_TRUE(mapped.context_reset);
  exec("INSERT INTO threads (id, created_at, last_message_at) VALUES ('adopted', 1, 1)");
  exec("INSERT INTO codex_threads VALUES ('chan-telegram-old2', 'runtime', 1, 1)");
  const auto adopted = ensure({.platform = "telegram", .account_id = "bot", .external_id = "y", .display_name = "Y",
                               .verified_aliases = {"old2"}, .thread_id = "adopted"});
  EXPECT_EQ(adopted.thread_id, "adopted");
  EXPECT_FALSE(adopted.context_reset);
}

// Bytes that are not UTF-8 cannot go into the alias list: the call fails on the database thread instead
// of taking it down, and neither a new chat nor an existing one is written.
TEST_F(ChannelStoreRecordsTest, AnAliasThatIsNotUtf8FailsTheCallAndWritesNothing) {
  const auto made = ensure({.platform = "slack", .account_id = "a", .external_id = "e", .display_name = "E"});
  const ChannelConversationIdentity bad[] = {
      {.platform = "slack", .account_id = "a", .external_id = "new", .display_name = "N", .verified_aliases = {"\xff"}},
      {.platform = "slack", .account_id = "a", .external_id = "e", .display_name = "Renamed",
       .verified_aliases = {"\xc3"}},
  };
  for (const auto& identity : bad) {
    auto refused = on_db([&](Connection& c) { return ensure_channel_conversation(c, identity, std::nullopt, 5); });
    ASSERT_FALSE(refused) << identity.external_id;
    EXPECT_NE(refused.error().what().find("UTF-8"), std::string::npos) << refused.error().what();
  }
  EXPECT_EQ(value("SELECT count(*) FROM channel_conversations"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM threads"), "1");
  EXPECT_EQ(value("SELECT display_name||verified_aliases_json FROM channel_conversations WHERE id='" + made.id + "'"),
            R"(E["e"])");
}

TEST_F(ChannelStoreRecordsTest, NativeIdentityIsFixedOnceTheRuntimeTurnIsKnownAndSeedingFollowsTheRunningTurn) {
  const auto chat = ensure({.platform = "slack", .account_id = "a", .external_id = "e", .display_name = "E"});
  turn("t", chat.id, 1, "running");
  auto record = [&](std::string thread, std::optional<std::string> native) {
    return on_db([&](Connection& c) { return record_turn_native_ids(c, "t", thread, "gen", native); });
  };
  ASSERT_TRUE(record("T", std::nullopt));
  ASSERT_TRUE(record("T2", std::nullopt));  // no runtime turn yet: the thread may still change
  ASSERT_TRUE(record("T", "U"));
  EXPECT_TRUE(record("T", std::nullopt));
  EXPECT_EQ(value("SELECT native_thread_id||'/'||native_turn_id FROM channel_turns"), "T/U");
  for (auto [thread, native] : {std::pair<std::string, std::optional<std::string>>{"T2", std::nullopt}, {"T", "U2"}}) {
    auto refused = record(thread, native);
    ASSERT_FALSE(refused) << thread;
    EXPECT_EQ(refused.error().what(), "native execution identity is immutable after dispatch");
  }

  auto seeded = on_db([&](Connection& c) -> Result<bool> {
    TAVRIN_RETURN_IF_ERROR(record_seed_attempt(c, chat.id, "t", "T", 7, "hash"));
    return confirm_seeded_thread(c, chat.id, "t", "T");
  });
  ASSERT_TRUE(seeded);
  EXPECT_TRUE(*seeded);
  EXPECT_EQ(value("SELECT seeded_native_thread_id||seed_source_revision FROM channel_conversations"), "T7");
  auto wrong = on_db([&](Connection& c) { return record_seed_attempt(c, chat.id, "t", "other", 8, "h"); });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().what(), "seed attempt does not match the running native turn");

  exec("UPDATE channel_turns SET status='completed'");
  auto late = on_db([&](Connection& c) { return confirm_seeded_thread(c, chat.id, "t", "T"); });
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  auto finished = record("T", std::nullopt);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().what(), "native dispatch requires a running turn");
  auto rebound = on_db([](Connection& c) { return rebind_refused_dispatch(c, "t", "T", "T3", "g2"); });
  ASSERT_FALSE(rebound);
  EXPECT_EQ(rebound.error().what(), "the refused dispatch is not this turn's native execution");
}

TEST_F(ChannelStoreRecordsTest, TheTranscriptGrowsInOrderRaisingTheThreadsRevisionAndPagesNewestFirst) {
  const auto chat = ensure({.platform = "discord", .account_id = "a", .external_id = "e", .display_name = "E"});
  turn("t", chat.id, 1, "queued");
  auto turn_record = on_db([](Connection& c) { return read_turn_by_id(c, "t"); });
  ASSERT_TRUE(turn_record) << turn_record.error().what();
  for (int i = 1; i <= 5; ++i) {
    auto appended = on_db([&](Connection& c) {
      return append_channel_message(c, chat, *turn_record, {{"id", "m" + std::to_string(i)}, {"role", "user"}},
                                    i == 5 ? 50 : 200 + i);
    });
    ASSERT_TRUE(appended) << appended.error().what();
  }
  EXPECT_EQ(value("SELECT group_concat(seq) FROM channel_messages"), "1,2,3,4,5");
  EXPECT_EQ(value("SELECT next_message_seq||'|'||last_message_at FROM channel_conversations"), "6|204");
  EXPECT_EQ(value("SELECT content_revision||'|'||last_message_at FROM threads WHERE id='" + chat.thread_id + "'"),
            "5|204");

  auto seqs = [&](std::optional<std::int64_t> before) {
    auto page = on_db([&](Connection& c) { return page_channel_messages(c, chat.thread_id, before, 3); });
    EXPECT_TRUE(page) << page.error().what();
    std::vector<std::int64_t> out;
    for (const auto& [seq, message] : page.value_or(decltype(page)::value_type{})) out.push_back(seq);
    return out;
  };
  EXPECT_EQ(seqs(std::nullopt), (std::vector<std::int64_t>{5, 4, 3}));
  EXPECT_EQ(seqs(3), (std::vector<std::int64_t>{2, 1}));

  auto no_id = on_db([&](Connection& c) { return append_channel_message(c, chat, *turn_record, {{"id", 5}}, 1); });
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().what(), "channel message requires an id");
  exec("UPDATE channel_turns SET source_metadata_json='{\"mediaIndex\":2}'");
  auto with_metadata = on_db([](Connection& c) { return read_turn_by_id(c, "t"); });
  ASSERT_TRUE(with_metadata);
  const auto turn_json = channel_turn_json(*with_metadata);
  EXPECT_EQ(turn_json["sourceMetadata"], (nlohmann::ordered_json{{"mediaIndex", 2}}));
  EXPECT_EQ(turn_json["inputKind"], "prompt");
  EXPECT_TRUE(turn_json["model"].is_null());
  exec("UPDATE channel_turns SET model_json='{broken'");
  EXPECT_FALSE(on_db([](Connection& c) { return read_turn_by_id(c, "t"); }));
}

TEST_F(ChannelStoreRecordsTest, AReusedMessageIdOrAnUnknownConversationMovesNoCounter) {
  const auto chat = ensure({.platform = "discord", .account_id = "a", .external_id = "e", .display_name = "E"});
  const auto other = ensure({.platform = "discord", .account_id = "a", .external_id = "f", .display_name = "F"});
  turn("t", chat.id, 1, "queued");
  auto turn_record = on_db([](Connection& c) { return read_turn_by_id(c, "t"); });
  ASSERT_TRUE(turn_record) << turn_record.error().what();
  auto append = [&](const ChannelConversationRecord& to, const char* id) {
    return on_db([&](Connection& c) { return append_channel_message(c, to, *turn_record, {{"id", id}}, 500); });
  };
  ASSERT_TRUE(append(chat, "m1"));
  auto counters = [&] {
    return value("SELECT group_concat(cc.next_message_seq||':'||cc.last_message_at||':'||t.content_revision||':'||"
                 "t.last_message_at) FROM channel_conversations cc JOIN threads t ON t.id=cc.thread_id");
  };
  const std::string before = counters();

  // Message ids are unique across transcripts: the insert fails before any counter moves.
  auto reused = append(other, "m1");
  ASSERT_FALSE(reused);
  EXPECT_NE(reused.error().what().find("UNIQUE"), std::string::npos) << reused.error().what();
  EXPECT_EQ(counters(), before);

  ChannelConversationRecord gone = chat;
  gone.id = "no-such-conversation";
  ASSERT_TRUE(append(gone, "m2"));
  EXPECT_EQ(value("SELECT count(*) FROM channel_messages"), "1");
  EXPECT_EQ(counters(), before);

  exec("UPDATE channel_messages SET json='{broken'");
  EXPECT_FALSE(on_db([&](Connection& c) { return page_channel_messages(c, chat.thread_id, std::nullopt, 5); }));
  EXPECT_FALSE(on_db([](Connection& c) { return read_turn_by_id(c, "missing"); }));
}

TEST_F(ChannelStoreRecordsTest, UnfinishedTurnsComeByAcceptanceThenConversationAndRecentSendersStopAt128) {
  exec("INSERT INTO threads (id, created_at, last_message_at) VALUES ('ta', 1, 1), ('tb', 1, 1)");
  exec("INSERT INTO channel_conversations (id, thread_id, platform, account_id, external_id, display_name, "
       "created_at, last_message_at) VALUES ('b', 'tb', 'slack', 'acct', 'eb', 'B', 1, 1), "
       "('a', 'ta', 'slack', 'acct', 'ea', 'A', 1, 1)");
  turn("b1", "b", 1, "queued", 5);
  turn("a2", "a", 2, "running", 5);
  turn("a1", "a", 1, "completed", 1);
  turn("b0", "b", 0, "queued", 9);
  auto listed = run_current_thread(list_unfinished_channel_turns(db()));
  ASSERT_TRUE(listed) << listed.error().what();
  std::vector<std::string> ids;
  for (const auto& t : *listed) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a2", "b1", "b0"}));

  // The window is the latest 128 received turns that name a sender: a turn without one takes no place in
  // it, a desktop turn neither, and a sender seen only before the window is not listed.
  turn("oldest", "a", 3, "completed", 1, "'gone-sender'");
  turn("early", "a", 4, "completed", 1, "'early-sender'");
  for (int i = 0; i < 127; ++i) turn("s" + std::to_string(i), "a", 10 + i, "completed", 1, "'late'");
  turn("anonymous", "a", 200, "completed", 1);
  exec("INSERT INTO channel_turns (id,conversation_id,seq,origin,submission_key,text,sender,user_message_id,"
       "assistant_message_id,status,accepted_at) VALUES ('desk','a',201,'desktop','kd','hi','desk-sender','ud',"
       "'ad','completed',1)");
  auto senders = on_db([](Connection& c) { return list_recent_channel_senders(c, "slack", "acct", "ea"); });
  ASSERT_TRUE(senders);
  std::sort(senders->begin(), senders->end());
  EXPECT_EQ(*senders, (std::vector<std::string>{"early-sender", "late"}));
  auto none = on_db([](Connection& c) { return list_recent_channel_senders(c, "slack", "acct", "nobody"); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tavrin::database::app
