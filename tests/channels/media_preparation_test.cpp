// One attachment's preparation driven from its claim to the recorded outcome through a fake transport:
// how each kind of failure is recorded within the budgets, a stop puts it back, and an outcome the row
// no longer takes leaves no files behind.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel_store_fixture.hpp"
#include "channels/conversations/media.hpp"
#include "channels/conversations/service.hpp"
#include "channels/inbound/media_http.hpp"
#include "channels/inbound/telegram.hpp"
#include "channels/settings.hpp"
#include "chat/attachments.hpp"
#include "fakes/fake_telegram.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/app.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_secret_store.hpp"
#include "support/run_program.hpp"

namespace tavrin::channels {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = AttachmentFetchFailure::Kind;

// A small JPEG of the chat attachment fixtures.
std::string test_photo() {
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  const fs::path root = source ? fs::path(source) : fs::path(__FILE__).parent_path().parent_path().parent_path();
  std::ifstream in(root / "tests" / "chat" / "fixtures" / "still.jpg", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Answers each fetch with the next scripted failure (none left: writes a few bytes and succeeds).
class PreparationTransport final : public ChannelTransport {
 public:
  ChannelIdentity identity() override { return {"telegram", "bot", "@bot"}; }
  MessageLimit message_limit() override { return {4096, MessageLengthUnit::Utf16CodeUnits}; }
  std::optional<std::string> next_wire_id() override { return std::nullopt; }
  Task<InboundCheck> check_inbound(RemoteMessage) override { co_return inbound; }
  Task<std::optional<std::string>> check_chat_authorization(std::string) override { co_return std::nullopt; }
  Task<ChannelSendResult> send(OutboundChannelMessage) override { co_return SendNotDispatched{"not here"}; }
  Task<AttachmentFetch> fetch_attachment(RemoteMessage, chat::RemoteAttachment, fs::path destination,
                                         CancelToken) override {
    ++fetches;
    std::ofstream(destination) << "partial";
    if (on_fetch) on_fetch();
    if (failures.empty()) co_return AttachmentFetch{};
    AttachmentFetchFailure failure = failures.front();
    failures.erase(failures.begin());
    co_return std::unexpected(failure);
  }

  Task<AttachmentDiscovery> discover_attachments(RemoteMessage message, CancelToken cancel) override {
    if (on_fetch) on_fetch();
    if (!discovered) co_return co_await ChannelTransport::discover_attachments(std::move(message), cancel);
    co_return *discovered;
  }

  InboundCheck inbound = InboundAllowed{};
  std::optional<AttachmentDiscovery> discovered;  // none: the interface's default
  std::vector<AttachmentFetchFailure> failures;
  std::function<void()> on_fetch;
  int fetches = 0;
};

class ChannelPreparation : public testing::ChannelStoreTest {
 protected:
  void SetUp() override {
    ChannelStoreTest::SetUp();
    (void)platform::set_account_context("records");  // once per process
  }

  void admit_attachment(std::optional<std::uint64_t> declared = std::nullopt,
                        chat::AttachmentKind kind = chat::AttachmentKind::document, const std::string& chat_id = "chat-1") {
    RemoteMessage message = text_message("m1", "see this");
    message.attachments.push_back(file("f1"));
    message.attachments[0].declared_size = declared;
    message.attachments[0].kind = kind;
    auto admitted = admit(std::move(message), testing::kNow, chat(chat_id));
    ASSERT_TRUE(admitted) << admitted.error().what();
    attachment_ = value("SELECT a.id FROM channel_attachments a JOIN channel_turns t ON t.id=a.turn_id JOIN "
                        "channel_conversations c ON c.id=t.conversation_id WHERE c.external_id='" + chat_id + "'");
  }

  ChannelMediaServices services() {
    ChannelMediaServices out{.db = db()};
    out.launch_id = "launch-1";
    out.service_stop = service_stop_;
    out.media_stop = service_stop_;
    out.registration = [this](std::string) -> Task<std::shared_ptr<AdapterRegistration>> {
      if (!connected_) co_return nullptr;
      auto registration = std::make_shared<AdapterRegistration>();
      registration->transport = telegram_photo_bot_ ? telegram_photo_bot_ : std::shared_ptr<ChannelTransport>(transport_);
      registration->identity = registration->transport->identity();
      registration_ = registration;
      co_return registration;
    };
    out.register_media_task = [this](const std::string& key, CancelToken stop) {
      tasks_[key] = stop;
      ++registered_;
    };
    out.remove_media_task = [this](const std::string& key) { tasks_.erase(key); };
    out.emit_changed = [this](std::string conversation) -> Task<void> {
      changed_.push_back(conversation);
      co_return;
    };
    out.wake_workers = [this] { ++wakes_; };
    out.preparation.turn_status = [this](std::string turn) -> Task<Result<std::optional<std::string>>> {
      co_return std::optional<std::string>(value("SELECT status FROM channel_turns WHERE id='" + turn + "'"));
    };
    out.clock = clock_;
    out.timings.retry_wait = std::chrono::milliseconds(1);
    out.timings.late_wait = std::chrono::hours(1);
    // The retry wait passes on the test's clock, at once.
    out.timings.sleep = [clock = clock_](std::chrono::steady_clock::duration d) -> Task<void> {
      clock->advance(d);
      co_return;
    };
    return out;
  }

  void prepare() { run_current_thread(prepare_channel_attachment(services(), attachment_)); }
  std::string row() {
    return value("SELECT status||'|'||attempts||'|'||CASE WHEN status='pending' THEN retry_at-" + std::to_string(now_ms()) +
                 " ELSE '' END||'|'||COALESCE(error,'-') FROM channel_attachments WHERE id='" + attachment_ + "'");
  }
  // The conversation and turn of a message that announced two files still to be discovered, its announcement
  // stored on the turn as the admission leaves it.
  std::pair<std::string, std::string> turn_awaiting_files(const std::string& chat_id) {
    RemoteMessage message = text_message("m1", "files coming");
    message.discovery_pending = nlohmann::json{{"files", 2}};
    auto admitted = admit(message, testing::kNow, chat(chat_id));
    EXPECT_TRUE(admitted && admitted->conversation_id);
    if (!admitted || !admitted->conversation_id) return {};
    const std::string conversation = *admitted->conversation_id;
    const std::string turn = value("SELECT id FROM channel_turns WHERE conversation_id='" + conversation + "'");
    auto stored = remote_message_text(message);
    EXPECT_TRUE(stored);
    if (stored) exec("UPDATE channel_turns SET discovery_json='" + *stored + "' WHERE id='" + turn + "'");
    return {conversation, turn};
  }

  std::shared_ptr<ChannelTransport> telegram_photo_bot_;  // registered instead of transport_ when set
  std::shared_ptr<AdapterRegistration> registration_;     // the latest one handed out
  std::shared_ptr<PreparationTransport> transport_ = std::make_shared<PreparationTransport>();
  CancelToken service_stop_;
  bool connected_ = true;
  std::string attachment_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(testing::kNow + 1000));
  std::int64_t now_ms() const { return static_cast<std::int64_t>(unix_millis(clock_->system_now())); }
  std::map<std::string, CancelToken> tasks_;
  int registered_ = 0;
  std::vector<std::string> changed_;
  int wakes_ = 0;
};

TEST_F(ChannelPreparation, CountedFailuresBackOffUntilTheThirdFailsTheAttachment) {
  admit_attachment();
  transport_->failures = {{Kind::Transient, "try later"}, {Kind::Transient, "try later"}, {Kind::Transient, "still no"}};
  prepare();
  EXPECT_EQ(row(), "pending|1|10000|try later");
  clock_->advance(std::chrono::milliseconds(10'000));
  prepare();
  EXPECT_EQ(row(), "pending|2|20000|try later");
  clock_->advance(std::chrono::milliseconds(20'000));
  prepare();
  EXPECT_EQ(row().substr(0, 9), "failed|3|");
  EXPECT_EQ(transport_->fetches, 3);
  EXPECT_EQ(registered_, 3);
  EXPECT_TRUE(tasks_.empty());
  EXPECT_EQ(changed_.size(), 3u);
  EXPECT_EQ(wakes_, 3);
  // Not pending any more: nothing is claimed.
  prepare();
  EXPECT_EQ(transport_->fetches, 3);
}

TEST_F(ChannelPreparation, EachOutcomeIsRecordedAsItsKindSays) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> declared;
    chat::AttachmentKind kind;
    std::vector<AttachmentFetchFailure> failures;
    InboundCheck inbound;
    bool connected;
    std::string row;
  };
  const Case cases[] = {
      {"declared too large", 10'485'761, chat::AttachmentKind::document, {}, InboundAllowed{}, true,
       "failed|0||This attachment exceeds the 10 MiB limit."},
      {"fetched too large", std::nullopt, chat::AttachmentKind::document, {{Kind::TooLarge, ""}}, InboundAllowed{}, true,
       "failed|0||This attachment exceeds the 10 MiB limit."},
      {"unsupported", std::nullopt, chat::AttachmentKind::unsupported, {}, InboundAllowed{}, true,
       "failed|0||This attachment format isn't supported."},
      {"permanent", std::nullopt, chat::AttachmentKind::document, {{Kind::Permanent, "Gone from the server."}},
       InboundAllowed{}, true, "failed|0||Gone from the server."},
      {"wait, then again at once", std::nullopt, chat::AttachmentKind::document,
       {{Kind::RetryAfterWait, "Still uploading."}}, InboundAllowed{}, true, "pending|0|0|Still uploading."},
      {"sender no longer allowed", std::nullopt, chat::AttachmentKind::document, {}, InboundRefused{"Not allowed."}, true,
       "failed|0||Not allowed."},
      {"channel briefly unavailable", std::nullopt, chat::AttachmentKind::document, {}, InboundUnavailable{"offline"},
       true, "pending|0|10000|-"},
      {"adapter away", std::nullopt, chat::AttachmentKind::document, {}, InboundAllowed{}, false, "pending|0|10000|-"},
  };
  int chat_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admit_attachment(c.declared, c.kind, "chat-" + std::to_string(++chat_number));
    transport_ = std::make_shared<PreparationTransport>();
    transport_->failures = c.failures;
    transport_->inbound = c.inbound;
    connected_ = c.connected;
    prepare();
    EXPECT_EQ(row(), c.row);
  }
}

TEST_F(ChannelPreparation, AStopPutsItBackAndAnOutcomeNotTakenLeavesNoFiles) {
  admit_attachment();
  // The service stops while the file downloads: back in the queue, not counted.
  transport_->failures = {{Kind::Permanent, "would have failed"}};
  transport_->on_fetch = [this] { service_stop_.cancel(); };
  prepare();
  EXPECT_EQ(row(), "pending|0|10000|-");

  // The turn is cancelled while the file downloads: the row no longer takes the outcome and the files
  // the attempt wrote go.
  service_stop_ = CancelToken();
  clock_->advance(std::chrono::milliseconds(10'000));
  transport_ = std::make_shared<PreparationTransport>();
  transport_->failures = {{Kind::Transient, "later"}};
  transport_->on_fetch = [this] {
    exec("UPDATE channel_turns SET status='cancelled'");
    exec("UPDATE channel_attachments SET status='cleared'");
  };
  prepare();
  EXPECT_EQ(row().substr(0, 9), "cleared|0");
  auto folder = chat::thread_attachments_dir(value("SELECT thread_id FROM channel_conversations"));
  EXPECT_TRUE(fs::is_empty(*folder)) << "the staged download is gone";
}

// The adapter stops (or reconnects) while it answers: whatever it answered, a file goes back to the queue
// uncounted and a discovery records nothing, so both are tried again on the next registration.
TEST_F(ChannelPreparation, AnAnswerGivenWhileTheAdapterStoppedIsPutBack) {
  const std::vector<std::vector<AttachmentFetchFailure>> answers = {
      {AttachmentFetchFailure{Kind::Transient, "cut short"}},
      {AttachmentFetchFailure{Kind::Permanent, "would have failed"}},
      {},  // the file came in whole
  };
  int chat_number = 0;
  for (const std::vector<AttachmentFetchFailure>& failures : answers) {
    SCOPED_TRACE(failures.empty() ? "fetched" : failures[0].message);
    admit_attachment(std::nullopt, chat::AttachmentKind::document, "chat-" + std::to_string(++chat_number));
    transport_ = std::make_shared<PreparationTransport>();
    transport_->failures = failures;
    transport_->on_fetch = [this] { registration_->cancellation.cancel(); };
    prepare();
    EXPECT_EQ(row(), "pending|0|10000|-");
    EXPECT_EQ(transport_->fetches, 1);
  }

  const auto [conversation, turn] = turn_awaiting_files("chat-discovery");
  ASSERT_FALSE(turn.empty());
  const std::string before = value("SELECT ifnull(discovery_retry_at,'-')||'|'||discovery_active_ms FROM channel_turns "
                                   "WHERE id='" + turn + "'");
  transport_ = std::make_shared<PreparationTransport>();
  transport_->discovered = AttachmentDiscovery{std::vector<chat::RemoteAttachment>{file("a")}};
  transport_->on_fetch = [this] { registration_->cancellation.cancel(); };
  changed_.clear();
  run_current_thread(discover_turn_attachments(services(), conversation, turn));
  EXPECT_EQ(value("SELECT (discovery_json IS NOT NULL)||'|'||ifnull(discovery_retry_at,'-')||'|'||discovery_active_ms||'|'||"
                  "(SELECT count(*) FROM channel_attachments WHERE turn_id='" + turn + "') FROM channel_turns WHERE id='" +
                  turn + "'"),
            "1|" + before + "|0");
  EXPECT_TRUE(changed_.empty());
  EXPECT_TRUE(tasks_.empty());
}

// The active time and the retry wait are read on the owner's clock: the test moves it where the real
// program would wait (or the machine would sleep), and nothing waits for real.
TEST_F(ChannelPreparation, ActiveTimeAndRetryWaitAreMeasuredOnTheOwnersClock) {
  struct Case {
    const char* name;
    AttachmentFetchFailure failure;
    std::chrono::milliseconds during_fetch;  // the clock moves while the file downloads
    std::chrono::milliseconds over_wait;     // and this much past the retry wait
    std::string row;                         // as row(), then |active_ms
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"a counted failure charges the download's time", {Kind::Transient, "later"}, milliseconds(1500), milliseconds(0),
       "pending|1|10000|later|1500"},
      {"a gap while downloading (the machine slept) is not charged", {Kind::Transient, "later"}, milliseconds(5000),
       milliseconds(0), "pending|0|10000|-|0"},
      {"a wait on time is charged as waited", {Kind::RetryAfterWait, "Still uploading."}, milliseconds(0),
       milliseconds(0), "pending|0|0|Still uploading.|10000"},
      {"a late wait is not charged", {Kind::RetryAfterWait, "Still uploading."}, milliseconds(0), milliseconds(2000),
       "pending|0|10000|-|0"},
  };
  int chat_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admit_attachment(std::nullopt, chat::AttachmentKind::document, "chat-" + std::to_string(++chat_number));
    transport_ = std::make_shared<PreparationTransport>();
    transport_->failures = {c.failure};
    transport_->on_fetch = [this, by = c.during_fetch] { clock_->advance(by); };
    ChannelMediaServices with = services();
    with.timings.retry_wait = std::chrono::seconds(10);
    with.timings.late_wait = std::chrono::seconds(11);
    int sleeps = 0;
    with.timings.sleep = [this, &sleeps, over = c.over_wait](std::chrono::steady_clock::duration d) -> Task<void> {
      ++sleeps;
      clock_->advance(d + over);
      co_return;
    };
    run_current_thread(prepare_channel_attachment(std::move(with), attachment_));
    EXPECT_EQ(row() + "|" + value("SELECT active_ms FROM channel_attachments WHERE id='" + attachment_ + "'"), c.row);
    EXPECT_EQ(sleeps, c.failure.kind == Kind::RetryAfterWait ? 1 : 0);
  }
}

// The program's timing overrides shorten how long an attachment put back in the queue waits: the service
// built with them hands its step to the media work, which backs off and puts back by it.
TEST_F(ChannelPreparation, TheServicesRetryStepSetsWhenAPutBackAttachmentIsDue) {
  platform::framework::AppBuilder builder(platform::framework::AppConfig{});
  builder.bridge(false).executor(executor());
  auto app = std::move(builder).build();
  ASSERT_TRUE(app) << app.error().what();
  auto overrides = TimingOverrides::parse(R"({"channel_attachment_retry_ms": 40})");
  ASSERT_TRUE(overrides) << overrides.error().what();
  auto service = std::make_shared<ConversationService>(db(), app->handle(), "launch-1", conversation_timings(*overrides),
                                                       clock_);
  chat::ChannelAttachmentServices preparation = services().preparation;

  // The adapter is away: put back, uncounted.
  admit_attachment(std::nullopt, chat::AttachmentKind::document, "chat-away");
  run_current_thread(prepare_channel_attachment(channel_media_services(service, preparation), attachment_));
  EXPECT_EQ(row(), "pending|0|40|-");

  // Counted failures back off by the step times the failures so far.
  auto registration = std::make_shared<AdapterRegistration>();
  registration->identity = transport_->identity();
  registration->transport = transport_;
  service->adapter_registry.with([&](auto& registry) { registry[registration->key()] = registration; });
  transport_->failures = {{Kind::Transient, "try later"}, {Kind::Transient, "try later"}};
  clock_->advance(std::chrono::milliseconds(40));
  run_current_thread(prepare_channel_attachment(channel_media_services(service, preparation), attachment_));
  EXPECT_EQ(row(), "pending|1|40|try later");
  clock_->advance(std::chrono::milliseconds(40));
  run_current_thread(prepare_channel_attachment(channel_media_services(service, preparation), attachment_));
  EXPECT_EQ(row(), "pending|2|80|try later");
  EXPECT_EQ(transport_->fetches, 2);
  settle();
}

TEST_F(ChannelPreparation, DiscoveryRecordsTheAnnouncedListOrKeepsWaiting) {
  struct Case {
    const char* name;
    std::optional<AttachmentDiscovery> answer;
    InboundCheck inbound;
    std::string turn;  // discovery still open | media error | attachments
    std::string timing = "";  // next attempt after now | time counted; empty: not checked
  };
  std::vector<chat::RemoteAttachment> two = {file("a"), file("b")};
  const Case cases[] = {
      {"two files", AttachmentDiscovery{two}, InboundAllowed{}, "0|-|pending pending"},
      {"no resolver: still waiting", std::nullopt, InboundAllowed{}, "1|-|", "0|1"},
      {"a transient failure waits and counts the wait", std::unexpected(AttachmentFetchFailure{Kind::Transient, "x"}),
       InboundAllowed{}, "1|-|", "0|1"},
      {"an unreachable provider: not yet at once, nothing counted",
       std::unexpected(AttachmentFetchFailure{Kind::Unreachable, "x"}), InboundAllowed{}, "1|-|", "10000|0"},
      {"an unavailable sender check: not yet at once", std::nullopt, InboundUnavailable{"settings"}, "1|-|", "10000|0"},
      {"a request the transport gave up on, unstopped: not yet at once",
       std::unexpected(AttachmentFetchFailure{Kind::Cancelled, ""}), InboundAllowed{}, "1|-|", "10000|0"},
      {"too large", std::unexpected(AttachmentFetchFailure{Kind::TooLarge, ""}), InboundAllowed{},
       "0|-|failed"},
      {"the sender refused", std::nullopt, InboundRefused{"You were removed."}, "0|You were removed.|"},
  };
  int chat_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat_id = "chat-" + std::to_string(++chat_number);
    const auto [conversation, turn] = turn_awaiting_files(chat_id);
    ASSERT_FALSE(turn.empty());
    transport_ = std::make_shared<PreparationTransport>();
    transport_->discovered = c.answer;
    transport_->inbound = c.inbound;
    run_current_thread(discover_turn_attachments(services(), conversation, turn));
    EXPECT_EQ(value("SELECT (discovery_json IS NOT NULL)||'|'||COALESCE(media_error,'-')||'|'||"
                    "(SELECT ifnull(group_concat(status,' '),'') FROM channel_attachments WHERE turn_id='" + turn +
                    "') FROM channel_turns WHERE id='" + turn + "'"),
              c.turn);
    if (!c.timing.empty()) {
      EXPECT_EQ(value("SELECT (discovery_retry_at-" + std::to_string(now_ms()) + ")||'|'||(discovery_active_ms>0) FROM "
                      "channel_turns WHERE id='" + turn + "'"),
                c.timing);
    }
    EXPECT_TRUE(tasks_.empty());
  }
}

// A photo sent to the bot, from its update to a prepared attachment: looked up with getFile and downloaded
// from the Bot API's file path, so its turn may run. The program's own attachment client reaches only public
// addresses on port 443, so a stand-in on loopback is never asked: the attempt is put back uncounted, as for an
// unreachable service. The test's resolver then approves the stand-in as the service's host.
TEST_F(ChannelPreparation, ATelegramPhotoIsDownloadedFromTheBotApiAndIsReadyForItsTurn) {
  test::FakeTelegram telegram;
  telegram.put_file("photo-large", "photos/file_7.jpg", test_photo());
  auto settings = std::make_shared<test::MemorySecretStore>();
  settings->values["channels.config"] = "platforms:\n  telegram:\n    token: 123:abc\n    home_channel:\n      chat_id: 42\n";
  const HttpEnvironment trust{.extra_ca_file = telegram.ca_file()};
  HttpClientConfig config;
  config.environment = trust;
  auto api = HttpClient::create(std::move(config));
  ASSERT_TRUE(api);
  AttachmentClient files{.resolve = [port = telegram.port()](std::string host) -> Task<Result<std::vector<ResolvedAddress>>> {
    if (host != "api.telegram.org") co_return fail("unexpected host " + host, "connect");
    co_return std::vector<ResolvedAddress>{{"127.0.0.1", port}};
  }, .endpoints = {.http = trust}};
  auto bot_with = [&](AttachmentClient client) {
    return std::make_shared<TelegramTransport>("123:abc", "bot", "tavrin_test_bot", *api, std::move(client),
                                               channel_settings_on(settings));
  };
  auto program_client = build_attachment_client();
  ASSERT_TRUE(program_client);
  program_client->endpoints = {.telegram_api_base = telegram.api_base(), .http = trust};
  telegram_photo_bot_ = bot_with(*program_client);

  const json update = {{"update_id", 7},
                       {"message",
                        {{"message_id", 5},
                         {"date", 1767000000},
                         {"chat", {{"id", 42}, {"type", "private"}, {"first_name", "Ada"}}},
                         {"from", {{"id", 42}, {"first_name", "Ada"}}},
                         {"caption", "look"},
                         {"photo", {{{"file_id", "photo-small"}, {"width", 90}, {"height", 90}},
                                    {{"file_id", "photo-large"}, {"width", 320}, {"height", 320}}}}}}};
  auto inbound = convert_telegram_update(update);
  ASSERT_TRUE(inbound);
  ASSERT_EQ(inbound->attachments.size(), 1u);
  auto admitted = admit(telegram_remote_message(*inbound), testing::kNow, chat("42"));
  ASSERT_TRUE(admitted) << admitted.error().what();
  attachment_ = value("SELECT id FROM channel_attachments");
  auto services_for_photo = services();
  services_for_photo.preparation.worker_program = ::tavrin::test::built_program("Tavrin");
  run_current_thread(prepare_channel_attachment(services_for_photo, attachment_));
  EXPECT_EQ(row(), "pending|0|10000|-");
  EXPECT_TRUE(telegram.requests("getFile").empty()) << "loopback is not a public address";

  clock_->advance(std::chrono::milliseconds(10'000));
  telegram_photo_bot_ = bot_with(files);
  run_current_thread(prepare_channel_attachment(services_for_photo, attachment_));
  EXPECT_EQ(row(), "ready|0||-");
  ASSERT_EQ(telegram.requests("getFile").size(), 1u);
  EXPECT_EQ(telegram.requests("getFile")[0].target, "/bot123:abc/getFile?file_id=photo-large");
  const json prepared = json::parse(value("SELECT prepared_json FROM channel_attachments"));
  EXPECT_EQ(prepared.value("kind", ""), "image");
  EXPECT_EQ(prepared.value("mimeType", ""), "image/jpeg");
  EXPECT_EQ(value("SELECT status FROM channel_turns"), "queued") << "the turn waits for its worker, no longer for its files";
}

}  // namespace
}  // namespace tavrin::channels
