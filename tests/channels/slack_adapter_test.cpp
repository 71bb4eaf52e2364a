// The Slack Socket Mode adapter: the envelopes classified, the connection address checked, the scopes read,
// and the run against the Slack fake (HTTPS and WSS) with stand-ins for the conversation workers: what it
// admits, that an envelope is acknowledged only after its admission, and what a failed admission, a
// disconnect and a refused credential lead to.
#include "channels/inbound/slack.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "channels/inbound/http_transport.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_slack.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;

json events_api(json event, json payload = {{"team_id", "T1"}, {"event_id", "Ev1"}}) {
  payload["event"] = std::move(event);
  return {{"type", "events_api"}, {"envelope_id", "e1"}, {"payload", std::move(payload)}};
}

std::string classified(const SocketModeEnvelope& envelope) {
  if (std::holds_alternative<SocketModeIgnore>(envelope)) return "ignore";
  if (std::holds_alternative<SocketModeDisconnect>(envelope)) return "disconnect";
  if (auto* only = std::get_if<SocketModeAcknowledgeOnly>(&envelope)) return "ack " + only->envelope_id;
  return "message " + std::get<SocketModeMessage>(envelope).inbound.message_id;
}

TEST(SlackEnvelopes, EachFrameIsIgnoredAcknowledgedOrAMessage) {
  const json text = {{"type", "message"}, {"user", "U1"}, {"channel", "C1"}, {"text", "hi"}, {"ts", "1700.5"}};
  auto with = [&](json changes) {
    json event = text;
    for (auto& [key, value] : changes.items()) {
      if (value.is_null() && key != "bot_id" && key != "subtype") event.erase(key);
      else event[key] = value;
    }
    return event;
  };
  struct Case {
    const char* name;
    std::string frame;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"not JSON", "hello", "ignore"},
      {"hello", R"({"type":"hello","num_connections":1})", "ignore"},
      {"a numeric envelope id", R"({"type":"events_api","envelope_id":7,"payload":{}})", "ignore"},
      {"disconnect", R"({"type":"disconnect","reason":"refresh_requested"})", "disconnect"},
      {"a message", events_api(text).dump(), "message Ev1"},
      {"a null bot id", events_api(with({{"bot_id", nullptr}})).dump(), "message Ev1"},
      {"an empty bot id", events_api(with({{"bot_id", ""}})).dump(), "ack e1"},
      {"an edit", events_api(with({{"subtype", "message_changed"}})).dump(), "ack e1"},
      {"a file share", events_api(with({{"subtype", "file_share"}, {"files", json::array({{{"id", "F1"}}})}})).dump(),
       "message Ev1"},
      {"an app mention", events_api(with({{"type", "app_mention"}})).dump(), "ack e1"},
      {"blank text, no files", events_api(with({{"text", "   "}})).dump(), "ack e1"},
      {"blank text, files not a list", events_api(with({{"text", "   "}, {"files", "x"}})).dump(), "message Ev1"},
      {"no event id: channel and ts", events_api(text, {{"team_id", "T1"}}).dump(), "message C1:1700.5"},
      {"no event id, no ts", events_api(with({{"ts", nullptr}}), {{"team_id", "T1"}}).dump(), "ack e1"},
      {"no user", events_api(with({{"user", nullptr}})).dump(), "ack e1"},
  };
  for (const Case& c : cases) EXPECT_EQ(classified(parse_socket_mode_envelope(c.frame)), c.outcome) << c.name;

  auto message = [](const json& frame) {
    return slack_remote_message(std::get<SocketModeMessage>(parse_socket_mode_envelope(frame.dump())).inbound);
  };
  RemoteMessage plain = message(events_api(text, {{"team_id", "T1"}}));
  EXPECT_EQ(remote_message_json(plain).dump(),
            nlohmann::ordered_json::parse(R"({"conversation_key":"C1","display_name":"Slack C1","sender_id":"U1",
              "source_message_id":"C1:1700.5","source_timestamp":1700000,"text":"hi","is_self_chat":false,
              "verified_aliases":[],"source_metadata":{"threadTs":null},"legacy_thread_id":null,"attachments":[],
              "media_group":null,"discovery_pending":null,"refusal":null})").dump());
  EXPECT_EQ(message(events_api(with({{"ts", "abc"}, {"thread_ts", "1.2"}}))).source_timestamp, 0);
  EXPECT_EQ(message(events_api(with({{"thread_ts", "1.2"}}))).source_metadata, json({{"threadTs", "1.2"}}));
  RemoteMessage refused = message(events_api(with({{"text", " "}, {"files", "x"}})));
  EXPECT_EQ(refused.refusal, "Slack supplied invalid file metadata. Send the file again.");
  RemoteMessage undescribed = message(events_api(with({{"subtype", "file_share"}, {"files", json::array({{{"id", "F1"}}})}})));
  EXPECT_EQ(undescribed.discovery_pending, json({{"fileIds", {"F1"}}}));
  EXPECT_EQ(envelope_acknowledgement("e\"1"), R"({"envelope_id":"e\"1"})");
}

