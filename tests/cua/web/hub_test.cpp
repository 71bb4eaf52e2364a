// The hub with its real peers: the rendezvous file, tavrin-nmhost relaying for a browser on pipes, a local
// driver written from the wire alone, the refusals, and the host's start-up failures and log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channel_peers.hpp"
#include "core/runtime.hpp"
#include "cua/web/hub.hpp"
#include "core/wire/base64.hpp"
#include "core/wire/browser_frames.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using peers::read_text;

// The hub on a two-thread runtime; with `on_lane`, every connection served on a runtime of one thread of
// its own, as on a connection lane of the program's runtime.
class HubRig {
 public:
  explicit HubRig(std::function<Result<std::uint32_t>(int)> peer_uid = platform::peer_uid, bool on_lane = false) {
    runtime_.start(2);
    if (on_lane) lane_.start(1);
    hub = BrowserHub::create(BrowserHubServices{
        .executor = runtime_.executor(),
        .link = {.clock = clock,
                 .log_line =
                     [this](std::string_view line) {
                       std::lock_guard lock(mutex_);
                       lines_.emplace_back(line);
                     }},
        .rendezvous_file = [file = rendezvous()]() -> Result<fs::path> { return file; },
        .peer_uid = std::move(peer_uid),
        .connection_executor = [this, on_lane](const Executor& base) { return on_lane ? lane_.executor() : base; },
    });
    auto bound = run_current_thread(hub->hub_bind());
    EXPECT_TRUE(bound) << bound.error().what();
    port = bound.value_or(0);
    secret = json::parse(read_text(rendezvous())).value("secret", "");
  }

