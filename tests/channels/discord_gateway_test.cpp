// The Discord adapter: Gateway frames decoded into events (which messages are handed on, their attachments
// and times), the frames it sends, and whole sessions against the Discord fake with stand-ins for the
// conversation workers: identify, resume after a reconnect request, heartbeats (acknowledged or not), the
// fixed pause between sessions, invalid sessions, failed admissions and the echo that acknowledges a send.
#include "channels/inbound/discord.hpp"

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/inbound/http_transport.hpp"
#include "fakes/fake_discord.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;
using test::eventually;

std::string event_name(const DiscordEvent& event) {
  constexpr const char* kNames[] = {"hello", "ready", "message", "echo", "reconnect", "invalid", "ack", "ignore"};
  return kNames[event.index()];
}

TEST(DiscordFrames, OpcodesDecodeIntoEvents) {
  struct Case {
    const char* frame;
    std::string event;
    std::optional<std::uint64_t> sequence;
  };
  const std::vector<Case> cases = {
      {R"({"op":10,"d":{"heartbeat_interval":41250},"s":null,"t":null})", "hello", std::nullopt},
      {R"({"op":10,"d":{"heartbeat_interval":41250.5}})", "ignore", std::nullopt},
      {R"({"op":10,"d":{"heartbeat_interval":-1}})", "ignore", std::nullopt},
      {R"({"op":10,"d":{"heartbeat_interval":"41250"}})", "ignore", std::nullopt},
      {R"({"op":10,"d":{}})", "ignore", std::nullopt},
      {R"({"op":11})", "ack", std::nullopt},
      {R"({"op":1,"d":null})", "ignore", std::nullopt},
      {R"({"op":7,"d":null})", "reconnect", std::nullopt},
      {R"({"op":0,"t":"READY","s":1,"d":{"session_id":"abc"}})", "ready", 1},
      {R"({"op":0,"t":"READY","s":4,"d":{"v":10}})", "ignore", 4},
      {R"({"op":0,"t":"GUILD_CREATE","s":5,"d":{}})", "ignore", 5},
      {R"({"op":0,"t":"MESSAGE_CREATE","s":6})", "ignore", 6},
      {R"({"op":0,"s":"7","t":"READY","d":{"session_id":"abc"}})", "ignore", std::nullopt},
      {R"({"d":{}})", "ignore", std::nullopt},
      {R"({"op":-2})", "ignore", std::nullopt},
      {"not json", "ignore", std::nullopt},
      // A frame member given twice leaves the whole frame unread; a repeat elsewhere does not.
      {R"({"op":11,"s":3,"s":4})", "ignore", std::nullopt},
      {R"({"op":7,"op":11})", "ignore", std::nullopt},
      {R"({"op":0,"t":"READY","s":2,"d":{"session_id":"a","session_id":"abc"},"x":1,"x":2})", "ready", 2},
  };
  for (const Case& c : cases) {
    GatewayFrame decoded = decode_gateway_frame(c.frame);
    EXPECT_EQ(event_name(decoded.event), c.event) << c.frame;
    EXPECT_EQ(decoded.sequence, c.sequence) << c.frame;
  }
  EXPECT_EQ(std::get<DiscordHello>(decode_gateway_frame(cases[0].frame).event).interval_ms, 41250u);
  for (const char* d : {R"(,"d":false)", R"(,"d":null)", ""}) {
    auto invalid = decode_gateway_frame(std::string(R"({"op":9)") + d + "}").event;
    EXPECT_FALSE(std::get<DiscordInvalidSession>(invalid).resumable) << d;
  }
  EXPECT_TRUE(std::get<DiscordInvalidSession>(decode_gateway_frame(R"({"op":9,"d":true})").event).resumable);

  struct Address {
    const char* resume_url;
    std::optional<std::string> kept;
  };
  for (const Address& a : std::vector<Address>{{"wss://resume.discord.gg", "wss://resume.discord.gg"},
                                               {"https://resume.discord.gg", std::nullopt},
                                               {"wss://user@resume.discord.gg", std::nullopt},
                                               {"wss://resume.discord.gg/#top", std::nullopt},
                                               {"wss://resume.discord.gg/\\x", std::nullopt}}) {
    auto ready = std::get<DiscordReady>(parse_ready({{"session_id", "s"}, {"resume_gateway_url", a.resume_url}}));
    EXPECT_EQ(ready.resume_address, a.kept) << a.resume_url;
  }
  EXPECT_EQ(discord_gateway_connect_address("wss://resume.discord.gg///"), "wss://resume.discord.gg/?v=10&encoding=json");
  EXPECT_EQ(validate_remote_url("https://x", "wss").error().what(),
            "Remote service URLs must use wss without credentials or fragments");
}

