// The messaging channels' status: which credentials count, WhatsApp from its pairing, heartbeat ages,
// and one answer shared for 20 seconds with one check at a time.
#include "channels/status/channel_status.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::channels::status {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ChannelStatus : public ::testing::Test {
 protected:
  void advance(std::chrono::seconds by) { clock_->advance(by); }
  // Registers sources whose platform checks record the token they were given.
  void sources(std::map<std::string, std::string> env, Result<std::optional<std::string>> telegram = std::nullopt,
               bool paired = false) {
    ChannelStatusSources s;
    {
      std::lock_guard lock(mutex_);
      telegram_ = std::move(telegram);
    }
    s.telegram_token = [this]() -> Task<Result<std::optional<std::string>>> {
      std::lock_guard lock(mutex_);
      co_return telegram_;
    };
    s.channel_env = [env]() -> Task<Result<std::map<std::string, std::string>>> { co_return env; };
    s.whatsapp_paired = [paired] { return paired; };
    auto check = [this](std::string platform) -> PlatformCheck {
      return [this, platform](std::pair<HeartbeatAge, std::int64_t>, std::optional<std::string> token,
                              HttpClient) -> Task<json> {
        {
          std::lock_guard lock(mutex_);
          tokens_[platform] = token.value_or("<none>");
          ++checks_;
        }
        co_return json{{"status", token ? "connected" : "disconnected"}};
      };
    };
    s.telegram = check("telegram");
    s.discord = check("discord");
    s.slack = check("slack");
    s.clock = clock_;
    status_->set_sources(std::move(s));
  }
  json answer() {
    auto got = run_current_thread(messaging_channel_status(status_));
    return got ? *got : json(got.error().what());
  }

  std::mutex mutex_;
  std::shared_ptr<MessagingChannelStatus> status_ = std::make_shared<MessagingChannelStatus>();
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::map<std::string, std::string> tokens_;
  Result<std::optional<std::string>> telegram_ = std::nullopt;  // guarded by mutex_
  int checks_ = 0;
};

TEST_F(ChannelStatus, OnlyCredentialsWithTheirAllowListsCount) {
  sources({{"DISCORD_BOT_TOKEN", "d"}, {"SLACK_BOT_TOKEN", "s"}, {"SLACK_APP_TOKEN", "a"}, {"WHATSAPP_ALLOWED_NUMBERS", "  "}},
          std::optional<std::string>("t"));
  const json first = answer();
  EXPECT_EQ(tokens_["discord"], "<none>") << "no Discord allow-list key";
  EXPECT_EQ(tokens_["slack"], "<none>") << "no SLACK_ALLOWED_USERS key";
  EXPECT_EQ(tokens_["telegram"], "t");
  EXPECT_EQ(first["whatsapp"], (json{{"status", "disconnected"}, {"detail", nullptr},
                                     {"detail_code", "integration_disconnected"}, {"error", nullptr}}));
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"discord", "slack", "telegram", "whatsapp"}));

  advance(21s);
  sources({{"DISCORD_BOT_TOKEN", "d"}, {"DISCORD_ALLOWED_ROLES", ""}, {"SLACK_BOT_TOKEN", "s"}, {"SLACK_APP_TOKEN", "a"},
           {"SLACK_ALLOWED_USERS", "u"}});
  (void)answer();
  EXPECT_EQ(tokens_["discord"], "d");
  EXPECT_EQ(tokens_["slack"], "s");

  EXPECT_EQ(whatsapp_channel_status(false, true)["detail"], "Paired");
  EXPECT_EQ(whatsapp_channel_status(true, false)["detail_code"], "whatsapp_unpaired");
}

// The WhatsApp row is decided by the allowed numbers, the pairing and whether the sidecar can run at all;
// its error is always null.
TEST_F(ChannelStatus, TheWhatsAppRowFollowsTheNumbersAndThePairing) {
  const char* unpaired = "WhatsApp is configured but not paired. Scan the QR code to link this device.";
  const std::string missing = "The WhatsApp sidecar's packages are missing: run scripts/setup.";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool paired;
    json expected;
    std::optional<std::string> sidecar_problem = std::nullopt;
  };
  const Case cases[] = {
      {"on, self-chat", {{"WHATSAPP_ENABLED", "true"}}, false,
       {{"status", "disconnected"}, {"detail", nullptr}, {"detail_code", "integration_disconnected"}, {"error", nullptr}}},
      {"blank numbers", {{"WHATSAPP_ALLOWED_NUMBERS", " \t"}}, false,
       {{"status", "disconnected"}, {"detail", nullptr}, {"detail_code", "integration_disconnected"}, {"error", nullptr}}},
      {"numbers, unpaired", {{"WHATSAPP_ENABLED", "true"}, {"WHATSAPP_ALLOWED_NUMBERS", "+15550100"}}, false,
       {{"status", "error"}, {"detail", unpaired}, {"detail_code", "whatsapp_unpaired"}, {"error", nullptr}}},
      {"paired, no numbers", {}, true,
       {{"status", "connected"}, {"detail", "Paired"}, {"detail_code", "whatsapp_paired"}, {"error", nullptr}}},
      {"numbers, a sidecar that cannot run", {{"WHATSAPP_ALLOWED_NUMBERS", "+15550100"}}, false,
       {{"status", "error"},
        {"detail", "WhatsApp cannot be paired: its sidecar cannot run. " + missing},
        {"detail_code", "whatsapp_sidecar_unavailable"},
        {"error", nullptr}},
       missing},
      {"paired, whatever the sidecar", {{"WHATSAPP_ALLOWED_NUMBERS", "+15550100"}}, true,
       {{"status", "connected"}, {"detail", "Paired"}, {"detail_code", "whatsapp_paired"}, {"error", nullptr}}, missing},
      {"no numbers, whatever the sidecar", {}, false,
       {{"status", "disconnected"}, {"detail", nullptr}, {"detail_code", "integration_disconnected"}, {"error", nullptr}},
       missing},
  };
  for (const Case& c : cases) {
    ChannelStatusSources s;
    s.channel_env = [env = c.env]() -> Task<Result<std::map<std::string, std::string>>> { co_return env; };
    s.whatsapp_paired = [paired = c.paired] { return paired; };
    s.whatsapp_sidecar_problem = [problem = c.sidecar_problem] { return problem; };
    s.clock = clock_;
    status_->set_sources(std::move(s));  // forgets the answer of the case before
    EXPECT_EQ(answer()["whatsapp"], c.expected) << c.name;
  }
}