  fs::path rendezvous() const { return home.path() / ".tavrin" / "webchannel.json"; }
  std::map<std::string, std::string> host_env() const {
    return {{"HOME", home.path().string()}, {"TAVRIN_WEBCHANNEL_FILE", rendezvous().string()}};
  }
  bool logged(const std::string& line) {
    return tavrin::test::eventually([&] {
      std::lock_guard lock(mutex_);
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  std::shared_ptr<BrowserLink> link() const { return hub->hub_link(); }

  tavrin::test::TempDir home{"tavrin-hub"};
  // Moves only when a test moves it: frame deadlines and poll liveness read it.
  std::shared_ptr<tavrin::test::ManualClock> clock = std::make_shared<tavrin::test::ManualClock>();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;  // mutex_
  Runtime runtime_;                 // outlives the hub and its sockets
  Runtime lane_;                    // likewise

 public:
  std::shared_ptr<BrowserHub> hub;
  std::uint16_t port = 0;
  std::string secret;
};

bool same_json(const std::optional<std::string>& text, const json& expected) {
  if (!text) return false;
  EXPECT_EQ(json::parse(*text), expected) << *text;
  return json::parse(*text) == expected;
}

TEST(BrowserHub, PublishesAnOwnerOnlyRendezvousOncePerProcess) {
  HubRig rig;
  ASSERT_NE(rig.port, 0);
  const std::string text = read_text(rig.rendezvous());
  EXPECT_EQ(text, "{\n  \"v\": 2,\n  \"port\": " + std::to_string(rig.port) + ",\n  \"secret\": \"" + rig.secret + "\"\n}");
  EXPECT_EQ(rig.secret.size(), 64u);
  EXPECT_EQ(rig.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat file{};
  struct stat folder{};
  ASSERT_EQ(::stat(rig.rendezvous().c_str(), &file), 0);
  ASSERT_EQ(::stat(rig.rendezvous().parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  fs::remove(rig.rendezvous());
  EXPECT_EQ(run_current_thread(rig.hub->hub_bind()).value_or(0), rig.port);
  EXPECT_FALSE(fs::exists(rig.rendezvous()));  // a second bind writes nothing
  ASSERT_TRUE(rig.hub->republish_rendezvous());
  EXPECT_EQ(read_text(rig.rendezvous()), text);

  auto idle = BrowserHub::create(BrowserHubServices{});
  EXPECT_EQ(idle->republish_rendezvous().error().message(), "hub not started");
  EXPECT_FALSE(idle->hub_status().running);
}

TEST(Rendezvous, TheOverrideCountsWhenUsableAndItsFolderIsMadeOnlyWhenMissing) {
  tavrin::test::TempDir home("tavrin-rendezvous-home");
  tavrin::test::ScopedEnv home_env("HOME", home.path().string());
  const fs::path profile_file = home.path() / ".tavrin" / "webchannel.json";
  for (const char* unusable : {"", "\xff.json"}) {
    tavrin::test::ScopedEnv file("TAVRIN_WEBCHANNEL_FILE", std::string(unusable));
    EXPECT_EQ(rendezvous_path().value_or(fs::path()), profile_file) << unusable;
  }

  const Rendezvous record{.port = 4242, .secret = std::string(64, 'c')};
  // Two missing levels: both are made, each owner-only.
  const fs::path fresh = home.path() / "fresh" / "deeper" / "channel.json";
  {
    tavrin::test::ScopedEnv file("TAVRIN_WEBCHANNEL_FILE", fresh.string());
    ASSERT_TRUE(publish_rendezvous(record));
  }
  EXPECT_EQ(read_text(fresh), render_rendezvous(record));
  struct stat folder{};
  for (const fs::path& made : {fresh.parent_path(), fresh.parent_path().parent_path()}) {
    ASSERT_EQ(::stat(made.c_str(), &folder), 0) << made;
    EXPECT_EQ(folder.st_mode & 0777, 0700u) << made;
  }

  // A folder the override names that already exists may be shared: it keeps its mode.
  const fs::path shared = home.path() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0755));
  {
    tavrin::test::ScopedEnv file("TAVRIN_WEBCHANNEL_FILE", (shared / "channel.json").string());
    ASSERT_TRUE(publish_rendezvous(record));
  }
  ASSERT_EQ(::stat(shared.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0755u);
  struct stat file{};
  ASSERT_EQ(::stat((shared / "channel.json").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

// The browser on pipes behind the real host, a local driver, and what the hub does between them.
namespace {

void relay_and_bridge(bool on_lane) {
  HubRig rig(platform::peer_uid, on_lane);
  peers::HostProcess host({"chrome-extension://abcdefgh/"}, rig.host_env(), rig.home / "host.err");
  ASSERT_TRUE(tavrin::test::eventually([&] { return rig.link()->relay_slot.load() == 1; }));
  host.send(R"({"event":"hello","browser":"chrome","version":"test-1"})");
  ASSERT_TRUE(rig.logged("cua::web: extension connected (chrome test-1)"));
  EXPECT_EQ(rig.hub->hub_status().connected_browser, "chrome");

  // An in-process request and its reply.
  auto asked = std::async(std::launch::async, [&] {
    return run_current_thread(hub_request(rig.link(), command::tab_info(), 5s));
  });
  EXPECT_TRUE(same_json(host.receive(), {{"id", 1}, {"ttl_ms", 5000}, {"cmd", "tab_info"}}));
  host.send(R"({"id":1,"ok":true,"value":"http://fixture.test/"})");
  auto answered = asked.get();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->value, "http://fixture.test/");

  // A message the browser would refuse is dropped by the host, which relays on.
  rig.link()->push_queued_frame(command::call("big", json::array({std::string(1100000, 'x')})), 20s);
  rig.link()->push_queued_frame(build_command(50, std::nullopt, command::focus()), 20s);
  rig.link()->frame_queued.set();
  EXPECT_TRUE(same_json(host.receive(), {{"id", 50}, {"cmd", "focus"}}));

  // A driver written from the wire alone.
  peers::WirePeer driver(rig.port, rig.secret);
  ASSERT_TRUE(driver.ok());
  driver.send(R"({"role":"client","host":"tavrin-client/0.1"})");
  EXPECT_TRUE(same_json(driver.receive(), {{"event", "hello"}, {"browser", "chrome"}, {"version", ""}}));
  ASSERT_TRUE(rig.logged("cua::web: bridged a local driver to the extension (chrome)"));
  // The browser sees the hub's next number in place of the driver's id, and the driver its own id again.
  driver.send(R"({"id":1,"ttl_ms":5000,"cmd":"tab_info"})");
  EXPECT_TRUE(same_json(host.receive(), {{"id", 2}, {"ttl_ms", 5000}, {"cmd", "tab_info"}}));
  host.send(R"({"id":2,"ok":true,"value":"http://fixture.test/page"})");
  EXPECT_TRUE(same_json(driver.receive(), {{"id", 1}, {"ok", true}, {"value", "http://fixture.test/page"}}));

  peers::WirePeer second_driver(rig.port, rig.secret);
  second_driver.send(R"({"role":"client","host":"tavrin-nmhost/0.2"})");
  EXPECT_FALSE(second_driver.receive());
  EXPECT_TRUE(rig.logged("cua::web: refusing a second local driver — one is already bridged to the hub"));

  peers::HostProcess second_host({}, rig.host_env(), rig.home / "second.err");
  EXPECT_EQ(second_host.wait(), 0);
  EXPECT_TRUE(rig.logged("cua::web: refusing a second browser relay — one already serves the session"));
  // Its browser side stays open: the host still wakes that relay and joins it before its clean exit.
  EXPECT_NE(read_text(rig.home / "second.err").find("[nmhost] shutting down (hub closed)\n[nmhost] clean exit\n"),
            std::string::npos);

  driver.close();
  EXPECT_TRUE(same_json(host.receive(), {{"id", 0}, {"cmd", "disarm"}}));

  host.close_input();
  EXPECT_EQ(host.wait(), 0);
  const std::string err = read_text(rig.home / "host.err");
  EXPECT_NE(err.find("[nmhost] dropping an oversized message for the browser ("), std::string::npos) << err;
  EXPECT_NE(err.find("[nmhost] shutting down (browser closed)\n[nmhost] clean exit\n"), std::string::npos) << err;
  EXPECT_TRUE(read_text(rig.home.path() / ".tavrin" / "nmhost.log")
                  .starts_with(std::to_string(host.pid()) + " start (origin=chrome-extension://abcdefgh/)\n"));
  EXPECT_TRUE(tavrin::test::eventually([&] { return rig.link()->relay_slot.load() == 0; }));
}

}  // namespace

// Once with a strand for each connection, once with every connection on one lane.
TEST(BrowserHub, RelaysThroughTheHostAndBridgesOneDriver) {
  for (const bool on_lane : {false, true}) {
    SCOPED_TRACE(on_lane ? "connections on a lane" : "a strand per connection");
    relay_and_bridge(on_lane);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The host reads ahead of the frame it relays: frames the hub sent in a burst, messages the browser wrote
// together, one cut down to single bytes, and messages larger than a pipe's or a socket's buffer all arrive
// whole and in their order.
TEST(NativeHost, RelaysMessagesHoweverTheyAreCutOrJoined) {
  HubRig rig;
  peers::HostProcess host({"chrome-extension://abcdefgh/"}, rig.host_env(), rig.home / "host.err");
  ASSERT_TRUE(tavrin::test::eventually([&] { return rig.link()->relay_slot.load() == 1; }));
  host.send(R"({"event":"hello","browser":"chrome","version":"test-1"})");
  ASSERT_TRUE(rig.logged("cua::web: extension connected (chrome test-1)"));

  // Hub to browser: one wake of the hub's writer sends them all; the large one is just under the
  // browser's 1 MiB.
  const std::string large_argument(1024 * 1024 - 100, 'q');
  rig.link()->push_queued_frame(build_command(100, std::nullopt, command::focus()), 20s);
  rig.link()->push_queued_frame(build_command(101, std::nullopt, command::call("f", json::array({large_argument}))), 20s);
  rig.link()->push_queued_frame(build_command(102, std::nullopt, command::focus()), 20s);
  rig.link()->frame_queued.set();
  EXPECT_TRUE(same_json(host.receive(), {{"id", 100}, {"cmd", "focus"}}));
  const std::optional<std::string> large = host.receive();
  ASSERT_TRUE(large);
  EXPECT_EQ(json::parse(*large).value("args", json::array()), json::array({large_argument}));
  EXPECT_TRUE(same_json(host.receive(), {{"id", 102}, {"cmd", "focus"}}));

  // Browser to hub: four replies, the first two in one write, the third a byte at a time, the fourth
  // far past the pipe's buffer.
  constexpr int kRequests = 4;
  std::vector<std::future<Result<Response>>> asked;
  for (int i = 0; i < kRequests; ++i) {
    asked.push_back(std::async(std::launch::async, [&] {
      return run_current_thread(hub_request(rig.link(), command::tab_info(), 20s));
    }));
  }
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kRequests; ++i) {
    const std::optional<std::string> command = host.receive();
    ASSERT_TRUE(command);
    ids.push_back(json::parse(*command).at("id").get<std::uint64_t>());
  }
  const std::string large_value(3 * 1024 * 1024, 'y');
  std::map<std::uint64_t, std::string> values;
  std::vector<std::string> framed;
  for (int i = 0; i < kRequests; ++i) {
    values[ids[i]] = i == kRequests - 1 ? large_value : "v" + std::to_string(ids[i]);
    const std::string reply = json{{"id", ids[i]}, {"ok", true}, {"value", values[ids[i]]}}.dump();
    const wire::FrameHeader header = wire::frame_header(static_cast<std::uint32_t>(reply.size()));
    framed.push_back(std::string(header.begin(), header.end()) + reply);
  }
  host.send_raw({framed[0] + framed[1]});
  std::vector<std::string> bytes;
  for (char c : framed[2]) bytes.emplace_back(1, c);
  host.send_raw(bytes);
  host.send_raw({framed[3]});
  for (auto& reply : asked) {
    const Result<Response> answered = reply.get();
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_TRUE(answered->ok);
    EXPECT_EQ(answered->value, values[answered->id]) << answered->id;
  }

  host.close_input();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_NE(read_text(rig.home / "host.err").find("[nmhost] shutting down (browser closed)\n[nmhost] clean exit\n"),
            std::string::npos);
}

// Whatever stops a relay, the host ends with code 0 and its last two lines, the reason naming what
// happened: a browser message over the 16 MiB cap, a browser that stops inside a message, and a browser
// that no longer reads its output (which must not kill the host by signal).
TEST(NativeHost, NamesTheSideWhoseRelayStoppedFirstAndEndsWithCodeZero) {
  HubRig rig;
  struct Case {
    std::string name;
    std::function<void(peers::HostProcess&)> act;
    std::string reason;
  };
  const wire::FrameHeader too_large = wire::frame_header(17000000);
  const wire::FrameHeader hundred = wire::frame_header(100);
  const Case cases[] = {
      {"over the cap",
       [&](peers::HostProcess& host) { host.send_raw({std::string(too_large.begin(), too_large.end())}); },
       "browser closed"},
      {"cut short",
       [&](peers::HostProcess& host) {
         host.send_raw({std::string(hundred.begin(), hundred.end()) + "{\"id\":1"});
         host.close_input();
       },
       "browser closed"},
      {"output unread",
       [&](peers::HostProcess& host) {
         host.close_output();
         rig.link()->push_queued_frame(build_command(7, std::nullopt, command::focus()), 20s);
         rig.link()->frame_queued.set();
       },
       "hub closed"},
  };
  for (const Case& c : cases) {
    const fs::path err = rig.home / (c.name + ".err");
    peers::HostProcess host({}, rig.host_env(), err);
    ASSERT_TRUE(tavrin::test::eventually([&] { return rig.link()->relay_slot.load() == 1; })) << c.name;
    c.act(host);
    EXPECT_EQ(host.wait(), 0) << c.name;
    EXPECT_NE(read_text(err).find("[nmhost] shutting down (" + c.reason + ")\n[nmhost] clean exit\n"),
              std::string::npos)
        << c.name << ": " << read_text(err);
    ASSERT_TRUE(tavrin::test::eventually([&] { return rig.link()->relay_slot.load() == 0; })) << c.name;
  }
}

TEST(BrowserHub, PollingPeersPullOneFrameAtATime) {
  HubRig rig;
  EXPECT_FALSE(rig.hub->browser_channel_connected());
  peers::WirePeer poller(rig.port, rig.secret);
  poller.send("{}");
  poller.send(R"({"op":"pull"})");
  EXPECT_TRUE(same_json(poller.receive(), {{"empty", true}}));
  EXPECT_TRUE(rig.hub->browser_channel_connected());
  rig.link()->push_queued_frame(build_command(9, std::nullopt, command::focus()), 20s);
  poller.send(R"({"op":"pull"})");
  EXPECT_TRUE(same_json(poller.receive(), {{"id", 9}, {"cmd", "focus"}}));
  poller.send(R"({"event":"hello","browser":"edge","version":"2"})");  // any other frame is the browser's
  ASSERT_TRUE(rig.logged("cua::web: extension connected (edge 2)"));
  EXPECT_EQ(rig.hub->hub_status().connected_browser, "edge");
}

// The browser's answer carries only the request's id, and the hub's own ids and a driver's both start at 1:
// an answer to a driver that has left is nobody's, and the hub's own request of that id gets its own answer.
TEST(BrowserHub, AnAnswerToADriverThatLeftIsNotTakenForTheHubsOwn) {
  HubRig rig;
  peers::WirePeer relay(rig.port, rig.secret);
  relay.send(R"({"host":"tavrin-nmhost/0.2"})");
  ASSERT_TRUE(tavrin::test::eventually([&] { return rig.link()->relay_slot.load() == 1; }));
  {
    peers::WirePeer driver(rig.port, rig.secret);
    driver.send(R"({"role":"client","host":"tavrin-client/0.1"})");
    driver.send(R"({"id":1,"ttl_ms":5000,"cmd":"tab_info"})");
    EXPECT_TRUE(same_json(relay.receive(), {{"id", 1}, {"ttl_ms", 5000}, {"cmd", "tab_info"}}));
    driver.close();
  }
  EXPECT_TRUE(same_json(relay.receive(), {{"id", 0}, {"cmd", "disarm"}}));

  auto asked = std::async(std::launch::async, [&] {
    return run_current_thread(hub_request(rig.link(), command::tab_info(), 5s));
  });
  const std::optional<std::string> delivered = relay.receive();
  ASSERT_TRUE(delivered);
  const json own = json::parse(*delivered);
  EXPECT_EQ(own.value("cmd", ""), "tab_info");
  relay.send(R"({"id":1,"ok":true,"value":"for the driver"})");
  relay.send(json{{"id", own.at("id")}, {"ok", true}, {"value", "for the hub"}}.dump());
  const auto answered = asked.get();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->value, "for the hub");
  EXPECT_EQ(rig.link()->pending_requests(), 0u);
}

// The browser is given ids of the hub's own numbering for a driver's commands, so a request of the hub's own
// and a driver's command under the same id both go to the browser, and each gets its own answer, whichever
// the browser holds already.
TEST(BrowserHub, ADriversCommandUnderTheIdOfAHubRequestIsAnotherRequestForTheBrowser) {
  for (const bool delivered_first : {false, true}) {
    SCOPED_TRACE(delivered_first ? "the hub's request with the browser" : "the hub's request queued");
    HubRig rig;
    peers::WirePeer poller(rig.port, rig.secret);
    poller.send("{}");
    ASSERT_TRUE(tavrin::test::eventually([&] { return rig.hub->browser_channel_connected(); }));
    auto asked = std::async(std::launch::async, [&] {
      return run_current_thread(hub_request(rig.link(), command::tab_info(), 20s));
    });
    ASSERT_TRUE(tavrin::test::eventually([&] { return rig.link()->queued_frames() == 1; }));
    if (delivered_first) {
      poller.send(R"({"op":"pull"})");
      EXPECT_TRUE(same_json(poller.receive(), {{"id", 1}, {"ttl_ms", 20000}, {"cmd", "tab_info"}}));
    }

    peers::WirePeer driver(rig.port, rig.secret);
    driver.send(R"({"role":"client","host":"tavrin-client/0.1"})");
    ASSERT_TRUE(rig.logged("cua::web: bridged a local driver to the extension ()"));
    driver.send(R"({"id":1,"cmd":"focus"})");
    ASSERT_TRUE(tavrin::test::eventually([&] { return rig.link()->queued_frames() == (delivered_first ? 1u : 2u); }));
    if (!delivered_first) {
      poller.send(R"({"op":"pull"})");
      EXPECT_TRUE(same_json(poller.receive(), {{"id", 1}, {"ttl_ms", 20000}, {"cmd", "tab_info"}}));
    }
    poller.send(R"({"op":"pull"})");
    EXPECT_TRUE(same_json(poller.receive(), {{"id", 2}, {"cmd", "focus"}}));

    // Answered in reverse order: the driver's first, then the hub's, while the driver is still bridged.
    poller.send(R"({"id":2,"ok":true,"value":"for the driver"})");
    EXPECT_TRUE(same_json(driver.receive(), {{"id", 1}, {"ok", true}, {"value", "for the driver"}}));
    poller.send(R"({"id":1,"ok":true,"value":"for the hub"})");
    const auto answered = asked.get();
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(answered->value, "for the hub");
    EXPECT_EQ(rig.link()->pending_requests(), 0u);
  }
}

// A driver's command that went unanswered (its driver gave up on it, sent its id again, or left) keeps the
// browser's id it was given: the late answer is dropped with a line, never taken for the new command that
// uses the same id, the next driver's included, as every driver counts from 1.
TEST(BrowserHub, ALateAnswerNeverReachesANewCommandUnderTheSameId) {
  HubRig rig;
  peers::WirePeer relay(rig.port, rig.secret);
  relay.send(R"({"host":"tavrin-nmhost/0.2"})");
  ASSERT_TRUE(tavrin::test::eventually([&] { return rig.link()->relay_slot.load() == 1; }));
  {
    peers::WirePeer driver(rig.port, rig.secret);
    driver.send(R"({"role":"client","host":"tavrin-client/0.1"})");
    driver.send(R"({"id":1,"cmd":"tab_info"})");
    driver.send(R"({"id":1,"cmd":"focus"})");
    driver.send(R"({"id":2,"cmd":"focus"})");
    EXPECT_TRUE(same_json(relay.receive(), {{"id", 1}, {"cmd", "tab_info"}}));
    EXPECT_TRUE(same_json(relay.receive(), {{"id", 2}, {"cmd", "focus"}}));
    ASSERT_TRUE(same_json(relay.receive(), {{"id", 3}, {"cmd", "focus"}}));
    relay.send(R"({"id":1,"ok":true,"value":"tabs"})");  // too late: the driver sent id 1 again
    relay.send(R"({"id":2,"ok":true,"value":"focused"})");
    EXPECT_TRUE(same_json(driver.receive(), {{"id", 1}, {"ok", true}, {"value", "focused"}}));
    driver.close();
  }
  ASSERT_TRUE(same_json(relay.receive(), {{"id", 0}, {"cmd", "disarm"}}));
  EXPECT_TRUE(rig.logged("cua::web: dropping the browser's late answer to a local driver's command"));

  peers::WirePeer next(rig.port, rig.secret);
  next.send(R"({"role":"client","host":"tavrin-client/0.1"})");
  ASSERT_TRUE(rig.logged("cua::web: bridged a local driver to the extension ()"));
  next.send(R"({"id":2,"cmd":"tab_info"})");
  EXPECT_TRUE(same_json(relay.receive(), {{"id", 4}, {"cmd", "tab_info"}}));
  relay.send(R"({"id":3,"ok":true,"value":"for the driver that left"})");
  relay.send(R"({"id":4,"ok":true,"value":"for the next"})");
  EXPECT_TRUE(same_json(next.receive(), {{"id", 2}, {"ok", true}, {"value", "for the next"}}));
}

// A command with a text that is not UTF-8 (a file name's bytes, say) cannot be written: the request fails
// at once on either side, and nothing of it waits in the hub's queue to end the relay that takes it.
TEST(BrowserHub, ACommandThatCannotBeWrittenFailsItsRequestAndSparesTheRelay) {
  HubRig rig;
  peers::WirePeer relay(rig.port, rig.secret);
  relay.send(R"({"host":"tavrin-nmhost/0.2"})");
  ASSERT_TRUE(tavrin::test::eventually([&] { return rig.link()->relay_slot.load() == 1; }));

  const auto refused = run_current_thread(hub_request(rig.link(), command::navigate("http://x.test/\xff"), 5s));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("invalid UTF-8"), std::string::npos) << refused.error().message();
  EXPECT_EQ(rig.link()->pending_requests(), 0u);
  EXPECT_EQ(rig.link()->queued_frames(), 0u);
  // Nor is one whose text would be one byte over what a frame may seal ({"id":2,"ttl_ms":5000,
  // "cmd":"eval","js":"…"} is 43 bytes around the script).
  const auto oversized =
      run_current_thread(hub_request(rig.link(), command::eval(std::string(wire::kPlaintextLimit - 42, 'a')), 5s));
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().message(), "write to browser relay: IPC frame exceeds limit");
  EXPECT_EQ(rig.link()->pending_requests(), 0u);
  EXPECT_EQ(rig.link()->queued_frames(), 0u);

  // The relay still serves: the next request reaches it and is answered.
  auto asked = std::async(std::launch::async, [&] {
    return run_current_thread(hub_request(rig.link(), command::focus(), 5s));
  });
  const std::optional<std::string> delivered = relay.receive();
  ASSERT_TRUE(delivered);
  const json command = json::parse(*delivered);
  EXPECT_EQ(command.value("cmd", ""), "focus");
  relay.send(json{{"id", command.at("id")}, {"ok", true}}.dump());
  const auto answered = asked.get();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_TRUE(answered->ok);
  EXPECT_EQ(rig.link()->relay_slot.load(), 1u);

  // A client's request fails the same way, before anything is written.
  std::vector<std::string> errors;
  run_current_thread([](std::uint16_t port, std::string secret, std::vector<std::string>* out) -> Task<void> {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<ChannelSocket>(executor);
    co_await socket->async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                   asio::use_awaitable);
    auto channel = co_await open_sealed_channel(socket, secret, ChannelSide::peer, 5s);
    if (!channel) co_return out->push_back("handshake: " + channel.error().message());
    (void)co_await channel->writer.send_sealed(client_hello());
    auto link = BrowserLink::client_side(std::move(channel->writer), {});
    spawn(executor, run_link_reader(std::move(channel->reader), link));
    auto sent = co_await hub_request(link, command::eval("\xc3("), 5s);
    out->push_back(sent ? "answered" : sent.error().message());
    out->push_back(std::to_string(link->pending_requests()));
    socket->close();
  }(rig.port, rig.secret, &errors));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].find("invalid UTF-8") != std::string::npos && !errors[0].starts_with("write to browser relay"))
      << errors[0];
  EXPECT_EQ(errors[1], "0");
}

// Frames reach the relay whole and in the queue's order whoever writes them: the thread that queued one
// while the relay's writer waits, or that writer, left a frame's rest the socket could not take at once
// (here 12 MiB the relay has not begun to read) and the frames queued behind it meanwhile. Requests made
// from several threads at once each get their own answer.
TEST(BrowserHub, QueuedFramesReachTheRelayWholeAndInOrderWhoeverWritesThem) {
  for (const bool on_lane : {false, true}) {
    SCOPED_TRACE(on_lane ? "connections on a lane" : "a strand per connection");
    HubRig rig(platform::peer_uid, on_lane);
    peers::WirePeer relay(rig.port, rig.secret);
    ASSERT_TRUE(relay.ok());
    relay.send(R"({"host":"tavrin-nmhost/0.2"})");
    // Once the relay's first frame is read, its writer waits for frames.
    relay.send(R"({"event":"hello","browser":"chrome","version":"1"})");
    ASSERT_TRUE(rig.logged("cua::web: extension connected (chrome 1)"));

    const std::string script(12u * 1024 * 1024, 'e');
    rig.link()->push_queued_frame(build_command(100, std::nullopt, command::eval(script)), 20s);
    rig.link()->deliver_queued();
    for (const std::uint64_t id : {101, 102}) {
      rig.link()->push_queued_frame(build_command(id, std::nullopt, command::focus()), 20s);
      rig.link()->deliver_queued();
    }
    const std::optional<std::string> large = relay.receive();
    ASSERT_TRUE(large);
    EXPECT_EQ(*large, R"({"id":100,"cmd":"eval","js":")" + script + R"("})");
    EXPECT_TRUE(same_json(relay.receive(), {{"id", 101}, {"cmd", "focus"}}));
    EXPECT_TRUE(same_json(relay.receive(), {{"id", 102}, {"cmd", "focus"}}));

    constexpr int kCallers = 4;
    constexpr int kEach = 25;
    std::vector<std::future<int>> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.push_back(std::async(std::launch::async, [&rig, c] {
        int answered = 0;
        for (int i = 0; i < kEach; ++i) {
          const std::string argument = std::to_string(c) + ":" + std::to_string(i) + std::string(4096, 'a');
          auto reply = run_current_thread(hub_request(rig.link(), command::call("f", json::array({argument})), 20s));
          answered += reply && reply->value == argument ? 1 : 0;
        }
        return answered;
      }));
    }
    for (int i = 0; i < kCallers * kEach; ++i) {
      const std::optional<std::string> call = relay.receive();
      ASSERT_TRUE(call);
      const json command = json::parse(*call);
      relay.send(json{{"id", command.at("id")}, {"ok", true}, {"value", command.at("args").at(0)}}.dump());
    }
    for (auto& caller : callers) EXPECT_EQ(caller.get(), kEach);
    EXPECT_EQ(rig.link()->queued_frames(), 0u);
    EXPECT_EQ(rig.link()->relay_slot.load(), 1u);
  }
}

TEST(BrowserHub, AnotherAccountIsClosedBeforeTheChallenge) {
  HubRig rig([](int) -> Result<std::uint32_t> { return platform::own_uid() + 1; });
  const int fd = peers::connect_loopback(rig.port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(peers::ends_unread(fd));
  ::close(fd);

  HubRig unknown([](int) -> Result<std::uint32_t> { return fail("socket diagnostics unavailable"); });
  const int other = peers::connect_loopback(unknown.port);
  ASSERT_GE(other, 0);
  EXPECT_TRUE(peers::ends_unread(other));
  ::close(other);
}

// The accept loop starts later on the runtime: a hub whose last owner let go before then leaves the loop
// nothing to read of it, and its first connection is closed unread.
TEST(BrowserHub, AHubGoneBeforeItsAcceptLoopStartsIsNotReadByIt) {
  tavrin::test::TempDir home("tavrin-hub-gone");
  Runtime runtime;  // started only once the hub is gone
  std::uint16_t port = 0;
  {
    auto hub = BrowserHub::create(BrowserHubServices{
        .executor = runtime.executor(),
        .rendezvous_file = [file = home.path() / "webchannel.json"]() -> Result<fs::path> { return file; },
        .peer_uid = platform::peer_uid,
    });
    auto bound = run_current_thread(hub->hub_bind());
    ASSERT_TRUE(bound) << bound.error().what();
    port = *bound;
  }
  runtime.start(1);
  const int fd = peers::connect_loopback(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(peers::ends_unread(fd));
  ::close(fd);
  runtime.stop();
}

// Until its hello a peer costs the hub little: the hello's frame has a small cap, and only so many
// connections may be greeting at once; a known peer's frames keep the wire's cap.
TEST(BrowserHub, PeersInTheirHelloAreBoundedAndCapped) {
  HubRig rig;
  peers::WirePeer oversized(rig.port, rig.secret);
  const auto header = wire::frame_header(static_cast<std::uint32_t>(kHelloFrameCap + 1));
  oversized.send_raw(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  EXPECT_EQ(oversized.receive(), std::nullopt);  // closed at the length, without waiting for the bytes

  peers::WirePeer poller(rig.port, rig.secret);
  poller.send("{}");
  poller.send(json{{"op", "pull"}, {"pad", std::string(kHelloFrameCap * 2, 'x')}}.dump());
  EXPECT_TRUE(same_json(poller.receive(), {{"empty", true}}));

  std::vector<std::unique_ptr<peers::WirePeer>> silent;
  for (std::size_t i = 0; i < kMaxGreetingPeers; ++i) {
    silent.push_back(std::make_unique<peers::WirePeer>(rig.port, rig.secret));  // challenge done, no hello
    ASSERT_TRUE(silent.back()->ok());
  }
  const int turned_away = peers::connect_loopback(rig.port);
  ASSERT_GE(turned_away, 0);
  EXPECT_TRUE(peers::ends_unread(turned_away));
  ::close(turned_away);

  silent.front()->send("{}");  // a hello in frees its place
  EXPECT_TRUE(tavrin::test::eventually([&] {
    const int late = peers::connect_loopback(rig.port);
    const bool greeted = late >= 0 && !peers::ends_unread(late);  // its challenge came
    ::close(late);
    return greeted;
  }));
}

TEST(BrowserHub, DriverFramesLiveTheirTtlUpToTwentySeconds) {
  HubRig rig;
  peers::WirePeer driver(rig.port, rig.secret);
  driver.send(R"({"role":"client","host":"tavrin-client/0.1"})");
  ASSERT_TRUE(rig.logged("cua::web: bridged a local driver to the extension ()"));
  for (const char* ttl : {"0", "60000", "-5", "1.5", "\"10\"", "1000"}) {
    driver.send(std::string(R"({"ttl_ms":)") + ttl + R"(,"cmd":"focus"})");
  }
  ASSERT_TRUE(tavrin::test::eventually([&] { return rig.link()->queued_frames() == 6; }));
  rig.clock->advance(19999ms);
  std::vector<std::string> live;
  while (auto frame = rig.link()->pop_live_frame()) live.push_back(frame->frame["ttl_ms"].dump());
  // 0 and 1000 expired (two lines); the rest were kept for 20 seconds, each sent unchanged.
  EXPECT_EQ(live, (std::vector<std::string>{"60000", "-5", "1.5", "\"10\""}));
  EXPECT_TRUE(rig.logged("cua::web: dropping a queued frame whose request already timed out"));
}

// A local-driver client on the desktop program's own sockets: the request path of the client side.
Task<void> client_requests(std::uint16_t port, std::string secret, std::function<std::size_t()> hub_queue,
                           std::vector<std::string>* errors, std::size_t* pending_after_refusal) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<ChannelSocket>(executor);
  co_await socket->async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  auto channel = co_await open_sealed_channel(socket, secret, ChannelSide::peer, 5s);
  if (!channel) co_return errors->push_back("handshake: " + channel.error().message());
  (void)co_await channel->writer.send_sealed(client_hello());
  auto link = BrowserLink::client_side(std::move(channel->writer), {});
  spawn(executor, run_link_reader(std::move(channel->reader), link));

  auto too_big = co_await hub_request(link, command::eval(std::string(16u * 1024 * 1024, 'x')), 20s);
  errors->push_back(too_big ? "answered" : too_big.error().message());
  *pending_after_refusal = link->pending_requests();

  // Three requests wait in the hub's queue (no browser takes them) until the connection goes.
  for (int i = 0; i < 3; ++i) {
    spawn(executor, [](std::shared_ptr<BrowserLink> l, std::vector<std::string>* out) -> Task<void> {
      auto waited = co_await hub_request(l, command::tab_info(), 20s);
      out->push_back(waited ? "answered" : waited.error().message());
    }(link, errors));
  }
  // Written and queued at the hub: every one now only waits for its answer.
  if (!co_await tavrin::test::co_eventually([&] { return hub_queue() == 3; }, "three queued requests")) {
    co_return;
  }
  socket->close();
  if (!co_await tavrin::test::co_eventually([&] { return errors->size() == 4; }, "the waiting requests to end")) {
    co_return;
  }
  auto later = co_await hub_request(link, command::tab_info(), 20s);
  errors->push_back(later ? "answered" : later.error().message());
}

TEST(BrowserHub, ClientRequestsEndWithTheirConnection) {
  HubRig rig;
  std::vector<std::string> errors;
  std::size_t pending = 99;
  auto queued = [&rig] { return rig.link()->queued_frames(); };
  run_current_thread(client_requests(rig.port, rig.secret, queued, &errors, &pending));
  EXPECT_EQ(errors, (std::vector<std::string>{"write to browser relay: IPC frame exceeds limit",
                                              "browser connection closed mid-request",
                                              "browser connection closed mid-request",
                                              "browser connection closed mid-request", "browser connection closed"}));
  EXPECT_EQ(pending, 0u);
  // The hub dropped what the driver had queued and left the disarm for the browser.
  ASSERT_TRUE(tavrin::test::eventually([&] { return rig.link()->queued_frames() == 1; }));
  EXPECT_EQ(rig.link()->pop_live_frame()->frame.dump(), R"({"id":0,"cmd":"disarm"})");
}

// A relay still connected when the runtime stops: its writing half waits for a queued frame, which nothing
// will ever queue. Stopping must free the wait and with it the link it holds, else the link, the relay's
// frames and its hello stay behind at exit.
TEST(BrowserHub, ARelayStillConnectedWhenTheRuntimeStopsLeavesNothingBehind) {
  for (const bool on_lane : {false, true}) {
    std::optional<peers::WirePeer> relay;
    std::weak_ptr<BrowserLink> link;
    {
      HubRig rig(platform::peer_uid, on_lane);
      relay.emplace(rig.port, rig.secret);
      ASSERT_TRUE(relay->ok());
      relay->send(R"({"origin":"chrome-extension://abcdefgh/","host":"tavrin-nmhost/0.2","role":"relay"})");
      ASSERT_TRUE(tavrin::test::eventually([&] { return rig.link()->relay_slot.load() == 1; }));
      // Both halves run on the connection's strand (or lane): once the hello is handled, the writing half
      // is waiting.
      relay->send(R"({"event":"hello","browser":"chrome","version":"1"})");
      ASSERT_TRUE(rig.logged("cua::web: extension connected (chrome 1)"));
      link = rig.link();
    }
    EXPECT_TRUE(link.expired()) << "the hub's link outlived the runtime (" << link.use_count() << " owners)"
                                << (on_lane ? ", connections on a lane" : "");
  }
}

// A loopback listener that counts its connections and, when told, sends one challenge frame; a silent one
// keeps each connection open without a word until it ends.
class FakeHub {
 public:
  explicit FakeHub(std::optional<std::string> challenge_payload, bool silent = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    thread_ = std::thread([this, silent, payload = std::move(challenge_payload)] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) continue;
        ++accepted;
        if (silent) {
          held_.push_back(peer);
          continue;
        }
        if (payload) {
          const auto header = wire::frame_header(static_cast<std::uint32_t>(payload->size()));
          (void)!::write(peer, header.data(), header.size());
          (void)!::write(peer, payload->data(), payload->size());
          char sink[64];
          while (::read(peer, sink, sizeof sink) > 0) {
          }
        }
        ::close(peer);
      }
    });
  }
  ~FakeHub() {
    stop_ = true;
    thread_.join();
    for (const int peer : held_) ::close(peer);
    ::close(fd_);
  }
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // the listener thread's until it is joined
  std::thread thread_;
};

TEST(NativeHost, StartUpFailuresEndWithOneLineAndCodeOne) {
  tavrin::test::TempDir home("tavrin-nmhost");
  const std::string good_secret(64, 'a');
  const std::string short_challenge =
      R"({"challenge":")" + base64_encode(Bytes(24, 3)) + "\"}";
  struct Case {
    std::string name;
    std::optional<std::string> rendezvous;  // none: no file; "PORT" stands for the fake hub's port
    std::optional<std::string> challenge;
    std::string line;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, std::nullopt, "read " + (home.path() / "missing.json").string() +
                                                       " (is Tavrin running?): No such file or directory"},
      {"float version", R"({"v":2.0,"port":PORT,"secret":")" + good_secret + "\"}", std::nullopt,
       "Unsupported hub protocol; restart Tavrin"},
      {"version one", R"({"v":1,"port":PORT,"secret":")" + good_secret + "\"}", std::nullopt,
       "Unsupported hub protocol; restart Tavrin"},
      {"port zero", R"({"v":2,"port":0,"secret":")" + good_secret + "\"}", std::nullopt, "Invalid hub port"},
      {"port too big", R"({"v":2,"port":65536,"secret":")" + good_secret + "\"}", std::nullopt, "Invalid hub port"},
      {"port text", R"({"v":2,"port":"8080","secret":")" + good_secret + "\"}", std::nullopt,
       "rendezvous missing port"},
      {"port zero, no secret", R"({"v":2,"port":0})", std::nullopt, "rendezvous missing secret"},
      {"short secret", R"({"v":2,"port":PORT,"secret":")" + std::string(63, 'a') + "\"}", std::nullopt,
       "Invalid IPC secret"},
      {"short challenge", R"({"v":2,"port":PORT,"secret":")" + good_secret + "\"}", short_challenge,
       "Invalid hub challenge length"},
      {"no challenge", R"({"v":2,"port":PORT,"secret":")" + good_secret + "\"}", std::string("{}"),
       "Invalid hub challenge"},
  };
  for (const Case& c : cases) {
    FakeHub fake(c.challenge);
    fs::path file = home.path() / "missing.json";
    if (c.rendezvous) {
      file = home.path() / "webchannel.json";
      std::string text = *c.rendezvous;
      if (auto at = text.find("PORT"); at != std::string::npos) text.replace(at, 4, std::to_string(fake.port));
      std::ofstream(file) << text;
    }
    const auto run = tavrin::test::run_program(tavrin::test::built_program("tavrin-nmhost"), {},
                                               {{"HOME", home.path().string()}, {"TAVRIN_WEBCHANNEL_FILE", file.string()}});
    EXPECT_EQ(run.status, 1u) << c.name;
    EXPECT_NE(run.err.find("[nmhost] exit: " + c.line + "\n"), std::string::npos) << c.name << ": " << run.err;
    if (!c.challenge) {
      EXPECT_EQ(fake.accepted.load(), 0) << c.name;
    }
  }
  EXPECT_NE(read_text(home.path() / ".tavrin" / "nmhost.log").find(" start (origin=)\n"), std::string::npos);
}