TEST(DiscordFrames, TheFramesSent) {
  EXPECT_EQ(build_identify_frame("t").dump(),
            R"({"d":{"intents":37376,"properties":{"browser":"tavrin","device":"tavrin","os":"windows"},"token":"t"},"op":2})");
  EXPECT_EQ(build_resume_frame("t", "s1", 9).dump(), R"({"d":{"seq":9,"session_id":"s1","token":"t"},"op":6})");
  EXPECT_EQ(build_heartbeat_frame(0).dump(), R"({"d":null,"op":1})");
  EXPECT_EQ(build_heartbeat_frame(12).dump(), R"({"d":12,"op":1})");
}

json user_message(json extra) {
  json message = {{"id", "m1"}, {"channel_id", "c1"}, {"author", {{"id", "u1"}}}, {"content", "hi"}};
  message.update(extra);
  return message;
}

TEST(DiscordFrames, WhichMessagesAreHandedOn) {
  struct Case {
    const char* name;
    json message;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"a reply (type 19)", user_message({{"type", 19}}), "message"},
      {"a thread notice (type 7)", user_message({{"type", 7}}), "ignore"},
      {"no type", user_message(json::object()), "message"},
      {"a fractional type passes", user_message({{"type", 0.5}}), "message"},
      {"webhook_id null", user_message({{"webhook_id", nullptr}}), "message"},
      {"a webhook's message", user_message({{"webhook_id", "w"}}), "ignore"},
      {"blank content", user_message({{"content", " \n "}}), "ignore"},
      {"forwarded text only", user_message({{"content", ""}, {"message_snapshots", {{{"message", {{"content", "fw"}}}}}}}),
       "ignore"},
      {"no channel", {{"id", "m1"}, {"author", {{"id", "u1"}}}, {"content", "hi"}}, "ignore"},
      {"a bot without nonce", user_message({{"author", {{"id", "b"}, {"bot", true}}}}), "ignore"},
      {"a bot with a numeric nonce", user_message({{"author", {{"id", "b"}, {"bot", true}}}, {"nonce", 5}}), "ignore"},
      {"the bot's echo", user_message({{"author", {{"id", "b"}, {"bot", true}}}, {"nonce", "n1"}, {"type", 7}}), "echo"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_name(parse_message_create(c.message)), c.event) << c.name;
  auto echo = std::get<DiscordBotEcho>(parse_message_create(cases.back().message));
  EXPECT_EQ(echo.nonce, "n1");
  EXPECT_EQ(echo.author_id, "b");

  auto message = std::get<DiscordMessage>(parse_message_create(user_message({{"timestamp", "2024-01-01T00:00:00.000000+00:00"}})));
  EXPECT_EQ(message.time_ms, 1704067200000);
  EXPECT_EQ(remote_message_json(discord_remote_message(message)).dump(),
            nlohmann::ordered_json::parse(R"({"conversation_key":"c1","display_name":"Discord c1","sender_id":"u1",
              "source_message_id":"m1","source_timestamp":1704067200000,"text":"hi","is_self_chat":false,
              "verified_aliases":[],"source_metadata":null,"legacy_thread_id":null,"attachments":[],"media_group":null,
              "discovery_pending":null,"refusal":null})").dump());
  EXPECT_EQ(std::get<DiscordMessage>(parse_message_create(user_message({{"timestamp", "yesterday"}}))).time_ms, 0);
}