TEST_F(ChannelStatus, OneAnswerIsSharedForTwentySecondsErrorsIncluded) {
  sources({}, std::unexpected(Error("channels.yaml: bad indentation")));
  EXPECT_EQ(answer(), "channels.yaml: bad indentation");
  {
    std::lock_guard lock(mutex_);
    telegram_ = std::nullopt;  // the settings are mended; the stored answer still serves
  }
  advance(19s);
  EXPECT_EQ(answer(), "channels.yaml: bad indentation") << "the stored error serves";
  EXPECT_EQ(checks_, 0);
  advance(2s);
  EXPECT_TRUE(answer().is_object());
  EXPECT_EQ(checks_, 3);
}

TEST_F(ChannelStatus, ACheckWhileAnotherRunsDoesNotWait) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  ChannelStatusSources s;
  s.channel_env = [&entered, released]() -> Task<Result<std::map<std::string, std::string>>> {
    entered.set_value();
    released.wait();
    co_return std::map<std::string, std::string>{};
  };
  s.clock = clock_;
  status_->set_sources(std::move(s));
  std::thread first([&] { (void)answer(); });
  entered.get_future().wait();
  EXPECT_EQ(answer(), std::string(kChannelCheckBusy));
  release.set_value();
  first.join();
  EXPECT_TRUE(answer().is_object()) << "the finished check's answer is shared";
}

// The platform checks carry the bot tokens: the client they share speaks HTTPS only, so a platform
// address given as http:// is refused before anything is sent.
TEST_F(ChannelStatus, ThePlatformChecksClientRefusesPlainHttp) {
  test::FakeHttpServer plain;
  plain.on("GET", "/bot", {.status = 200, .body = "{}"});
  std::map<std::string, std::string> outcomes;
  auto check = [&](std::string platform) -> PlatformCheck {
    return [&, platform](std::pair<HeartbeatAge, std::int64_t>, std::optional<std::string>,
                         HttpClient client) -> Task<json> {
      HttpClientRequest request("GET", plain.url("/bot"));
      auto answer = co_await client.send(std::move(request));
      {
        std::lock_guard lock(mutex_);
        outcomes[platform] = answer ? std::to_string(answer->status) : "refused";
      }
      co_return json{{"status", "disconnected"}};
    };
  };
  ChannelStatusSources s;
  s.telegram = check("telegram");
  s.discord = check("discord");
  s.slack = check("slack");
  s.clock = clock_;
  status_->set_sources(std::move(s));
  ASSERT_TRUE(answer().is_object());
  for (const char* platform : {"telegram", "discord", "slack"}) EXPECT_EQ(outcomes[platform], "refused") << platform;
  EXPECT_TRUE(plain.requests().empty()) << "nothing reached the plain HTTP address";
}

TEST(ChannelHeartbeat, AgesAreFreshUpToTenMinutes) {
  const test::ManualClock clock;
  const auto now = clock.system_now();
  AdapterHeartbeats heartbeats;
  EXPECT_EQ(heartbeats.age("never-seen", clock).first, HeartbeatAge::never);
  heartbeats.record("hb-fresh", now - 600s + 500ms);
  EXPECT_EQ(heartbeats.age("hb-fresh", clock).first, HeartbeatAge::fresh);
  heartbeats.record("hb-stale", now - 601s - 500ms);
  EXPECT_EQ(heartbeats.age("hb-stale", clock), (std::pair<HeartbeatAge, std::int64_t>{HeartbeatAge::stale, 601}));
  heartbeats.record("hb-ahead", now + 30s);
  EXPECT_EQ(heartbeats.age("hb-ahead", clock).first, HeartbeatAge::ahead);
  heartbeats.clear();
  EXPECT_EQ(heartbeats.age("hb-fresh", clock).first, HeartbeatAge::never) << "the supervisor's stop empties the table";
}

}  // namespace
}  // namespace tavrin::channels::status