// An origin argument that is not UTF-8 ends start-up at the hello with its line and code 1, not by abort;
// a profile folder that does not exist yet is made for the log.
TEST(NativeHost, AnOriginThatIsNotUtf8EndsStartUpAtTheHello) {
  tavrin::test::TempDir root("tavrin-nmhost-origin");
  const fs::path home = root.path() / "absent" / "home";
  FakeHub fake(R"({"challenge":")" + base64_encode(Bytes(32, 7)) + "\"}");
  const fs::path file = root.path() / "webchannel.json";
  std::ofstream(file) << R"({"v":2,"port":)" << fake.port << R"(,"secret":")" << std::string(64, 'a') << "\"}";
  const auto run = tavrin::test::run_program(tavrin::test::built_program("tavrin-nmhost"), {"chrome-extension://\xff/"},
                                             {{"HOME", home.string()}, {"TAVRIN_WEBCHANNEL_FILE", file.string()}});
  EXPECT_EQ(run.status, 1u);
  EXPECT_NE(run.err.find("[nmhost] exit: the origin argument is not valid UTF-8\n"), std::string::npos) << run.err;
  EXPECT_EQ(fake.accepted.load(), 1);
  const std::string log = read_text(home / ".tavrin" / "nmhost.log");
  EXPECT_NE(log.find(" start (origin=chrome-extension://\xff/)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" exit: the origin argument is not valid UTF-8\n"), std::string::npos) << log;
}

// A hub that accepts and never sends its challenge: the host gives up at its handshake time-out (shortened
// here from its 5 seconds) and says so, without a hello.
TEST(NativeHost, ASilentHubEndsTheHandshakeAtTheTimeOut) {
  tavrin::test::TempDir home("tavrin-nmhost-silent");
  FakeHub fake(std::nullopt, /*silent=*/true);
  const fs::path file = home.path() / "webchannel.json";
  std::ofstream(file) << R"({"v":2,"port":)" << fake.port << R"(,"secret":")" << std::string(64, 'a') << "\"}";
  const auto run = tavrin::test::run_program(tavrin::test::built_program("tavrin-nmhost"), {},
                                             {{"HOME", home.path().string()},
                                              {"TAVRIN_WEBCHANNEL_FILE", file.string()},
                                              {"TAVRIN_NMHOST_HANDSHAKE_MS", "100"}});
  EXPECT_EQ(run.status, 1u);
  EXPECT_NE(run.err.find("[nmhost] exit: timed out waiting for the hub\n"), std::string::npos) << run.err;
  EXPECT_EQ(fake.accepted.load(), 1);
}

