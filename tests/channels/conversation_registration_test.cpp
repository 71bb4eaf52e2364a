// Adapter registration: the key and its refusal, replacing an account once its delivery runs ended,
// closing and dropping handles without disturbing a newer registration, and WhatsApp's one slot.
#include "channels/conversations/registration.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "conversation_fixture.hpp"
#include "support/eventually.hpp"

namespace tavrin::channels {
namespace {

using testing::ConversationTest;
using testing::FakeChannelTransport;

TEST_F(ConversationTest, AnUnverifiedAccountIsRefusedAndEachAccountHasItsKey) {
  register_services();
  AdapterHandlePtr first = registered(std::make_shared<FakeChannelTransport>());
  AdapterHandlePtr second = registered(std::make_shared<FakeChannelTransport>(ChannelIdentity{"telegram", "bot2", ""}));
  ASSERT_TRUE(first && second);

  for (ChannelIdentity unverified : {ChannelIdentity{"telegram", "", "x"}, ChannelIdentity{"", "bot", "x"}}) {
    auto refused = run_current_thread(register_channel_adapter(app(), std::make_shared<FakeChannelTransport>(unverified)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), kAccountNotVerified);
  }
  SharedConversationService running = service();
  EXPECT_EQ(find_live_registration(*running, "telegram", "bot"), first->registration());
  EXPECT_EQ(find_live_registration(*running, "telegram", "bot2"), second->registration());
  EXPECT_EQ(first->registration()->key(), "telegram:bot");
  EXPECT_EQ(running->message_limits.copy().at("telegram:bot2"),
            (MessageLimit{4096, MessageLengthUnit::Utf16CodeUnits}));
  EXPECT_EQ(handle_identity(*second), (ChannelIdentity{"telegram", "bot2", ""}));
}

TEST_F(ConversationTest, RegisteringAnAccountAgainWaitsForItsDeliveryRunThenReplacesIt) {
  register_services();
  const std::string id = conversation();
  AdapterHandlePtr old_handle = registered(std::make_shared<FakeChannelTransport>());
  ASSERT_TRUE(old_handle);
  SharedConversationService running = service();
  const std::size_t events_before = events_for(id);

  AdapterHandlePtr new_handle;
  auto scenario = [&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    AsyncSharedMutex::Lock delivery_run = co_await old_handle->registration()->delivery_gate->lock_shared();
    auto register_again = [&]() -> Task<void> {
      auto handle = co_await register_channel_adapter(app(), std::make_shared<FakeChannelTransport>());
      EXPECT_TRUE(handle);
      if (handle) new_handle = *handle;
    };
    boost::asio::co_spawn(executor, register_again(), boost::asio::detached);
    // The old registration is cancelled first; the new one then waits for the delivery run held here.
    if (!co_await test::co_eventually([&] { return old_handle->registration()->cancellation.cancelled(); },
                                      "the old registration's cancellation")) {
      co_return;
    }
    EXPECT_FALSE(new_handle);
    EXPECT_FALSE(find_live_registration(*running, "telegram", "bot"));  // not connected meanwhile
    delivery_run.reset();
    if (!co_await test::co_eventually([&] { return static_cast<bool>(new_handle); }, "the second registration")) co_return;
  };
  run_current_thread(scenario());
  ASSERT_TRUE(new_handle);
  EXPECT_EQ(find_live_registration(*running, "telegram", "bot"), new_handle->registration());
  EXPECT_EQ(events_for(id), events_before + 1);

  // The replaced handle closed or dropped late leaves the newer registration connected.
  run_current_thread(close_adapter_registration(old_handle));
  EXPECT_EQ(find_live_registration(*running, "telegram", "bot"), new_handle->registration());
  EXPECT_EQ(events_for(id), events_before + 2);
  old_handle.reset();
  EXPECT_EQ(find_live_registration(*running, "telegram", "bot"), new_handle->registration());
}

TEST_F(ConversationTest, ClosingAndDroppingEndTheRegistrationAndPublishTheAccount) {
  register_services();
  const std::string id = conversation();
  SharedConversationService running = service();
  AdapterHandlePtr handle = registered(std::make_shared<FakeChannelTransport>());
  ASSERT_TRUE(handle);
  running->authorization_refusals.with([&](auto& refusals) { refusals[id] = "no longer allowed"; });
  const std::size_t events_before = events_for(id);

  std::shared_ptr<AdapterRegistration> registration = handle->registration();
  run_current_thread(close_adapter_registration(handle));
  EXPECT_TRUE(registration->cancellation.cancelled());
  EXPECT_FALSE(find_live_registration(*running, "telegram", "bot"));
  EXPECT_TRUE(running->adapter_registry.copy().empty());
  EXPECT_EQ(events_for(id), events_before + 1);
  // No live registration: the refusal stays.
  EXPECT_EQ(running->authorization_refusals.copy().count(id), 1u);

  run_current_thread(close_adapter_registration(handle));
  EXPECT_EQ(events_for(id), events_before + 2);

  // A new registration clears the refusal; dropping its last handle ends it from any thread.
  AdapterHandlePtr again = registered(std::make_shared<FakeChannelTransport>());
  EXPECT_EQ(running->authorization_refusals.copy().count(id), 0u);
  std::shared_ptr<AdapterRegistration> live = again->registration();
  const std::size_t before_drop = events_for(id);
  again.reset();
  EXPECT_TRUE(live->cancellation.cancelled());
  EXPECT_TRUE(running->adapter_registry.copy().empty());
  EXPECT_TRUE(test::eventually([&] { return events_for(id) == before_drop + 1; })) << events_for(id) - before_drop;
}

TEST_F(ConversationTest, WhatsAppKeepsOneRegistrationPerLinkedNumber) {
  register_services();
  WhatsAppRegistrationSlot slot;
  int transports = 0;
  std::vector<ChannelIdentity> identities;
  auto link = [&](std::optional<std::string> address, bool connected = true) {
    return WhatsAppLink{.connected = connected,
                        .own_phone_address = std::move(address),
                        .self_chat_mode = [] { return Result<bool>(true); },
                        .make_transport = [&](ChannelIdentity identity, bool) -> std::shared_ptr<ChannelTransport> {
                          ++transports;
                          identities.push_back(identity);
                          return std::make_shared<FakeChannelTransport>(identity);
                        }};
  };
  auto whatsapp = [&](WhatsAppLink with) { return run_current_thread(register_whatsapp_adapter(app(), std::move(with), slot)); };

  auto offline = whatsapp(link("4915100000001@s.whatsapp.net", false));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().what(), kWhatsAppDisconnected);
  auto unconfirmed = whatsapp(link(std::nullopt));
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().what(), kWhatsAppNoPhoneIdentity);

  auto first = whatsapp(link("4915100000001:7@s.whatsapp.net"));
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(identities.back(), (ChannelIdentity{"whatsapp", "4915100000001@s.whatsapp.net", "+4915100000001"}));
  auto same = whatsapp(link("4915100000001@s.whatsapp.net"));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);
  EXPECT_EQ(transports, 1);

  auto relinked = whatsapp(link("4915100000002@s.whatsapp.net"));
  ASSERT_TRUE(relinked);
  EXPECT_TRUE((*first)->registration()->cancellation.cancelled());
  EXPECT_EQ((*relinked)->registration()->key(), "whatsapp:4915100000002@s.whatsapp.net");
  EXPECT_EQ(transports, 2);
  EXPECT_EQ(*slot.handle.lock_blocking(), *relinked);
}

}  // namespace
}  // namespace tavrin::channels
