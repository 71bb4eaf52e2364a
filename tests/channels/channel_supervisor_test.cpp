// The adapter supervisor with stand-in adapters: which platforms the stored settings start and in what
// order, a second pass that starts nothing, an adapter that ended staying ended until a restart, a stop
// that waits for the task's end, a settings save and start-up's pass that start an adapter once, and the
// identity step's back-off.
#include "channels/inbound/mod.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "channels/status/channel_status.hpp"
#include "support/memory_secret_store.hpp"

namespace tavrin::channels {
namespace {

struct Started {
  std::vector<std::string> order;        // platform and credentials
  std::vector<StopSignal> stops;
  std::vector<std::string> ended;
};

// An adapter that runs until its stop fires (or at once, when `ends_at_once`).
Task<void> stand_in(std::shared_ptr<Started> log, std::string name, StopSignal stop, bool ends_at_once) {
  if (!ends_at_once) co_await wait_for_adapter_stop(stop);
  log->ended.push_back(name);
}

// An adapter that ignores its stop, holding something (a connection, say) until its task unwinds.
Task<void> holding_on(CancelToken released_by_test, std::shared_ptr<bool> released) {
  std::shared_ptr<void> held(nullptr, [released](void*) { *released = true; });
  co_await wait_for_adapter_stop(released_by_test);
}

struct Fixture {
  std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<ChannelSettings> settings = channel_settings_on(store);
  std::shared_ptr<Started> log = std::make_shared<Started>();
  std::vector<std::string> lines;
  std::shared_ptr<status::AdapterHeartbeats> heartbeats = std::make_shared<status::AdapterHeartbeats>();
  bool telegram_ends_at_once = false;
  std::chrono::milliseconds cleanup_limit{std::chrono::seconds(10)};
  // Set: Discord's adapter ignores its stop and waits for this instead.
  std::optional<CancelToken> discord_ignores_stop;
  std::shared_ptr<bool> discord_released = std::make_shared<bool>(false);