TEST(SlackEnvelopes, ConnectionAddressesAndScopes) {
  for (const char* good : {"wss://wss-primary.slack.com/link/?ticket=1&app_id=A", "wss://127.0.0.1:8443/link", "WSS://h/"})
    EXPECT_TRUE(validate_remote_url(good, "wss")) << good;
  for (const char* bad : {"ws://h/link", "wss://user@h/link", "wss://u:p@h/", "wss://h/link#x", "wss://h/#", "wss://",
                          "/link", "wss://h/\\x", "wss://h/\x7f", "wss://h/\xc2\x85", "wss://h/a b\n"}) {
    Status checked = validate_remote_url(bad, "wss");
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().what(), "Remote service URLs must use wss without credentials or fragments");
  }
  struct Scope {
    std::optional<std::string> header;
    SlackFilesRead access;
  };
  for (const Scope& s : std::vector<Scope>{{"chat:write, files:read", SlackFilesRead::granted},
                                           {"chat:write,files:write", SlackFilesRead::lacking},
                                           {"FILES:READ", SlackFilesRead::lacking},
                                           {"", SlackFilesRead::lacking},
                                           {"files:read\x01", SlackFilesRead::unknown},
                                           {std::nullopt, SlackFilesRead::unknown}}) {
    EXPECT_EQ(files_read_from_scopes(s.header), s.access) << s.header.value_or("(none)");
  }
}

// The workers and the app database as the adapter sees them.
// A loopback port nothing listens on (bound, read, released).
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct SlackWorkers {
  std::vector<RemoteMessage> admitted;
  std::vector<std::vector<std::string>> acknowledged_before;  // what the fake had acknowledged at each admission
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> pauses;
  std::optional<ChannelIdentity> registered;
  int fail_admission_at = -1;  // the n-th admission (from 1) fails
  int stop_at_admission = -1;  // the n-th admission stops the adapter once it succeeded
  int attempts = 0;
  int continue_pauses = 0;  // pauses that run out before the stop is seen
  bool closed = false;
  StopSignal stop;
};

class SlackAdapterTest : public ::testing::Test {
 protected:
  test::FakeSlack slack;
  std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<SlackWorkers> workers = std::make_shared<SlackWorkers>();
  std::shared_ptr<SlackFileAccess> access = std::make_shared<SlackFileAccess>();
  std::optional<bool> access_while_running;

