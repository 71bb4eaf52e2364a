// The conversation service's start: one service per database path however many ask at once, the repairs
// of what the previous launch left in flight, and a failed repair that starts nothing.
#include "channels/conversations/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "conversation_fixture.hpp"
#include "core/ascii.hpp"
#include "core/ids.hpp"
#include "support/eventually.hpp"

namespace tavrin::channels {
namespace {

using testing::ConversationTest;
using testing::kNow;

TEST_F(ConversationTest, ConcurrentCallersGetOneServiceThatRepairedTheLastLaunchOnce) {
  const std::string id = conversation();
  add_deliveries(id, {{"sent-before", {}}, {"waiting", {}}, {"done", {}}});
  exec("UPDATE channel_deliveries SET status='sending',dispatch_launch_id=NULL WHERE payload='sent-before'");
  exec("UPDATE channel_deliveries SET status='acknowledged' WHERE payload='done'");
  ASSERT_TRUE(admit(album_member("m-album", "g", 1), kNow, chat("chat-2")));
  exec("UPDATE channel_attachments SET status='preparing',preparation_launch_id='earlier-launch'");
  const std::string revision_before = value("SELECT snapshot_revision FROM channel_conversations WHERE id='" + id + "'");

  int cleanups = 0;
  ConversationServiceOptions with = options();
  with.cleanup_attachment_storage = [&](SharedConversationService) -> Task<Status> {
    ++cleanups;
    co_return Status{};
  };
  register_services(std::move(with));

  std::vector<Result<SharedConversationService>> got;
  auto ask_twice = [&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto ask = [&]() -> Task<void> { got.push_back(co_await conversation_service(app())); };
    boost::asio::co_spawn(executor, ask(), boost::asio::detached);
    boost::asio::co_spawn(executor, ask(), boost::asio::detached);
    co_await test::co_eventually([&] { return got.size() >= 2; }, "both answers");
  };
  run_current_thread(ask_twice());
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(*got[0], *got[1]);
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(loops_started(1));

  EXPECT_EQ(value("SELECT group_concat(payload||':'||status||':'||ifnull(error,'-'), ' ') FROM "
                  "(SELECT * FROM channel_deliveries ORDER BY chunk_index)"),
            "sent-before:unknown:Send acknowledgement was interrupted waiting:pending:- done:acknowledged:-");
  EXPECT_EQ(value("SELECT snapshot_revision FROM channel_conversations WHERE id='" + id + "'"),
            std::to_string(std::stoll(revision_before) + 1));
  EXPECT_EQ(value("SELECT status||':'||ifnull(preparation_launch_id,'NULL') FROM channel_attachments"), "pending:NULL");

  const std::string& launch = (*got[0])->launch_id;
  EXPECT_TRUE(is_uuid_v4(launch)) << launch;
  ASSERT_EQ(launch.size(), 36u);
  EXPECT_EQ(launch[14], '4');
  EXPECT_EQ(launch, ascii_lower(launch));
  EXPECT_FALSE((*got[0])->attachment_storage_problem.copy());
}

TEST_F(ConversationTest, AFailedRepairStartsNothingAndTheNextCallStartsOver) {
  add_deliveries(conversation(), {{"sent-before", {}}});
  exec("UPDATE channel_deliveries SET status='sending'");
  exec("CREATE TRIGGER refuse_repair BEFORE UPDATE ON channel_deliveries BEGIN SELECT RAISE(ABORT,'repair refused'); END");
  register_services();

  auto failed = run_current_thread(conversation_service(app()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what().rfind("app sqlite call: ", 0), 0u) << failed.error().what();
  EXPECT_NE(failed.error().what().find("repair refused"), std::string::npos);
  EXPECT_EQ(loop_starts_, 0);

  exec("DROP TRIGGER refuse_repair");
  SharedConversationService started = service();
  ASSERT_TRUE(started);
  EXPECT_TRUE(loops_started(1));
  EXPECT_EQ(value("SELECT status FROM channel_deliveries"), "unknown");
}

TEST_F(ConversationTest, AFailedStorageCleanupStartsTheServiceWithTheNotice) {
  ConversationServiceOptions with = options();
  with.cleanup_attachment_storage = [](SharedConversationService) -> Task<Status> {
    co_return fail("An uncommitted attachment could not be removed.");
  };
  register_services(std::move(with));
  SharedConversationService started = service();
  ASSERT_TRUE(started);
  auto problem = started->attachment_storage_problem.copy();
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, kStorageCleanupNotice);
  EXPECT_EQ(problem->size(), 124u);
}

TEST_F(ConversationTest, AnotherProfilesDatabaseGetsAServiceOfItsOwn) {
  register_services();
  SharedConversationService first = service();
  database_path_ = "/profile-b/data/app.sqlite";
  SharedConversationService second = service();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_NE(first->launch_id, second->launch_id);
  EXPECT_TRUE(loops_started(2));
  database_path_ = "/profile-a/data/app.sqlite";
  EXPECT_EQ(service(), first);
  EXPECT_EQ(run_current_thread(app().state<ConversationServices>()->services()).size(), 2u);
}

TEST_F(ConversationTest, WithoutTheRegisteredTableOrAPathThereIsNoService) {
  auto unregistered = run_current_thread(conversation_service(app()));
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().what(), "the channel conversation service is not registered");

  ConversationServiceOptions with = options();
  with.database_path = [] { return Result<std::filesystem::path>(fail("tavrin_home unavailable; can't open app db")); };
  register_services(std::move(with));
  auto no_path = run_current_thread(conversation_service(app()));
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().what(), "tavrin_home unavailable; can't open app db");
}

}  // namespace
}  // namespace tavrin::channels
