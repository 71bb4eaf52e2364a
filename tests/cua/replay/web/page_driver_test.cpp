// How a run gets its page driver and when it drops it: the in-process hub, the local client's rendezvous
// record and its failure texts, and the check that the extension serves the recording's browser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cua/recording_draft/storage.hpp"
#include "cua/replay/web/page_driver.hpp"
#include "cua/replay/web/stub_page_driver.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::replay {
namespace {

namespace fs = std::filesystem;

class StubDriver : public StubPageDriver {
 public:
  bool ready = true;
  std::vector<std::string> names;  // reported browser per ask; the last one repeats
  mutable std::size_t asked = 0;

  Task<bool> probe_extension() override { co_return ready; }
  std::string browser_name() const override {
    const std::size_t at = std::min(asked++, names.empty() ? 0 : names.size() - 1);
    return names.empty() ? "" : names[at];
  }
};

class StubHub : public InProcessHub {
 public:
  bool connected = false;
  std::shared_ptr<StubDriver> driver = std::make_shared<StubDriver>();
  bool running() const override { return true; }
  bool browser_channel_connected() const override { return connected; }
  std::shared_ptr<HubPageDriver> attach_driver() override { return driver; }
};

std::string acquire_error(const PageDriverServices& services) {
  auto driver = run_current_thread(acquire_page_driver(ReplayWorkflow{}, services));
  return driver ? "driver" : driver.error().what();
}

TEST(PageDriverAcquisition, InProcessHubNeedsAnAnsweringExtension) {
  auto hub = std::make_shared<StubHub>();
  const PageDriverServices services{.in_process_hub = hub};
  EXPECT_EQ(acquire_error(services), "no browser extension connected to the hub");
  hub->connected = true;
  hub->driver->ready = false;
  EXPECT_EQ(acquire_error(services), "no browser extension connected to the hub");
  hub->driver->ready = true;
  EXPECT_EQ(acquire_error(services), "driver");
}

TEST(PageDriverAcquisition, LocalClientFailuresReadAfterHubClient) {
  test::TempDir temp("tavrin-page-driver");
  const fs::path file = temp.path() / "webchannel.json";
  auto driver = std::make_shared<StubDriver>();
  int connects = 0;
  PageDriverServices services{
      .rendezvous_file = [&]() -> Result<fs::path> { return file; },
      .connect = [&](const RendezvousRecord& record) -> Task<Result<std::shared_ptr<HubPageDriver>>> {
        ++connects;
        if (record.port == 9) co_return fail("connect 127.0.0.1:9: Connection refused");
        co_return std::shared_ptr<HubPageDriver>(driver);
      },
  };
  const std::string secret(64, 'a');
  const std::string missing = acquire_error(services);
  // The outermost message alone: the operating system's reason stays out of it.
  EXPECT_EQ(missing, "hub client: read " + file.string() + " (is Tavrin running?)");

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"v":1,"port":4000,"secret":")" + secret + "\"}", "hub client: Restart Tavrin to update the browser channel"},
      {"not json", "hub client: parse rendezvous"},
      {R"({"v":2,"secret":")" + secret + "\"}", "hub client: parse rendezvous"},
      {R"({"v":2,"port":4000,"secret":")" + secret + R"(","secret":")" + secret + "\"}", "hub client: parse rendezvous"},
      {"{\"v\":2,\"port\":4000,\"secret\":\"" + secret + "\",\"note\":\"\xff\"}",
       "hub client: read " + file.string() + " (is Tavrin running?)"},
      {R"({"v":2,"port":9,"secret":")" + secret + "\"}", "hub client: connect 127.0.0.1:9: Connection refused"},
      {R"({"v":2,"port":4000,"secret":")" + secret + "\"}", "driver"},
      {R"({"port":4000,"extra":[1],"secret":")" + secret + R"(","v":2})", "driver"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file_atomically(file, c.text));
    EXPECT_EQ(acquire_error(services), c.error) << c.text;
  }
  EXPECT_EQ(connects, 3);
  driver->ready = false;
  EXPECT_EQ(acquire_error(services), "hub reached but no browser extension is responding");

  // The program's own services connect for real: nothing listens on the discard port.
  ASSERT_TRUE(write_file_atomically(file, R"({"v":2,"port":9,"secret":")" + secret + "\"}"));
  test::ScopedEnv env("TAVRIN_WEBCHANNEL_FILE", file.string());
  EXPECT_EQ(acquire_error(default_page_driver_services(nullptr)), "hub client: Connection refused");
  ASSERT_TRUE(write_file_atomically(file, R"({"v":2,"port":0,"secret":")" + secret + "\"}"));
  EXPECT_EQ(acquire_error(default_page_driver_services(nullptr)), "hub client: Connection refused");
  // The secret becomes a key after the connect: a closed port is told first, a bad secret on an open one.
  ASSERT_TRUE(write_file_atomically(file, R"({"v":2,"port":9,"secret":"short"})"));
  EXPECT_EQ(acquire_error(default_page_driver_services(nullptr)), "hub client: Connection refused");
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string open_port = std::to_string(ntohs(address.sin_port));
  ASSERT_TRUE(write_file_atomically(file, R"({"v":2,"port":)" + open_port + R"(,"secret":"short"})"));
  EXPECT_EQ(acquire_error(default_page_driver_services(nullptr)), "hub client: Invalid IPC secret");
  ::close(listener);
}

TEST(PageDriverBrowserCheck, DropsADriverServingAnotherBrowser) {
  auto web = [](std::string app) {
    return ReplayStep{.action_type = "click", .app = std::move(app),
                      .selector = ElementSelector{.dom = DomSelector{.css = "#a"}}};
  };
  const ReplayWorkflow edge{.name = "w", .steps = {ReplayStep{.action_type = "click", .app = "msedge"}, web("notepad"), web("msedge")}};
  struct Case {
    const char* name;
    ReplayWorkflow workflow;
    std::vector<std::string> names;
    bool kept;
    std::size_t asks;
  };
  const Case cases[] = {
      {"other browser", edge, {"", "Chrome"}, false, 2},
      {"same browser", edge, {"Microsoft Edge"}, true, 1},
      {"never reported", edge, {""}, true, 12},
      {"no known browser recorded", ReplayWorkflow{.name = "w", .steps = {web("notepad")}}, {"Chrome"}, true, 0},
  };
  for (const Case& c : cases) {
    auto driver = std::make_shared<StubDriver>();
    driver->names = c.names;
    std::vector<std::string> lines;
    auto kept = run_current_thread(check_recorded_browser(
        c.workflow, driver, [&](std::string line) { lines.push_back(std::move(line)); },
        BrowserCheckTimings{.pause = std::chrono::milliseconds(0)}));
    EXPECT_EQ(kept != nullptr, c.kept) << c.name;
    EXPECT_EQ(driver->asked, c.asks) << c.name;
    if (c.kept) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{
                           "⚠ This workflow was recorded in edge, but the connected browser extension is serving "
                           "chrome — not driving it. Enable the Tavrin extension in edge (and open the workflow's "
                           "page there); web steps fall back to the model meanwhile."})
          << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrin::cua::replay