  SlackAdapterServices services() {
    SlackAdapterServices s;
    s.endpoints = {.slack_api_base = slack.api_base(), .http = HttpEnvironment{.extra_ca_file = slack.ca_file()}};
    s.transport.settings = channel_settings_on(store);
    s.transport.database = [] { return Result<database::app::AppDatabase>(fail("no database in this test")); };
    s.transport.file_access = access;
    s.register_adapter = [w = workers](std::shared_ptr<ChannelTransport> transport) -> Task<Result<AdapterHandlePtr>> {
      auto registration = std::make_shared<AdapterRegistration>();
      registration->identity = transport->identity();
      registration->transport = std::move(transport);
      w->registered = registration->identity;
      co_return std::make_shared<AdapterHandle>(registration, std::weak_ptr<ConversationService>());
    };
    s.admit = [this, w = workers](AdapterHandlePtr, RemoteMessage message) -> Task<Result<AdmissionOutcome>> {
      w->acknowledged_before.push_back(slack.acknowledgements());
      access_while_running = access->files_read();
      if (++w->attempts == w->fail_admission_at) co_return fail("database is locked");
      w->admitted.push_back(std::move(message));
      if (w->attempts == w->stop_at_admission) w->stop.cancel();
      co_return AdmissionOutcome::Admitted;
    };
    s.close = [w = workers](AdapterHandlePtr) -> Task<void> {
      w->closed = true;
      co_return;
    };
    s.attachment_client = [] { return Result<AttachmentClient>(AttachmentClient{}); };
    s.log_line = [w = workers](std::string line) { w->lines.push_back(std::move(line)); };
    s.pause = [w = workers](std::chrono::steady_clock::duration d, StopSignal stop) -> Task<bool> {
      w->pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      if (w->continue_pauses > 0) {
        --w->continue_pauses;
        co_return false;
      }
      stop.cancel();
      co_return true;
    };
    s.backoff.pause = s.pause;
    return s;
  }

  void run(std::string bot = "xoxb-test", std::string app = "xapp-test") {
    run_current_thread(run_slack_socket_mode(services(), std::move(bot), std::move(app), workers->stop));
  }
};