TEST(DiscordFrames, AttachmentsAndTheirProblems) {
  auto parsed = [](json extra) { return std::get<DiscordMessage>(parse_message_create(user_message(std::move(extra)))); };
  auto described = [](const DiscordMessage& m) {
    std::vector<std::string> out;
    for (const auto& a : m.attachments) {
      out.push_back(std::string(chat::attachment_kind_name(a.kind)) + ":" + a.provider_file_id + ":" + a.filename + ":" +
                    a.mime_type.value_or("-") + ":" + (a.declared_size ? std::to_string(*a.declared_size) : "-") + ":" +
                    a.source.dump());
    }
    return out;
  };
  auto three = parsed({{"attachments", {{{"id", ""}}, {{"id", "7"}, {"size", "12"}}, {{"id", "8"}}}}});
  EXPECT_EQ(described(three), std::vector<std::string>{R"(document:8:attachment:-:-:{"attachmentId":"8","snapshotIndex":null})"});
  EXPECT_EQ(three.attachment_problem, "Discord supplied an invalid attachment size. Send it again.");

  auto object = parsed({{"content", ""}, {"attachments", {{"id", "1"}}}});
  EXPECT_TRUE(object.attachments.empty());
  EXPECT_EQ(object.attachment_problem, "Discord supplied invalid attachment metadata. Send the file again.");

  auto kinds = parsed({{"attachments",
                        {{{"id", "1"}, {"content_type", "video/mp4"}, {"filename", "v.mp4"}, {"size", 5}},
                         {{"id", "2"}, {"content_type", "IMAGE/PNG"}, {"filename", ""}},
                         {{"id", "3"}, {"content_type", "audio/ogg"}}}},
                       {"message_snapshots", {{{"message", nullptr}}, {{"message", {{"attachments", {{{"id", "9"}}}}}}}}}});
  EXPECT_EQ(described(kinds), (std::vector<std::string>{
                                  R"(unsupported:1:v.mp4:video/mp4:5:{"attachmentId":"1","snapshotIndex":null})",
                                  R"(document:2::IMAGE/PNG:-:{"attachmentId":"2","snapshotIndex":null})",
                                  R"(audio:3:attachment:audio/ogg:-:{"attachmentId":"3","snapshotIndex":null})",
                                  R"(document:snapshot:1:9:attachment:-:-:{"attachmentId":"9","snapshotIndex":1})"}));
  EXPECT_FALSE(kinds.attachment_problem);
  auto voice = parsed({{"flags", 8192}, {"attachments", {{{"id", "1"}, {"content_type", "image/png"}}}}});
  EXPECT_EQ(voice.attachments.at(0).kind, chat::AttachmentKind::voice);
}

// ---- sessions against the fake ----

// The conversation workers and the database as the adapter sees them; filled from the adapter's thread,
// read from the test's.
struct GatewayWorkers {
  mutable std::mutex mutex;
  std::vector<RemoteMessage> admitted;
  std::vector<DiscordSendReceipt> receipts;
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> heartbeat_periods;
  int heartbeats = 0;
  int fail_admissions = 0;  // the next this many admissions fail
  bool closed = false;
  AdapterHandlePtr handle;
  StopSignal stop;
  // Each set lets one heartbeat go out.
  AsyncEvent beat;

  template <class F>
  auto with(F fn) const {
    std::lock_guard lock(mutex);
    return fn();
  }
  bool logged(const std::string& line) const {
    return with([&] { return std::find(lines.begin(), lines.end(), "channels::discord: " + line) != lines.end(); });
  }
};

DiscordAdapterServices gateway_services(std::shared_ptr<GatewayWorkers> workers, std::shared_ptr<test::MemorySecretStore> store,
                                        ChannelEndpoints endpoints) {
  DiscordAdapterServices s;
  s.endpoints = std::move(endpoints);
  s.settings = channel_settings_on(store);
  s.register_adapter = [workers](std::shared_ptr<ChannelTransport> transport) -> Task<Result<AdapterHandlePtr>> {
    auto registration = std::make_shared<AdapterRegistration>();
    registration->identity = transport->identity();
    registration->transport = std::move(transport);
    auto handle = std::make_shared<AdapterHandle>(registration, std::weak_ptr<ConversationService>());
    workers->with([&] { workers->handle = handle; });
    co_return handle;
  };
  s.admit = [workers](AdapterHandlePtr, RemoteMessage message) -> Task<Result<AdmissionOutcome>> {
    bool failing = workers->with([&] { return workers->fail_admissions > 0 && workers->fail_admissions-- > 0; });
    if (failing) co_return fail("database is locked");
    workers->with([&] { workers->admitted.push_back(std::move(message)); });
    co_return AdmissionOutcome::Admitted;
  };
  s.close = [workers](AdapterHandlePtr) -> Task<void> {
    workers->with([&] { workers->closed = true; });
    co_return;
  };
  s.recent_senders = [](std::string, std::string) -> Task<Result<std::vector<std::string>>> {
    co_return std::vector<std::string>{};
  };
  s.record_receipt = [workers](DiscordSendReceipt receipt) -> Task<Status> {
    workers->with([&] { workers->receipts.push_back(std::move(receipt)); });
    co_return Status{};
  };
  s.attachment_client = [] { return Result<AttachmentClient>(AttachmentClient{}); };
  s.heartbeat = [workers] { workers->with([&] { ++workers->heartbeats; }); };
  s.log_line = [workers](std::string line) { workers->with([&] { workers->lines.push_back(std::move(line)); }); };
  s.clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(1'767'000'000'000));
  s.pause = [](std::chrono::steady_clock::duration, StopSignal stop) -> Task<bool> { co_return stop.cancelled(); };
  s.backoff.pause = s.pause;
  // A heartbeat goes out only when the test lets it; the session's end releases the wait.
  s.heartbeat_wait = [workers](std::chrono::steady_clock::duration period, StopSignal abort) -> Task<bool> {
    workers->with([&] { workers->heartbeat_periods.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(period)); });
    Task<Status> released = with_cancel(workers->beat.wait(), abort);
    Status waited = co_await std::move(released);
    co_return !waited || abort.cancelled();
  };
  return s;
}

