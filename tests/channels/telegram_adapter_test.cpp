// The Telegram adapter: getUpdates replies converted into RemoteMessages (files, albums, refusals), and
// the poll loop against the Bot API fake with stand-ins for the conversation workers: what it admits,
// the offset it stores only past admitted messages, and its start-up refusals.
#include "channels/inbound/telegram.hpp"

#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_telegram.hpp"
#include "support/loopback_port.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;

json message_update(std::int64_t id, json message) {
  message["chat"] = {{"id", 42}, {"type", "private"}, {"first_name", "Ada"}};
  message["date"] = 1767000000;
  return {{"update_id", id}, {"message", std::move(message)}};
}

TEST(TelegramUpdates, OnlyMessagesWithTextOrFilesConvertAndAllIdsCount) {
  json reply = {{"ok", true},
                {"result",
                 {{{"update_id", 7}, {"edited_message", {{"message_id", 1}, {"chat", {{"id", 42}}}, {"text", "x"}}}},
                  message_update(8, {{"message_id", 2}, {"text", "hello"}, {"from", {{"id", 5}}}}),
                  message_update(9, {{"message_id", 3}, {"sticker", {{"file_id", "s"}}}})}}};
  auto batch = parse_get_updates_reply(reply.dump());
  ASSERT_TRUE(batch) << batch.error().what();
  ASSERT_EQ(batch->messages.size(), 1u);
  EXPECT_EQ(batch->max_update_id, 9);
  RemoteMessage message = telegram_remote_message(batch->messages[0]);
  EXPECT_EQ(remote_message_json(message).dump(),
            nlohmann::ordered_json::parse(R"({"conversation_key":"42","display_name":"Ada","sender_id":"5","source_message_id":"2",
              "source_timestamp":1767000000000,"text":"hello","is_self_chat":false,"verified_aliases":[],
              "source_metadata":null,"legacy_thread_id":null,"attachments":[],"media_group":null,
              "discovery_pending":null,"refusal":null})").dump());

  auto broken = parse_get_updates_reply("<html>");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().what().starts_with("unreadable getUpdates reply: "));
  EXPECT_EQ(parse_get_updates_reply(R"({"ok":false,"description":"Conflict"})").error().what(), "Conflict");
  EXPECT_EQ(parse_get_updates_reply(R"({"ok":false})").error().what(), "getUpdates failed");
  auto empty = parse_get_updates_reply(R"({"ok":true,"result":[]})");
  EXPECT_TRUE(empty && empty->messages.empty() && !empty->max_update_id);
}