TEST_F(SlackAdapterTest, AMessageIsAdmittedBeforeItsEnvelopeIsAcknowledged) {
  const std::string first = slack.push_message("C1", "U1", "hi");
  const std::string own = slack.push_message("C1", "UBOT", "an earlier reply", {{"bot_id", "BBOT"}});
  json elsewhere = events_api({{"type", "message"}, {"user", "U1"}, {"channel", "C1"}, {"text", "x"}, {"ts", "1.1"}},
                              {{"team_id", "T2"}, {"event_id", "Ev9"}});
  elsewhere["envelope_id"] = "e-other";
  slack.push_frame(elsewhere.dump());
  slack.push_disconnect();
  run();

  ASSERT_EQ(workers->admitted.size(), 1u);
  EXPECT_EQ(workers->admitted[0].text, "hi");
  EXPECT_EQ(workers->admitted[0].sender_id, "U1");
  EXPECT_EQ(workers->admitted[0].conversation_key, "C1");
  EXPECT_EQ(workers->acknowledged_before, std::vector<std::vector<std::string>>{{}}) << "nothing acknowledged before the admission";
  EXPECT_TRUE(test::eventually([&] { return slack.acknowledgements().size() == 3; }));
  EXPECT_EQ(slack.acknowledgements(), (std::vector<std::string>{first, own, "e-other"}));
  EXPECT_EQ(workers->registered, (ChannelIdentity{"slack", "T1:UBOT", "Test Workspace / tavrin"}));
  EXPECT_EQ(workers->pauses, std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)}) << "the disconnect's pause";
  EXPECT_TRUE(workers->lines.empty()) << workers->lines.front();
  EXPECT_TRUE(workers->closed);
  EXPECT_EQ(access_while_running, true) << "files:read granted by auth.test's scopes";
  EXPECT_EQ(access->files_read(), std::nullopt) << "unknown again once the adapter ended";
  const auto opened = slack.requests("apps.connections.open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].header("Authorization"), "Bearer xapp-test");
  EXPECT_EQ(opened[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(slack.requests("auth.test").at(0).header("Authorization"), "Bearer xoxb-test");
}

TEST_F(SlackAdapterTest, AFailedAdmissionLeavesTheEnvelopeForTheNextConnection) {
  const std::string envelope = slack.push_message("C1", "U1", "hi");
  workers->fail_admission_at = 1;
  workers->stop_at_admission = 2;
  workers->continue_pauses = 1;
  run();
  EXPECT_EQ(workers->attempts, 2) << "Slack delivers the unacknowledged envelope again";
  EXPECT_EQ(workers->lines, std::vector<std::string>{"channels::slack: database is locked"});
  EXPECT_EQ(workers->pauses.size(), 2u);
  EXPECT_EQ(slack.connections(), 2u);
  EXPECT_TRUE(test::eventually([&] { return !slack.acknowledgements().empty(); }));
  EXPECT_EQ(slack.acknowledgements(), std::vector<std::string>{envelope}) << "acknowledged once, after the admission";
  EXPECT_TRUE(workers->closed);
}

// Failing to connect pauses the same ten seconds every time, and every retry tells the same condition,
// which the program's log says once on the terminal.
TEST_F(SlackAdapterTest, FailedConnectionsPauseAFixedTimeAndTellOneCondition) {
  workers->continue_pauses = 5;
  SlackAdapterServices s = services();
  s.backoff.longest = std::chrono::seconds(60);  // the identity's back-off does not reach these pauses
  run_current_thread(run_slack_socket_mode(std::move(s), "xoxb-test", "xapp-wrong", workers->stop));
  using std::chrono::seconds;
  EXPECT_EQ(workers->pauses, std::vector<std::chrono::milliseconds>(6, seconds(10)));
  ASSERT_EQ(workers->lines.size(), 6u);
  EXPECT_EQ(workers->lines[5], "channels::slack: Slack refused the app token: invalid_auth");
  EXPECT_EQ(repeating_condition_of("channels::slack: Could not resolve host: slack.com; retrying in 20s"),
            "channels::slack: Could not resolve host: slack.com");
  EXPECT_EQ(repeating_condition_of(workers->lines[0]), workers->lines[0]);
}

// A connection request whose exchange breaks is logged with the client's own text, not the request's address.
TEST_F(SlackAdapterTest, AnUnreachableConnectionRequestIsLoggedWithoutItsAddress) {
  // A stand-in whose connection request breaks off in the middle of its reply.
  test::FakeHttpServer web({.tls = true});
  test::TempDir folder{"tavrin-slack-cut-reply"};
  const std::string ca_file = (folder.path() / "ca.pem").string();
  std::ofstream(ca_file) << web.certificate_pem();
  web.on("POST", "/api/auth.test", {.body = R"({"ok":true,"team_id":"T1","user_id":"UBOT"})"});
  web.on("POST", "/api/apps.connections.open", {.chunks = {R"({"ok":)"}, .cut_after_chunks = true});
  SlackAdapterServices s = services();
  s.endpoints = {.slack_api_base = web.url(), .http = HttpEnvironment{.extra_ca_file = ca_file}};
  run_current_thread(run_slack_socket_mode(std::move(s), "xoxb-test", "xapp-test", workers->stop));
  ASSERT_EQ(workers->lines.size(), 1u);
  const std::string& line = workers->lines[0];
  EXPECT_TRUE(line.starts_with("channels::slack: could not reach Slack: ")) << line;
  EXPECT_EQ(line.find("https://"), std::string::npos) << line;
  EXPECT_EQ(workers->pauses, std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)});
  EXPECT_TRUE(workers->closed);
}