class DiscordGateway : public ::testing::Test {
 protected:
  explicit DiscordGateway(test::FakeDiscordOptions options = {}) : discord(std::move(options)) {}

  ~DiscordGateway() override {
    workers->stop.cancel();
    if (adapter.joinable()) adapter.join();
  }

  void start(std::string token = "discord-token") {
    adapter = std::thread([this, token, services = gateway_services(workers, store, endpoints)]() mutable {
      run_current_thread(run_discord_gateway(std::move(services), token, workers->stop));
    });
  }
  void stop() {
    workers->stop.cancel();
    adapter.join();
  }
  std::vector<json> frames(int op) const {
    std::vector<json> out;
    for (const auto& f : discord.gateway_frames(op)) out.push_back(f.frame);
    return out;
  }
  bool connected_times(int count) const {
    return workers->with([&] {
      return std::count(workers->lines.begin(), workers->lines.end(), "channels::discord: connected") >= count;
    });
  }

  test::FakeDiscord discord;
  const ChannelEndpoints endpoints{.discord_api_base = discord.api_base(),
                                   .discord_gateway_url = discord.gateway_url(),
                                   .http = HttpEnvironment{.extra_ca_file = discord.ca_file()}};
  std::shared_ptr<GatewayWorkers> workers = std::make_shared<GatewayWorkers>();
  std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
  std::thread adapter;
};

TEST_F(DiscordGateway, IdentifiesAdmitsAndResumesAfterAReconnectRequest) {
  start();
  ASSERT_TRUE(eventually([&] { return connected_times(1); }));
  const std::vector<json> identify = frames(2);
  ASSERT_EQ(identify.size(), 1u);
  EXPECT_EQ(identify[0]["d"], json::parse(R"({"token":"discord-token","intents":37376,
                                             "properties":{"os":"windows","browser":"tavrin","device":"tavrin"}})"));
  discord.push_message("c1", "u1", "hello");  // s 2
  ASSERT_TRUE(eventually([&] { return workers->with([&] { return workers->admitted.size() == 1; }); }));
  EXPECT_EQ(workers->with([&] { return workers->admitted[0].text; }), "hello");

  discord.send_reconnect();
  ASSERT_TRUE(eventually([&] { return !frames(6).empty(); }));
  EXPECT_EQ(frames(6)[0]["d"], json::parse(R"({"token":"discord-token","session_id":"fake-session-1","seq":2})"));
  EXPECT_EQ(discord.gateway_frames(6)[0].connection, 2);
  EXPECT_EQ(frames(2).size(), 1u) << "no second identify";
  stop();
  EXPECT_TRUE(workers->closed);
  EXPECT_EQ(workers->lines, (std::vector<std::string>{"channels::discord: connecting", "channels::discord: connected",
                                                      "channels::discord: stopped"}));
}

class DiscordHeartbeats : public DiscordGateway {
 protected:
  DiscordHeartbeats() : DiscordGateway({.heartbeat_interval_ms = 500}) {}
};