TEST(TelegramUpdates, FilesBecomeAttachmentsOrRefusals) {
  struct Case {
    const char* name;
    json message;
    std::vector<std::string> attachments;  // kind:providerFileId:filename:mime:size
    std::optional<std::string> refusal;
  };
  auto file = [](const char* id) { return json{{"file_id", id}}; };
  const std::vector<Case> cases = {
      {"the largest photo, the later of a tie",
       {{"caption", "look"},
        {"photo", {{{"file_id", "p1"}, {"width", 90}, {"height", 90}}, {{"file_id", "p2"}, {"width", 320}, {"height", 320}},
                   {{"file_id", "p3"}, {"file_unique_id", "u3"}, {"width", 320}, {"height", 320}, {"file_size", 9}}}}},
       {"image:u3:photo.jpg:image/jpeg:9"},
       std::nullopt},
      {"an animation hides its document copy",
       {{"animation", file("a")}, {"document", file("d")}},
       {"animation:a:animation.mp4:video/mp4:-"},
       std::nullopt},
      {"a document with its name and type",
       {{"document", {{"file_id", "d"}, {"file_name", "r.pdf"}, {"mime_type", "application/pdf"}}}},
       {"document:d:r.pdf:application/pdf:-"},
       std::nullopt},
      {"voice and video rows", {{"voice", file("v")}, {"video", file("m")}},
       {"voice:v:voice.ogg:audio/ogg:-", "unsupported:m:video.mp4:video/mp4:-"}, std::nullopt},
      {"a size given as text", {{"text", "t"}, {"document", {{"file_id", "d"}, {"file_size", "12"}}}}, {},
       "Telegram supplied an invalid attachment size. Send the file again."},
      {"a size beyond the signed 64-bit range", {{"text", "t"}, {"voice", {{"file_id", "v"}, {"file_size", 9223372036854775808ULL}}}},
       {}, "Telegram supplied an invalid attachment size. Send the file again."},
      {"an empty photo list counts as content", {{"photo", json::array()}}, {},
       "Telegram supplied invalid photo metadata. Send the photo again."},
      {"a file without an id", {{"audio", {{"file_id", ""}}}}, {},
       "Telegram supplied invalid attachment metadata. Send the file again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inbound = convert_telegram_update(message_update(1, c.message));
    ASSERT_TRUE(inbound);
    std::vector<std::string> seen;
    for (const auto& a : inbound->attachments) {
      seen.push_back(std::string(chat::attachment_kind_name(a.kind)) + ":" + a.provider_file_id + ":" + a.filename + ":" +
                     a.mime_type.value_or("-") + ":" + (a.declared_size ? std::to_string(*a.declared_size) : "-"));
      EXPECT_TRUE(a.source.contains("fileId"));
    }
    EXPECT_EQ(seen, c.attachments);
    EXPECT_EQ(inbound->refusal, c.refusal);
    EXPECT_EQ(inbound->message_id, "update:1") << "no message_id";
  }
  auto album = convert_telegram_update(message_update(2, {{"text", "a"}, {"media_group_id", "g1"}}));
  EXPECT_EQ(album->media_group, (MediaGroup{"g1", std::nullopt}));
  EXPECT_EQ(album->chat_label, "Ada");
}

TEST(TelegramUpdates, TheTokenForm) {
  for (const char* good : {"123:abc", "1:x:y"}) EXPECT_TRUE(telegram_token_form_valid(good)) << good;
  for (const char* bad : {":abc", "12a:abc", "123:", "123abc", ""}) EXPECT_FALSE(telegram_token_form_valid(bad)) << bad;
}

// The workers and the app settings as the adapter sees them.
struct Workers {
  std::vector<RemoteMessage> admitted;
  std::map<std::string, std::string> settings;
  std::vector<std::string> lines;
  std::vector<std::chrono::seconds> pauses;
  int fail_admission_at = -1;  // the n-th admission (from 1) fails once
  int attempts = 0;
  std::size_t stop_after = 0;
  bool closed = false;
  StopSignal stop;
};

TelegramAdapterServices services_for(std::shared_ptr<Workers> workers, std::shared_ptr<test::MemorySecretStore> store,
                                     const test::FakeTelegram& telegram) {
  TelegramAdapterServices s;
  s.endpoints = {.telegram_api_base = telegram.api_base(), .http = HttpEnvironment{.extra_ca_file = telegram.ca_file()}};
  s.settings = channel_settings_on(store);
  s.register_adapter = [](std::shared_ptr<ChannelTransport> transport) -> Task<Result<AdapterHandlePtr>> {
    auto registration = std::make_shared<AdapterRegistration>();
    registration->identity = transport->identity();
    registration->transport = std::move(transport);
    co_return std::make_shared<AdapterHandle>(registration, std::weak_ptr<ConversationService>());
  };
  s.admit = [workers](AdapterHandlePtr, RemoteMessage message) -> Task<Result<AdmissionOutcome>> {
    if (++workers->attempts == workers->fail_admission_at) co_return fail("database is locked");
    workers->admitted.push_back(std::move(message));
    if (workers->admitted.size() == workers->stop_after) workers->stop.cancel();
    co_return AdmissionOutcome::Admitted;
  };
  s.close = [workers](AdapterHandlePtr) -> Task<void> {
    workers->closed = true;
    co_return;
  };
  s.get_setting = [workers](std::string key) -> Task<Result<std::optional<std::string>>> {
    auto it = workers->settings.find(key);
    co_return it == workers->settings.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  s.set_setting = [workers](std::string key, std::string value) -> Task<Status> {
    workers->settings[key] = value;
    co_return Status{};
  };
  s.attachment_client = [] { return Result<AttachmentClient>(AttachmentClient{}); };
  s.log_line = [workers](std::string line) { workers->lines.push_back(std::move(line)); };
  s.pause = [workers](std::chrono::steady_clock::duration d, StopSignal stop) -> Task<bool> {
    workers->pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    co_return stop.cancelled();
  };
  s.backoff.pause = s.pause;
  s.long_poll_seconds = 1;
  return s;
}

class TelegramAdapter : public ::testing::Test {
 protected:
  test::FakeTelegram telegram;
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();
  std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();

  void run(std::string token = "123:abc") {
    run_current_thread(run_telegram_adapter(services_for(workers, store, telegram), std::move(token), workers->stop));
  }
};

TEST_F(TelegramAdapter, AdmitsTheChatsMessageAndStoresTheOffsetPastIt) {
  workers->settings["channels.telegram.offset.123"] = "99";
  telegram.push_message(42, "hi");  // update 100
  workers->stop_after = 1;
  run();
  ASSERT_EQ(workers->admitted.size(), 1u);
  EXPECT_EQ(workers->admitted[0].conversation_key, "42");
  EXPECT_EQ(workers->admitted[0].text, "hi");
  EXPECT_EQ(workers->settings.at("channels.telegram.offset.123"), "100");
  EXPECT_EQ(telegram.requests("getUpdates").at(0).target,
            "/bot123:abc/getUpdates?timeout=1&allowed_updates=%5B%22message%22%5D&offset=100");
  EXPECT_TRUE(workers->closed);
  EXPECT_EQ(workers->lines, (std::vector<std::string>{"channels::telegram: listening", "channels::telegram: stopped"}));
}

TEST_F(TelegramAdapter, OnlyADecimalStoredOffsetIsPolledFrom) {
  telegram.push_message(42, "hi");  // update 100
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"41", "&offset=42"}, {"+41", "&offset=42"}, {"-3", "&offset=-2"},
      {"+-41", ""},         {" 41", ""},           {"4x", ""},
  };
  for (const auto& [stored, query] : cases) {
    SCOPED_TRACE(stored);
    workers = std::make_shared<Workers>();
    workers->settings["channels.telegram.offset.123"] = stored;
    workers->stop_after = 1;
    const std::size_t before = telegram.requests("getUpdates").size();
    run();
    const std::string first = telegram.requests("getUpdates").at(before).target;
    EXPECT_EQ(first, "/bot123:abc/getUpdates?timeout=1&allowed_updates=%5B%22message%22%5D" + query);
  }
}

