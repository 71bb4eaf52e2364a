// The channel settings as their writers see them: channels.env merged line by line on save (and refused
// whole when a value would add a line), one lock per document across each read-modify-write, and the
// channels.config document whose Telegram block is replaced with every scalar keeping its kind.
#include "channels/settings.hpp"

#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "channels/telegram.hpp"
#include "support/memory_secret_store.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;

// A store whose reads and writes let other coroutines run in between, as the database thread does.
class YieldingSecretStore : public test::MemorySecretStore {
 public:
  Task<Result<std::optional<std::string>>> read_secret(std::string key) const override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return co_await test::MemorySecretStore::read_secret(std::move(key));
  }
  Task<Status> set_secret(std::string key, std::string value) const override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return co_await test::MemorySecretStore::set_secret(std::move(key), std::move(value));
  }
};

TEST(ChannelEnvSave, ChangesMergeIntoTheStoredLines) {
  struct Case {
    const char* name;
    std::string stored;
    std::vector<ChannelEnvChange> changes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"comment kept, A rewritten in place, B dropped, C appended", "# note\nB=2\n  A = 1 \n",
       {{"A", "new"}, {"C", "3"}, {"B", std::nullopt}}, "# note\nA=new\nC=3"},
      {"a last line without LF, new keys sorted by line", "OLD=1", {{"Y", "y"}, {"X", "x"}}, "OLD=1\nX=x\nY=y"},
      {"CRLF read like LF, written back with LF", "A=1\r\nB=2\r\n", {{"B", "two"}}, "A=1\nB=two"},
      {"a CR without LF after it stays part of its line", "A=1\r\nOLD=1\r", {{"B", "2"}}, "A=1\nOLD=1\r\nB=2"},
      {"an empty value keeps the key", "A=1\n", {{"A", ""}}, "A="},
      {"keys compare exactly", "KEY=1\n", {{"key", "2"}}, "KEY=1\nkey=2"},
      {"the later change of one key wins", "", {{"A", "1"}, {"A", "2"}}, "A=2"},
      {"lines without = and blank lines survive", "junk\n\nA=1\n", {{"A", std::nullopt}}, "junk\n"},
      {"only the first line of a doubled key is rewritten", "K=1\nK=2\n", {{"K", "3"}}, "K=3\nK=2"},
      {"removing the only key leaves nothing", "A=1\n", {{"A", std::nullopt}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_channels_env(c.stored, c.changes), c.expected);
  }
}

TEST(ChannelEnvSave, ASaveWritesTheMergedTextOrDeletesAnEmptyEntry) {
  auto store = std::make_shared<test::MemorySecretStore>();
  auto settings = channel_settings_on(store);
  ASSERT_TRUE(run_current_thread(save_channels_env(*settings, {{"GONE", std::nullopt}})));
  EXPECT_FALSE(store->values.contains("channels.env")) << "removals on an absent entry write nothing";

  ASSERT_TRUE(run_current_thread(save_channels_env(*settings, {{"B", "2"}, {"A", "1"}})));
  EXPECT_EQ(store->values.at("channels.env"), "A=1\nB=2\n");
  EXPECT_EQ(*run_current_thread(load_channels_env(*settings)), (ChannelEnv{{"A", "1"}, {"B", "2"}}));

  ASSERT_TRUE(run_current_thread(save_channels_env(*settings, {{"A", std::nullopt}, {"B", std::nullopt}})));
  EXPECT_FALSE(store->values.contains("channels.env")) << "a save leaving no line deletes the entry";

  store->broken_writes = true;
  EXPECT_EQ(run_current_thread(save_channels_env(*settings, {{"A", "1"}})).error().what(), "Could not store a credential");
}