TEST_F(DiscordHeartbeats, HeartbeatsKeepGoingWhetherOrNotTheGatewayAcknowledgesThem) {
  start();
  ASSERT_TRUE(eventually([&] { return connected_times(1); }));
  const int before = workers->with([&] { return workers->heartbeats; });  // the connection and READY
  workers->beat.set();
  ASSERT_TRUE(eventually([&] { return workers->with([&] { return workers->heartbeats == before + 1; }); }))
      << "the first heartbeat is acknowledged";
  EXPECT_EQ(frames(1).at(0)["d"], 1) << "the sequence of READY";
  EXPECT_EQ(workers->with([&] { return workers->heartbeat_periods.at(0); }), std::chrono::milliseconds(1000))
      << "an interval under a second is raised to one";

  // The heartbeat task does not judge acknowledgements: the session stays on the same connection.
  discord.withhold_acks(true);
  workers->beat.set();
  ASSERT_TRUE(eventually([&] { return frames(1).size() == 2; }));
  workers->beat.set();
  ASSERT_TRUE(eventually([&] { return frames(1).size() == 3; })) << "an unacknowledged heartbeat is followed by the next";
  EXPECT_EQ(discord.gateway_frames(1)[2].connection, 1);
  EXPECT_TRUE(frames(6).empty()) << "no new session";
  EXPECT_EQ(workers->with([&] { return workers->heartbeats; }), before + 1) << "no acknowledgement, no heartbeat record";
  stop();
  EXPECT_EQ(workers->lines, (std::vector<std::string>{"channels::discord: connecting", "channels::discord: connected",
                                                      "channels::discord: stopped"}));
}

TEST_F(DiscordGateway, InvalidSessionsAndFailedAdmissions) {
  start();
  ASSERT_TRUE(eventually([&] { return connected_times(1); }));
  // A failed admission ends the session without storing the message's sequence: the resume asks for it again.
  workers->with([&] { workers->fail_admissions = 1; });
  discord.push_message("c1", "u1", "lost");  // s 2
  ASSERT_TRUE(eventually([&] { return !frames(6).empty(); }));
  EXPECT_EQ(frames(6)[0]["d"]["seq"], 1);
  EXPECT_TRUE(workers->logged("durable acceptance failed: database is locked"));

  // A resumable invalid session resumes; one that is not identifies afresh.
  ASSERT_TRUE(eventually([&] { return discord.gateway_connections() == 2 && !frames(6).empty(); }));
  discord.push_frame({{"op", 9}, {"d", true}});
  ASSERT_TRUE(eventually([&] { return frames(6).size() == 2; }));
  discord.push_frame({{"op", 9}, {"d", false}});
  ASSERT_TRUE(eventually([&] { return frames(2).size() == 2; }));
  EXPECT_EQ(discord.gateway_frames(2).back().connection, 4);
  EXPECT_TRUE(workers->with([&] { return workers->admitted.empty(); }));
}