// Only Slack's own frames count: a connection that carries nothing after its hello is dropped at the limit,
// also when Slack would answer pings.
TEST(SlackSocketMode, AConnectionThatCarriesNoFrameAtAllIsDropped) {
  for (const bool answer_pings : {false, true}) {
    SCOPED_TRACE(answer_pings ? "Slack answers pings" : "Slack reads nothing");
    test::FakeSlack silent({.answer_pings = answer_pings});
    std::vector<std::string> lines;
    SlackAdapterServices s;
    s.endpoints = {.slack_api_base = silent.api_base(), .http = HttpEnvironment{.extra_ca_file = silent.ca_file()}};
    s.transport.settings = channel_settings_on(std::make_shared<test::MemorySecretStore>());
    s.transport.database = [] { return Result<database::app::AppDatabase>(fail("no database in this test")); };
    s.register_adapter = [](std::shared_ptr<ChannelTransport> transport) -> Task<Result<AdapterHandlePtr>> {
      auto registration = std::make_shared<AdapterRegistration>();
      registration->transport = std::move(transport);
      co_return std::make_shared<AdapterHandle>(registration, std::weak_ptr<ConversationService>());
    };
    s.close = [](AdapterHandlePtr) -> Task<void> { co_return; };
    s.attachment_client = [] { return Result<AttachmentClient>(AttachmentClient{}); };
    s.log_line = [&lines](std::string line) { lines.push_back(std::move(line)); };
    s.pause = [](std::chrono::steady_clock::duration, StopSignal stop) -> Task<bool> {
      stop.cancel();
      co_return true;
    };
    // The idle limit's own wait moves the adapter's clock on by what it is asked: the limit passes at once.
    auto clock = std::make_shared<test::ManualClock>();
    std::vector<std::chrono::steady_clock::duration> waits;
    s.clock = clock;
    s.timings.idle_wait = [clock, &waits](std::chrono::steady_clock::duration wait) -> Task<void> {
      waits.push_back(wait);
      clock->advance(wait);
      co_return;
    };
    // Bounded, so that a connection kept open fails the test instead of hanging it.
    auto bounded = [](Task<void> run) -> Task<bool> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto first = co_await (std::move(run) || sleep_for(std::chrono::seconds(10)));
      co_return first.index() == 0;
    };
    EXPECT_TRUE(run_current_thread(bounded(run_slack_socket_mode(std::move(s), "xoxb-test", "xapp-test", StopSignal{}))));
    EXPECT_EQ(lines, std::vector<std::string>{"channels::slack: No traffic from Slack; reconnecting"});
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.back(), std::chrono::seconds(90)) << "the receive that ran into the limit waited all of it";
  }
}

TEST_F(SlackAdapterTest, RefusedCredentialsAreLoggedAndRetried) {
  run("xoxb-wrong");
  EXPECT_EQ(workers->lines, std::vector<std::string>{"channels::slack: Slack did not confirm the bot identity; retrying in 5s"});
  EXPECT_FALSE(workers->registered);
  EXPECT_FALSE(workers->closed) << "no registration, no withdrawal";

  workers->lines.clear();
  workers->stop = StopSignal{};
  run("xoxb-test", "xapp-wrong");
  EXPECT_EQ(workers->lines, std::vector<std::string>{"channels::slack: Slack refused the app token: invalid_auth"});
  EXPECT_TRUE(workers->closed);
  EXPECT_EQ(slack.connections(), 0u);

  // An exchange that fails outright: the client's own text, without the request's address.
  workers->lines.clear();
  workers->stop = StopSignal{};
  SlackAdapterServices unreachable = services();
  unreachable.endpoints.slack_api_base = "https://127.0.0.1:" + std::to_string(closed_port());
  run_current_thread(run_slack_socket_mode(std::move(unreachable), "xoxb-test", "xapp-test", workers->stop));
  ASSERT_EQ(workers->lines.size(), 1u);
  const std::string& line = workers->lines[0];
  EXPECT_TRUE(line.starts_with("channels::slack: ") && line.ends_with("; retrying in 5s")) << line;
  EXPECT_EQ(line.find("https://"), std::string::npos) << line;
  EXPECT_EQ(line.find("POST"), std::string::npos) << line;
}

}  // namespace
}  // namespace tavrin::channels