// A value with a line break would add a line that wins on read: the whole save is refused.
TEST(ChannelEnvSave, AValueOrKeyWithALineBreakRefusesTheWholeSave) {
  auto store = std::make_shared<test::MemorySecretStore>();
  store->values["channels.env"] = "TELEGRAM_ALLOWED_USERS=42\n";
  auto settings = channel_settings_on(store);
  const std::vector<std::vector<ChannelEnvChange>> refused = {
      {{"TELEGRAM_ALLOWED_USERS", "1\nTELEGRAM_ALLOWED_USERS=666"}},
      {{"SLACK_BOT_TOKEN", "ok"}, {"SLACK_APP_TOKEN", "x\ry"}},
      {{"A", std::string("x\0y", 3)}},
      {{"A\nB", "1"}},
  };
  for (const auto& changes : refused) {
    Status saved = run_current_thread(save_channels_env(*settings, changes));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().what(), kSettingsLineBreak);
  }
  EXPECT_EQ(store->values.at("channels.env"), "TELEGRAM_ALLOWED_USERS=42\n");
  EXPECT_EQ(store->writes, 0);
}

Task<void> save_one(std::shared_ptr<ChannelSettings> settings, int n, std::shared_ptr<int> done) {
  std::vector<ChannelEnvChange> changes = {{"KEY_" + std::to_string(n), std::to_string(n)}};
  Status saved = co_await save_channels_env(*settings, std::move(changes));
  EXPECT_TRUE(saved);
  ++*done;
}

Task<void> save_twenty(std::shared_ptr<ChannelSettings> settings) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto done = std::make_shared<int>(0);
  for (int i = 0; i < 20; ++i) spawn(executor, save_one(settings, i, done));
  while (*done < 20) co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// Twenty saves of different keys at once: each reads, merges and writes under the document's lock, so
// none undoes another.
TEST(ChannelEnvSave, OverlappingSavesKeepEveryChange) {
  auto store = std::make_shared<YieldingSecretStore>();
  run_current_thread(save_twenty(channel_settings_on(store)));
  EXPECT_EQ(parse_channels_env(store->values.at("channels.env")).size(), 20u);
}

TEST(ChannelsConfig, TheHomeTargetIsTheTrimmedTokenAndChat) {
  struct Case {
    std::string yaml;
    std::optional<TelegramHomeTarget> target;
  };
  const std::string block = "platforms:\n  telegram:\n    token: ";
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {block + "'1:t'\n    home_channel:\n      chat_id: ' 42 '\n", TelegramHomeTarget{"1:t", "42"}},
      {block + "1:t\n    home_channel:\n      chat_id: -1001234\n", TelegramHomeTarget{"1:t", "-1001234"}},
      // A quoted id is the text written, as the settings write it; a plain number is read in decimal, so
      // a leading zero or sign drops, and a number written otherwise (hex, a float) names no chat.
      {block + "1:t\n    home_channel:\n      chat_id: '0x1F'\n", TelegramHomeTarget{"1:t", "0x1F"}},
      {block + "1:t\n    home_channel:\n      chat_id: \"0123\"\n", TelegramHomeTarget{"1:t", "0123"}},
      {block + "1:t\n    home_channel:\n      chat_id: 0123\n", TelegramHomeTarget{"1:t", "123"}},
      {block + "1:t\n    home_channel:\n      chat_id: +42\n", TelegramHomeTarget{"1:t", "42"}},
      {block + "1:t\n    home_channel:\n      chat_id: 0x1F\n", std::nullopt},
      {block + "1:t\n    home_channel:\n      chat_id: 1e5\n", std::nullopt},
      {block + "'  '\n    home_channel:\n      chat_id: 42\n", std::nullopt},
      {block + "1:t\n", std::nullopt},
      {block + "1:t\n    home_channel:\n      chat_id: [42]\n", std::nullopt},
      {"- a list\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = parse_channels_config(c.yaml);
    ASSERT_TRUE(config) << config.error().what();
    EXPECT_EQ(telegram_home_target_from_config(*config), c.target);
  }
  auto broken = parse_channels_config("platforms: [unclosed");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().what().starts_with("Failed to parse stored channel config: "));
}