// The log is checked before each line: the start line of a run that finds 1,048,575 bytes is still appended,
// and its exit line then starts the new file.
TEST(NativeHost, LogRotatesAtOneMebibyte) {
  for (const std::size_t size : {std::size_t{1048576}, std::size_t{1048575}}) {
    tavrin::test::TempDir home("tavrin-nmhost-log");
    const fs::path log = home.path() / ".tavrin" / "nmhost.log";
    fs::create_directories(log.parent_path());
    std::ofstream(log) << std::string(size, 'x');
    const auto run = tavrin::test::run_program(tavrin::test::built_program("tavrin-nmhost"), {},
                                               {{"HOME", home.path().string()},
                                                {"TAVRIN_WEBCHANNEL_FILE", (home.path() / "none.json").string()}});
    EXPECT_EQ(run.status, 1u);
    const std::string old = read_text(log.parent_path() / "nmhost.log.old");
    const std::string current = read_text(log);
    ASSERT_TRUE(old.starts_with(std::string(size, 'x'))) << size;
    const bool start_line_kept_old = old.ends_with(" start (origin=)\n");
    EXPECT_EQ(start_line_kept_old, size < 1048576) << size;
    EXPECT_EQ(current.find(" start (origin=)\n") != std::string::npos, size >= 1048576) << current;
    EXPECT_NE(current.find(" exit: read "), std::string::npos) << current;
  }
}

}  // namespace
}  // namespace tavrin::cua::web
