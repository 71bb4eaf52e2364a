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
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channel_peers.hpp"
#include "core/runtime.hpp"
#include "cua/web/hub.hpp"
#include "cua/web_wire/primitives.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using peers::read_text;

class HubRig {
 public:
  HubRig() {
    runtime_.start(2);
    hub = BrowserHub::create(BrowserHubServices{
        .executor = runtime_.executor(),
        .link = {.log_line =
                     [this](std::string_view line) {
                       std::lock_guard lock(mutex_);
                       lines_.emplace_back(line);
                     }},
        .rendezvous_file = [file = rendezvous()]() -> Result<fs::path> { return file; },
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

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;  // mutex_
  Runtime runtime_;                 // outlives the hub and its sockets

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

// The browser on pipes behind the real host, a local driver, and what the hub does between them.
TEST(BrowserHub, RelaysThroughTheHostAndBridgesOneDriver) {
  HubRig rig;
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
  driver.send(R"({"id":1,"ttl_ms":5000,"cmd":"tab_info"})");
  EXPECT_TRUE(same_json(host.receive(), {{"id", 1}, {"ttl_ms", 5000}, {"cmd", "tab_info"}}));
  host.send(R"({"id":1,"ok":true,"value":"http://fixture.test/page"})");
  EXPECT_TRUE(same_json(driver.receive(), {{"id", 1}, {"ok", true}, {"value", "http://fixture.test/page"}}));

  peers::WirePeer second_driver(rig.port, rig.secret);
  second_driver.send(R"({"role":"client","host":"tavrin-nmhost/0.2"})");
  EXPECT_FALSE(second_driver.receive());
  EXPECT_TRUE(rig.logged("cua::web: refusing a second local driver — one is already bridged to the hub"));

  peers::HostProcess second_host({}, rig.host_env(), rig.home / "second.err");
  EXPECT_EQ(second_host.wait(), 0);
  EXPECT_TRUE(rig.logged("cua::web: refusing a second browser relay — one already serves the session"));
  EXPECT_NE(read_text(rig.home / "second.err").find("[nmhost] shutting down (hub closed)\n"), std::string::npos);

  driver.close();
  EXPECT_TRUE(same_json(host.receive(), {{"id", 0}, {"cmd", "disarm"}}));

  host.close_input();
  EXPECT_EQ(host.wait(), 0);
  const std::string err = read_text(rig.home / "host.err");
  EXPECT_NE(err.find("[nmhost] dropping an oversized message for the browser ("), std::string::npos) << err;
  EXPECT_NE(err.find("[nmhost] shutting down (browser closed)\n[nmhost] clean exit\n"), std::string::npos) << err;
  EXPECT_NE(read_text(rig.home.path() / ".tavrin" / "nmhost.log").find(" start (origin=chrome-extension://abcdefgh/)\n"),
            std::string::npos);
  EXPECT_TRUE(tavrin::test::eventually([&] { return rig.link()->relay_slot.load() == 0; }));
}

// A loopback listener that counts its connections and, when told, sends one challenge frame.
class FakeHub {
 public:
  explicit FakeHub(std::optional<std::string> challenge_payload) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    thread_ = std::thread([this, payload = std::move(challenge_payload)] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) continue;
        ++accepted;
        if (payload) {
          const auto header = web_wire::frame_header(static_cast<std::uint32_t>(payload->size()));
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
    ::close(fd_);
  }
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(NativeHost, StartUpFailuresEndWithOneLineAndCodeOne) {
  tavrin::test::TempDir home("tavrin-nmhost");
  const std::string good_secret(64, 'a');
  const std::string short_challenge =
      R"({"challenge":")" + web_wire::base64_standard_encode(Bytes(24, 3)) + "\"}";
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
