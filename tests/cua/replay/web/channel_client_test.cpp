// The sequence step of the browser channel, the hub client's starting state and the texts with which a
// failed connect reaches the run.
#include <gtest/gtest.h>

#include <limits>

#include "core/files.hpp"
#include "cua/replay/web/channel_client.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::replay {
namespace {

TEST(ChannelSequence, BindsEachFrameToItsNumberUntilExhausted) {
  ChannelDirectionState state;
  state.first.fill(0xA1);
  state.second.fill(0xB2);
  state.direction = 1;
  auto aad = next_channel_aad(state);
  ASSERT_TRUE(aad);
  EXPECT_EQ(state.next, 1u);
  EXPECT_EQ(std::string(aad->begin(), aad->begin() + 20), "tavrin-webchannel-v2");
  EXPECT_EQ((*aad)[20], 0);
  EXPECT_EQ((*aad)[21], 0xA1);
  EXPECT_EQ((*aad)[53], 0xB2);
  EXPECT_EQ((*aad)[85], 1);
  EXPECT_EQ(*aad, channel_aad(state.first, state.second, 1, 0));

  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  state.next = last - 1;
  aad = next_channel_aad(state);
  ASSERT_TRUE(aad);
  // The sequence number sits little-endian in the last eight bytes.
  EXPECT_EQ((*aad)[86], 0xFE);
  EXPECT_EQ((*aad)[93], 0xFF);
  for (int again = 0; again < 2; ++again) {
    auto exhausted = next_channel_aad(state);
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().what(), "IPC sequence exhausted");
    EXPECT_EQ(state.next, last);
  }
}

TEST(HubClient, StartsEmptyAndNumbersRequestsFromOne) {
  auto state = new_hub_client_state(ChannelSendingSide{});
  EXPECT_EQ(state->browser_name(), "");
  EXPECT_EQ(state->take_request_number(), 1u);
  EXPECT_EQ(state->take_request_number(), 2u);
  EXPECT_TRUE(state->requests.empty());
  EXPECT_TRUE(state->open.load());
  state->set_browser_name("Chrome");
  EXPECT_EQ(state->browser_name(), "Chrome");
}

TEST(HubClient, MissingRendezvousReadsAsTheHubClientText) {
  test::TempDir temp("tavrin-rendezvous");
  const std::filesystem::path file = temp.path() / "webchannel.json";
  test::ScopedEnv env("TAVRIN_WEBCHANNEL_FILE", file.string());
  ASSERT_EQ(rendezvous_path(), Result<std::filesystem::path>(file));
  auto read = read_rendezvous_file(file);
  ASSERT_FALSE(read);
  ASSERT_EQ(read.error().context().size(), 1u);
  EXPECT_EQ(read.error().context()[0], "read " + file.string() + " (is Tavrin running?)");
  EXPECT_TRUE(is_not_found(read.error()));
  const Error shown = hub_client_error(read.error());
  EXPECT_EQ(shown.what(), "hub client: " + read.error().what());
  EXPECT_TRUE(shown.context().empty());

  EXPECT_EQ(parse_rendezvous(R"({"v":1,"port":4000,"secret":"ab"})")->version, 1u);
  auto bad = parse_rendezvous(R"({"v":2,"port":0,"secret":"ab"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().what().starts_with("parse rendezvous: "));
}

}  // namespace
}  // namespace tavrin::cua::replay