TEST(ChannelsConfig, WritingTheTelegramBlockKeepsEverythingElseAndEachScalarsKind) {
  auto store = std::make_shared<test::MemorySecretStore>();
  store->values["channels.config"] =
      "mcp_servers:\n  - name: x\n    port: '8080'\n    debug: true\n"
      "platforms:\n  discord:\n    token: d\n  telegram:\n    token: old\n    extra: gone\n"
      "zone: '007'\n";
  auto settings = channel_settings_on(store);
  ASSERT_TRUE(run_current_thread(write_telegram_channel_block(*settings, "123:abc", "42")));
  auto config = parse_channels_config(store->values.at("channels.config"));
  ASSERT_TRUE(config);
  EXPECT_EQ(telegram_home_target_from_config(*config), (TelegramHomeTarget{"123:abc", "42"}));
  const YAML::Node root = config->root;
  EXPECT_EQ(root["platforms"]["discord"]["token"].as<std::string>(), "d");
  EXPECT_FALSE(root["platforms"]["telegram"]["extra"]) << "the block is replaced as a whole";
  EXPECT_EQ(root["platforms"]["telegram"]["home_channel"]["name"].as<std::string>(), "Tavrin");
  EXPECT_EQ(root["platforms"]["telegram"]["enabled"].Tag(), "?") << "enabled stays a plain boolean";
  // Strings that look like numbers come back quoted (strings); booleans and order stay.
  EXPECT_EQ(root["platforms"]["telegram"]["home_channel"]["chat_id"].Tag(), "!");
  EXPECT_EQ(root["zone"].Tag(), "!");
  EXPECT_EQ(root["mcp_servers"][0]["port"].Tag(), "!");
  EXPECT_EQ(root["mcp_servers"][0]["debug"].Tag(), "?");
  std::vector<std::string> keys;
  for (const auto& entry : root) keys.push_back(entry.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"mcp_servers", "platforms", "zone"}));

  // A root that is no mapping, or a `platforms` that is none, is replaced by one.
  for (const char* odd : {"- a\n- b\n", "platforms: text\nother: 1\n"}) {
    store->values["channels.config"] = odd;
    ASSERT_TRUE(run_current_thread(write_telegram_channel_block(*settings, "t", "7")));
    auto rewritten = parse_channels_config(store->values.at("channels.config"));
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(telegram_home_target_from_config(*rewritten), (TelegramHomeTarget{"t", "7"})) << odd;
  }
}

TEST(ChannelsConfig, OnlyASaveThatLandedIsCounted) {
  auto store = std::make_shared<test::MemorySecretStore>();
  auto settings = channel_settings_on(store);
  ASSERT_TRUE(run_current_thread(write_telegram_channel_block(*settings, "t", "7")));
  ASSERT_TRUE(run_current_thread(save_channels_env(*settings, {{"SLACK_BOT_TOKEN", "s"}})));
  EXPECT_EQ(settings->saves->load(), 2u);
  // A failed write leaves the adapters' settings as they were: nothing to restart for.
  store->broken_writes = true;
  EXPECT_FALSE(run_current_thread(write_telegram_channel_block(*settings, "u", "8")));
  EXPECT_FALSE(run_current_thread(save_channels_env(*settings, {{"SLACK_BOT_TOKEN", "x"}})));
  EXPECT_EQ(settings->saves->load(), 2u);
}

TEST(ChannelsConfig, WriteTelegramConfigStoresTheEnvLineFirstAndFailsOnAnUnreadableDocument) {
  auto store = std::make_shared<test::MemorySecretStore>();
  store->values["channels.env"] = "TELEGRAM_BOT_TOKEN=legacy\nSLACK_BOT_TOKEN=s\n";
  store->values["channels.config"] = "platforms: [unclosed";
  auto settings = channel_settings_on(store);
  Status written = run_current_thread(write_telegram_config(*settings, "123:abc", "42"));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().what().starts_with("Failed to parse stored channel config: "));
  EXPECT_EQ(store->values.at("channels.env"), "SLACK_BOT_TOKEN=s\nTELEGRAM_ALLOWED_USERS=42\n");
  EXPECT_EQ(store->values.at("channels.config"), "platforms: [unclosed");

  // Empty values are stored as given and leave no home target.
  store->values.erase("channels.config");
  ASSERT_TRUE(run_current_thread(write_telegram_config(*settings, "123:abc", "")));
  EXPECT_EQ(*run_current_thread(read_telegram_config(*settings)), nlohmann::ordered_json(nullptr));
  ASSERT_TRUE(run_current_thread(write_telegram_config(*settings, "123:abc", "42")));
  EXPECT_EQ(run_current_thread(read_telegram_config(*settings))->dump(), R"({"bot_token":"123:abc","chat_id":"42"})");
}

}  // namespace
}  // namespace tavrin::channels