TEST_F(TelegramAdapter, AFailedAdmissionKeepsTheRestOfTheBatchForTheNextPoll) {
  telegram.push_message(42, "one");    // 100
  telegram.push_message(42, "two");    // 101
  telegram.push_message(42, "three");  // 102
  workers->fail_admission_at = 2;
  workers->stop_after = 3;
  run();
  std::vector<std::string> texts;
  for (const auto& m : workers->admitted) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(workers->pauses, std::vector<std::chrono::seconds>{std::chrono::seconds(5)});
  EXPECT_EQ(workers->lines.at(1), "channels::telegram: durable acceptance failed: database is locked");
  auto polls = telegram.requests("getUpdates");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_TRUE(polls[1].target.ends_with("&offset=101")) << polls[1].target << ": the second and third are fetched again";
  EXPECT_EQ(workers->settings.at("channels.telegram.offset.123"), "102");
}

TEST_F(TelegramAdapter, TheHighestPossibleUpdateIdDoesNotWrapTheOffset) {
  const json update = {{"update_id", std::numeric_limits<std::int64_t>::max()},
                       {"message", {{"message_id", 1}, {"chat", {{"id", 42}}}, {"text", "last"}}}};
  telegram.script("getUpdates", {.body = json{{"ok", true}, {"result", {update}}}.dump()});
  workers->stop_after = 2;
  run();
  EXPECT_EQ(workers->settings.at("channels.telegram.offset.123"), "9223372036854775807");
  auto polls = telegram.requests("getUpdates");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_TRUE(polls[1].target.ends_with("&offset=9223372036854775807")) << polls[1].target;
}

TEST_F(TelegramAdapter, AReplyCutOffMidBodyIsReadAsAnEmptyReply) {
  telegram.script("getUpdates", {.chunks = {R"({"ok":true,"result":[)"}, .cut_after_chunks = true});
  auto services = services_for(workers, store, telegram);
  services.pause = [seen = workers](std::chrono::steady_clock::duration d, StopSignal stop) -> Task<bool> {
    seen->pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    stop.cancel();
    co_return true;
  };
  run_current_thread(run_telegram_adapter(std::move(services), "123:abc", workers->stop));
  ASSERT_EQ(workers->lines.size(), 3u);
  EXPECT_TRUE(workers->lines[1].starts_with("channels::telegram: unreadable getUpdates reply: ")) << workers->lines[1];
  EXPECT_EQ(workers->pauses, std::vector<std::chrono::seconds>{std::chrono::seconds(5)});
  EXPECT_EQ(workers->lines[2], "channels::telegram: stopped");
}