  std::unique_ptr<ChannelSupervisor> supervisor(const Executor& executor, bool with_slack = true) {
    AdapterStarters starters;
    auto log_ref = log;
    starters.discord = [log_ref, this](platform::framework::AppHandle, std::string token, StopSignal stop) {
      log_ref->order.push_back("discord " + token);
      if (discord_ignores_stop) return holding_on(*discord_ignores_stop, discord_released);
      return stand_in(log_ref, "discord", stop, false);
    };
    if (with_slack) {
      starters.slack = [log_ref](platform::framework::AppHandle, std::string bot, std::string app, StopSignal stop) {
        log_ref->order.push_back("slack " + bot + " " + app);
        return stand_in(log_ref, "slack", stop, false);
      };
    }
    starters.whatsapp = [log_ref](platform::framework::AppHandle, StopSignal stop) {
      log_ref->order.push_back("whatsapp");
      return stand_in(log_ref, "whatsapp", stop, false);
    };
    starters.telegram = [log_ref, this](platform::framework::AppHandle, std::string token, StopSignal stop) {
      log_ref->order.push_back("telegram " + token);
      log_ref->stops.push_back(stop);
      return stand_in(log_ref, "telegram", stop, telegram_ends_at_once);
    };
    return std::make_unique<ChannelSupervisor>(
        executor,
        SupervisorOptions{.settings = settings,
                          .starters = std::move(starters),
                          .cleanup_limit = cleanup_limit,
                          .log_line = [this](std::string line) { lines.push_back(std::move(line)); },
                          .heartbeats = heartbeats});
  }
};

// Each scenario runs on one thread's runtime, which returns once every adapter it started has ended.
Task<void> first_pass(Fixture* fixture) {
  auto supervisor = fixture->supervisor(co_await boost::asio::this_coro::executor);
  co_await supervisor->supervise(platform::framework::AppHandle(nullptr));
  std::vector<std::string> entries = co_await supervisor->entries();
  fixture->lines.push_back("entries: " + std::to_string(entries.size()));
  co_await supervisor->stop_all();
}

TEST(ChannelSupervisor, TheStoredSettingsStartTheirPlatformsInOrder) {
  struct Case {
    const char* name;
    std::string env;
    std::string config;
    std::vector<std::string> started;
  };
  const std::string telegram_block = "platforms:\n  telegram:\n    token: 1:t\n    home_channel:\n      chat_id: 42\n";
  const std::vector<Case> cases = {
      {"nothing stored", "", "", {}},
      {"all four, trimmed", "DISCORD_BOT_TOKEN= d \nSLACK_BOT_TOKEN=b\nSLACK_APP_TOKEN=a\nWHATSAPP_ENABLED=true\n", telegram_block,
       {"discord d", "slack b a", "whatsapp", "telegram 1:t"}},
      {"a blank Discord token, Slack without its app token", "DISCORD_BOT_TOKEN=  \nSLACK_BOT_TOKEN=b\nSLACK_APP_TOKEN= \n", "", {}},
      {"WhatsApp in bot mode without a number", "WHATSAPP_ENABLED=true\nWHATSAPP_MODE=bot\n", "", {}},
      {"a Telegram token without a home chat; the env token has no effect", "TELEGRAM_BOT_TOKEN=1:t\n",
       "platforms:\n  telegram:\n    token: 1:t\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    if (!c.env.empty()) fixture.store->values["channels.env"] = c.env;
    if (!c.config.empty()) fixture.store->values["channels.config"] = c.config;
    run_current_thread(first_pass(&fixture));
    EXPECT_EQ(fixture.log->order, c.started);
    EXPECT_EQ(fixture.lines, std::vector<std::string>{"entries: " + std::to_string(c.started.size())});
    EXPECT_EQ(fixture.log->ended.size(), c.started.size()) << "stop_all ends every adapter";
  }
}

Task<void> ended_then_restarted(Fixture* fixture) {
  auto supervisor = fixture->supervisor(co_await boost::asio::this_coro::executor, /*with_slack=*/false);
  co_await supervisor->supervise(platform::framework::AppHandle(nullptr));
  std::vector<std::string> entries = co_await supervisor->entries();
  const std::vector<std::string> telegram_only = {"telegram"};
  EXPECT_EQ(entries, telegram_only) << "an ended task keeps its entry";
  co_await supervisor->supervise(platform::framework::AppHandle(nullptr));
  EXPECT_EQ(fixture->log->order.size(), 1u) << "a second pass starts nothing";
  std::string platform = "telegram";
  co_await supervisor->restart(platform::framework::AppHandle(nullptr), platform);
  co_await supervisor->stop_all();
}

TEST(ChannelSupervisor, AnEndedAdapterStaysEndedUntilItsRestart) {
  Fixture fixture;
  fixture.telegram_ends_at_once = true;
  fixture.store->values["channels.config"] = "platforms:\n  telegram:\n    token: 1:t\n    home_channel:\n      chat_id: 42\n";
  fixture.store->values["channels.env"] = "SLACK_BOT_TOKEN=b\nSLACK_APP_TOKEN=a\n";
  run_current_thread(ended_then_restarted(&fixture));
  EXPECT_EQ(fixture.log->order, (std::vector<std::string>{"telegram 1:t", "telegram 1:t"}));
  EXPECT_EQ(fixture.lines.at(0), "[channels] slack: not built yet; its adapter does not start");
}

Task<void> stop_one_then_all(Fixture* fixture) {
  auto supervisor = fixture->supervisor(co_await boost::asio::this_coro::executor);
  co_await supervisor->supervise(platform::framework::AppHandle(nullptr));
  const auto seen = std::chrono::system_clock::now();
  fixture->heartbeats->record("telegram", seen);
  fixture->heartbeats->record("discord", seen);
  std::string telegram = "telegram", slack = "slack";
  co_await supervisor->stop(telegram);
  EXPECT_TRUE(fixture->log->stops.at(0).cancelled());
  const std::vector<std::string> ended = {"telegram"}, discord_only = {"discord"};
  EXPECT_EQ(fixture->log->ended, ended) << "the stop returns once the task ended";
  EXPECT_EQ(fixture->heartbeats->at("telegram"), seen) << "a single stop keeps the platform's last heartbeat";
  co_await supervisor->stop(slack);  // no entry: at once
  std::vector<std::string> left = co_await supervisor->entries();
  EXPECT_EQ(left, discord_only);
  co_await supervisor->stop_all();
  left = co_await supervisor->entries();
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(fixture->heartbeats->at("telegram"), std::nullopt) << "stopping them all empties the heartbeats";
  EXPECT_EQ(fixture->heartbeats->at("discord"), std::nullopt);
}

TEST(ChannelSupervisor, AStopWaitsForTheTaskAndStopAllEmptiesTheTables) {
  Fixture fixture;
  fixture.store->values["channels.config"] = "platforms:\n  telegram:\n    token: 1:t\n    home_channel:\n      chat_id: 42\n";
  fixture.store->values["channels.env"] = "DISCORD_BOT_TOKEN=d\n";
  run_current_thread(stop_one_then_all(&fixture));
  EXPECT_EQ(fixture.log->ended, (std::vector<std::string>{"telegram", "discord"}));
  EXPECT_TRUE(fixture.lines.empty());
}

Task<void> stop_all_past_a_stuck_adapter(Fixture* fixture, CancelToken release) {
  auto supervisor = fixture->supervisor(co_await boost::asio::this_coro::executor);
  co_await supervisor->supervise(platform::framework::AppHandle(nullptr));
  co_await supervisor->stop_all();
  EXPECT_TRUE(*fixture->discord_released) << "the task that outlasted its wait was ended, with what it held";
  release.cancel();  // lets a task that was left behind end, so that the runtime returns
}

TEST(ChannelSupervisor, StopAllEndsAnAdapterThatOutlastsItsWait) {
  Fixture fixture;
  fixture.store->values["channels.env"] = "DISCORD_BOT_TOKEN=d\nWHATSAPP_ENABLED=true\n";
  fixture.cleanup_limit = std::chrono::milliseconds(20);
  CancelToken release;
  fixture.discord_ignores_stop = release;
  run_current_thread(stop_all_past_a_stuck_adapter(&fixture, release));
  // Which adapter, and what became of the send it may have left, not a bare "timed out".
  EXPECT_EQ(fixture.lines, std::vector<std::string>{
                               "[channels] adapter cleanup failed: discord did not stop within 20 ms and was ended; a "
                               "message it was still sending is checked with it after the next start and sent again "
                               "only if it did not arrive"});
  EXPECT_EQ(fixture.log->ended, std::vector<std::string>{"whatsapp"}) << "the other adapter still stopped";
}

// The steps of one scenario: "save" stores WhatsApp's settings as its command does, "after save" is that
// command's restart, "pass" is start-up's supervision.
Task<void> save_and_pass(Fixture* fixture, std::vector<std::string> steps) {
  auto supervisor = fixture->supervisor(co_await boost::asio::this_coro::executor);
  const platform::framework::AppHandle app(nullptr);
  for (const std::string& step : steps) {
    if (step == "save") {
      std::vector<ChannelEnvChange> changes;
      changes.push_back(ChannelEnvChange{.key = std::string("WHATSAPP_ENABLED"), .value = std::string("true")});
      Status saved = co_await save_channels_env(*fixture->settings, std::move(changes));
      EXPECT_TRUE(saved) << saved.error().what();
    } else if (step == "after save") {
      co_await supervisor->restart_after_save(app, std::string(kPlatformWhatsApp));
    } else {
      co_await supervisor->supervise(app);
    }
  }
  co_await supervisor->stop_all();
}

TEST(ChannelSupervisor, ASettingsSaveAndStartUpsPassStartTheAdapterOnceInEitherOrder) {
  struct Case {
    std::vector<std::string> steps;
    std::size_t starts;
  };
  const std::vector<Case> cases = {
      {{"save", "pass", "after save"}, 1},
      {{"save", "after save", "pass"}, 1},
      {{"pass", "save", "after save"}, 1},
      // Running on the settings before the save: the save restarts it.
      {{"save", "pass", "save", "after save"}, 2},
  };
  for (const Case& c : cases) {
    Fixture fixture;
    run_current_thread(save_and_pass(&fixture, c.steps));
    EXPECT_EQ(fixture.log->order, std::vector<std::string>(c.starts, "whatsapp")) << ::testing::PrintToString(c.steps);
    EXPECT_EQ(fixture.log->ended.size(), c.starts) << ::testing::PrintToString(c.steps);
  }
}

// A pass that another channel's save runs while the adapter is held stopped (the WhatsApp session being
// discarded, say) waits until the held step is done, and only then starts the adapter again.
Task<void> pass_while_held(Fixture* fixture) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  auto supervisor = fixture->supervisor(executor);
  const platform::framework::AppHandle app(nullptr);
  co_await supervisor->supervise(app);
  TaskHandle pass;
  std::function<Task<Status>()> held = [&]() -> Task<Status> {
    pass = spawn_with_handle(executor, supervisor->supervise(app), "another channel's pass");
    // Turns of the runtime, not time: the pass gets every chance to run up to the supervisor's lock.
    for (int i = 0; i < 20; ++i) co_await sleep_for(std::chrono::steady_clock::duration::zero());
    fixture->lines.push_back("starts while held: " + std::to_string(fixture->log->order.size()));
    co_return fail("the held step's own failure");
  };
  Task<Status> holding = supervisor->stop_while(std::string(kPlatformWhatsApp), held);
  Status answered = co_await std::move(holding);
  fixture->lines.push_back(answered ? std::string("done") : answered.error().what());
  co_await pass.join();
  fixture->lines.push_back("starts after: " + std::to_string(fixture->log->order.size()));
  co_await supervisor->stop_all();
}

TEST(ChannelSupervisor, NoPassStartsAnAdapterWhileItIsHeldStopped) {
  Fixture fixture;
  fixture.store->values["channels.env"] = "WHATSAPP_ENABLED=true\n";
  run_current_thread(pass_while_held(&fixture));
  EXPECT_EQ(fixture.lines, (std::vector<std::string>{"starts while held: 1", "the held step's own failure",
                                                     "starts after: 2"}));
  EXPECT_EQ(fixture.log->ended, (std::vector<std::string>{"whatsapp", "whatsapp"})) << "stopped before the step ran";
}

Task<std::optional<int>> backoff_run(std::vector<std::chrono::seconds>* waited, std::vector<std::string>* lines,
                                     int failures, StopSignal stop, int stop_after_waits) {
  std::chrono::seconds delay{5};
  auto tries = std::make_shared<int>(0);
  std::function<Task<Result<int>>()> attempt = [tries, failures]() -> Task<Result<int>> {
    if (++*tries <= failures) co_return fail("Telegram did not confirm the bot identity");
    co_return *tries;
  };
  BackoffTimings timings;
  timings.pause = [waited, stop, stop_after_waits](std::chrono::steady_clock::duration d, StopSignal) -> Task<bool> {
    waited->push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    if (static_cast<int>(waited->size()) == stop_after_waits) stop.cancel();
    co_return stop.cancelled();
  };
  auto log_line = [lines](std::string line) { lines->push_back(std::move(line)); };
  co_return co_await connect_with_backoff<int>("telegram", stop, delay, std::move(attempt), timings, log_line);
}

TEST(ChannelSupervisor, TheIdentityBackOffDoublesUpToFiveMinutesAndEndsOnStop) {
  std::vector<std::chrono::seconds> waited;
  std::vector<std::string> lines;
  auto connected = run_current_thread(backoff_run(&waited, &lines, 8, StopSignal(), -1));
  EXPECT_EQ(connected, 9);
  using std::chrono::seconds;
  EXPECT_EQ(waited, (std::vector<seconds>{seconds(5), seconds(10), seconds(20), seconds(40), seconds(80), seconds(160),
                                          seconds(300), seconds(300)}));
  EXPECT_EQ(lines.at(0), "channels::telegram: Telegram did not confirm the bot identity; retrying in 5s");
  EXPECT_EQ(lines.at(6), "channels::telegram: Telegram did not confirm the bot identity; retrying in 300s");

  waited.clear();
  lines.clear();
  EXPECT_EQ(run_current_thread(backoff_run(&waited, &lines, 100, StopSignal(), 2)), std::nullopt);
  EXPECT_EQ(lines.size(), 2u) << "no attempt after the stop";

  StopSignal stopped;
  stopped.cancel();
  auto ready = []() -> Task<int> { co_return 1; };
  EXPECT_EQ(run_current_thread(run_unless_stopped(stopped, ready())), std::nullopt) << "the stop wins a tie";
}

}  // namespace
}  // namespace tavrin::channels