TEST_F(DiscordGateway, TheEchoOfAnOwnMessageIsItsReceipt) {
  store->values["channels.env"] = "DISCORD_BOT_TOKEN=discord-token\nDISCORD_ALLOWED_USERS=u1\n";
  start();
  ASSERT_TRUE(eventually([&] { return connected_times(1); }));
  AdapterHandlePtr handle = workers->with([&] { return workers->handle; });
  ASSERT_TRUE(handle);
  auto transport = handle->registration()->transport;
  const std::string nonce = *transport->next_wire_id();
  ChannelSendResult sent = run_current_thread(transport->send({"d1", "c1", "🤖 hello", nonce}));
  ASSERT_TRUE(std::holds_alternative<SendAccepted>(sent));
  ASSERT_TRUE(eventually([&] { return workers->with([&] { return workers->receipts.size() == 1; }); }));
  const DiscordSendReceipt receipt = workers->with([&] { return workers->receipts[0]; });
  EXPECT_EQ(receipt.account_id, "900");
  EXPECT_EQ(receipt.channel_id, "c1");
  EXPECT_EQ(receipt.nonce, nonce);
  EXPECT_EQ(receipt.message_id, std::get<SendAccepted>(sent).provider_id);
  EXPECT_EQ(receipt.now_ms, 1'767'000'000'000);

  // Another bot's message with a nonce records nothing; the frame after it is still read.
  discord.push_frame({{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", 50},
                      {"d", {{"id", "m9"}, {"channel_id", "c1"}, {"author", {{"id", "901"}, {"bot", true}}}, {"nonce", "x"}}}});
  discord.push_message("c1", "u1", "after");
  ASSERT_TRUE(eventually([&] { return workers->with([&] { return workers->admitted.size() == 1; }); }));
  EXPECT_EQ(workers->with([&] { return workers->receipts.size(); }), 1u);
}

TEST_F(DiscordGateway, AnIdentityRefusedIsRetriedAndAStopDuringTheBackOffEndsQuietly) {
  auto services = gateway_services(workers, store, endpoints);
  services.backoff.pause = [](std::chrono::steady_clock::duration, StopSignal stop) -> Task<bool> {
    stop.cancel();
    co_return true;
  };
  run_current_thread(run_discord_gateway(std::move(services), "wrong-token", workers->stop));
  EXPECT_EQ(workers->lines,
            std::vector<std::string>{"channels::discord: Discord did not confirm the bot identity; retrying in 5s"});
  EXPECT_FALSE(workers->closed);
  EXPECT_EQ(discord.gateway_connections(), 0);

  // An exchange that fails outright: the client's own text, without the request's address.
  workers->lines.clear();
  workers->stop = StopSignal{};
  auto unreachable = gateway_services(workers, store, endpoints);
  unreachable.endpoints.discord_api_base = "https://127.0.0.1:" + std::to_string(test::free_loopback_port());
  unreachable.backoff.pause = [](std::chrono::steady_clock::duration, StopSignal stop) -> Task<bool> {
    stop.cancel();
    co_return true;
  };
  run_current_thread(run_discord_gateway(std::move(unreachable), "t", workers->stop));
  ASSERT_EQ(workers->lines.size(), 1u);
  const std::string& line = workers->lines[0];
  EXPECT_TRUE(line.starts_with("channels::discord: ") && line.ends_with("; retrying in 5s")) << line;
  EXPECT_EQ(line.find("https://"), std::string::npos) << line;
}

TEST(DiscordIdentity, RepliesThatProveNoBotAreRetriedWithAGrowingDelay) {
  test::FakeHttpServer rest({.tls = true});
  test::TempDir folder{"tavrin-discord-identity"};
  const std::string ca_file = (folder.path() / "ca.pem").string();
  std::ofstream(ca_file) << rest.certificate_pem();
  const ChannelEndpoints endpoints{.discord_api_base = rest.url(),
                                   .discord_gateway_url = "wss://127.0.0.1:1",
                                   .http = HttpEnvironment{.extra_ca_file = ca_file}};
  for (const char* body : {R"({"id":"1","bot":false})", R"({"bot":true,"username":"b"})", "not json", R"({"id":"1","bot":true})"}) {
    rest.on("GET", "/api/v10/users/@me", {.status = 200, .body = body});
  }
  auto workers = std::make_shared<GatewayWorkers>();
  auto services = gateway_services(workers, std::make_shared<test::MemorySecretStore>(), endpoints);
  std::vector<std::chrono::steady_clock::duration> delays;
  services.backoff.pause = [&delays](std::chrono::steady_clock::duration delay, StopSignal) -> Task<bool> {
    delays.push_back(delay);
    co_return false;
  };
  // Failed connections pause the same five seconds each, with no growth.
  std::vector<std::chrono::steady_clock::duration> pauses;
  services.pause = [&pauses](std::chrono::steady_clock::duration pause, StopSignal stop) -> Task<bool> {
    pauses.push_back(pause);
    if (pauses.size() < 3) co_return false;
    stop.cancel();
    co_return true;
  };
  run_current_thread(run_discord_gateway(std::move(services), "t", workers->stop));
  EXPECT_EQ(delays, (std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(5), std::chrono::seconds(10),
                                                                      std::chrono::seconds(20)}));
  EXPECT_EQ(pauses, std::vector<std::chrono::steady_clock::duration>(3, std::chrono::seconds(5)));
  ASSERT_EQ(workers->lines.size(), 8u);
  EXPECT_EQ(workers->lines[0], "channels::discord: Discord requires a bot account; retrying in 5s");
  EXPECT_EQ(workers->lines[1], "channels::discord: Discord returned no bot ID; retrying in 10s");
  EXPECT_TRUE(workers->lines[2].starts_with("channels::discord: error decoding response body: ")) << workers->lines[2];
  EXPECT_EQ(workers->lines[3], "channels::discord: connecting");
  EXPECT_TRUE(workers->lines[4].starts_with("channels::discord: could not open the Gateway connection: ")) << workers->lines[4];
  EXPECT_EQ(workers->lines[7], "channels::discord: stopped");
  ASSERT_TRUE(workers->handle);
  EXPECT_EQ(handle_identity(*workers->handle), (ChannelIdentity{"discord", "1", "1"})) << "no username: named by its id";
  EXPECT_EQ(rest.requests().at(0).header("Authorization"), "Bot t");
}

}  // namespace
}  // namespace tavrin::channels