TEST_F(TelegramAdapter, ARepeatingUnreadableReplyIsLoggedEachTimeAndShort) {
  // 900 KiB of text ending in a control character, poll after poll.
  telegram.script("getUpdates", {.body = R"({"ok":true,"result":[")" + std::string(900 * 1024, 'a') + "\x01\"]}"});
  auto services = services_for(workers, store, telegram);
  services.pause = [seen = workers](std::chrono::steady_clock::duration d, StopSignal stop) -> Task<bool> {
    seen->pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    if (seen->pauses.size() == 3) stop.cancel();
    co_return seen->pauses.size() == 3;
  };
  run_current_thread(run_telegram_adapter(std::move(services), "123:abc", workers->stop));
  EXPECT_EQ(workers->pauses.size(), 3u);
  // The log keeps every failed poll; the program's line writer says one condition on the terminal once.
  ASSERT_EQ(workers->lines.size(), 5u) << "listening, the failure of each poll, stopped";
  EXPECT_TRUE(workers->lines[1].starts_with("channels::telegram: unreadable getUpdates reply: ")) << workers->lines[1];
  EXPECT_LT(workers->lines[1].size(), 1024u);
  EXPECT_NE(workers->lines[1].find("bytes)"), std::string::npos) << workers->lines[1];
  EXPECT_EQ(workers->lines[2], workers->lines[1]);
  EXPECT_EQ(workers->lines[3], workers->lines[1]);
  EXPECT_EQ(workers->lines[4], "channels::telegram: stopped");

  EXPECT_EQ(parse_get_updates_reply(R"({"ok":false,"description":")" + std::string(5000, 'd') + "\"}").error().what(),
            std::string(64, 'd') + "\u2026 (5000 bytes)");
}

TEST_F(TelegramAdapter, StartUpRefusalsEndTheTaskWithTheirLine) {
  run("not-a-token");
  EXPECT_EQ(workers->lines, std::vector<std::string>{"channels::telegram: invalid bot token format; the bot will not start"});
  EXPECT_TRUE(telegram.all_requests().empty());

  // An identity the service does not confirm is retried after the back-off; a stop during it ends quietly.
  workers->lines.clear();
  telegram.script("getMe", {.status = 200, .body = R"({"ok":true,"result":{"id":1,"is_bot":false}})"});
  auto services = services_for(workers, store, telegram);
  services.backoff.pause = [](std::chrono::steady_clock::duration, StopSignal stop) -> Task<bool> {
    stop.cancel();
    co_return true;
  };
  run_current_thread(run_telegram_adapter(std::move(services), "123:abc", workers->stop));
  EXPECT_EQ(workers->lines,
            std::vector<std::string>{"channels::telegram: Telegram did not confirm the bot identity; retrying in 5s"});
  EXPECT_FALSE(workers->closed);
}

// A failed exchange is logged with the client's own words, never the request's address (its path is the token's).
TEST_F(TelegramAdapter, AnUnreachableServiceIsLoggedWithoutTheRequestAddress) {
  auto services = services_for(workers, store, telegram);
  services.endpoints.telegram_api_base = "https://127.0.0.1:" + std::to_string(test::free_loopback_port());
  services.backoff.pause = [](std::chrono::steady_clock::duration, StopSignal stop) -> Task<bool> {
    stop.cancel();
    co_return true;
  };
  run_current_thread(run_telegram_adapter(std::move(services), "123:abc", workers->stop));
  ASSERT_EQ(workers->lines.size(), 1u);
  const std::string& line = workers->lines[0];
  EXPECT_TRUE(line.starts_with("channels::telegram: ")) << line;
  EXPECT_TRUE(line.ends_with("; retrying in 5s")) << line;
  EXPECT_EQ(line.find("https://"), std::string::npos) << line;
  EXPECT_EQ(line.find("123:abc"), std::string::npos) << line;
}

}  // namespace
}  // namespace tavrin::channels
