// The page driver and the web recording against a real headless Chromium with the companion extension as
// the build puts it beside the programs: the hub in this process, tavrin-nmhost started by Chromium through
// its registered manifest, fixture pages from a loopback HTTP fake. Without Chromium it skips, and fails under CI.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/task_handle.hpp"
#include "cua/replay/web/hub_page_link.hpp"
#include "cua/replay/web/web_recording.hpp"
#include "cua/web/channel_commands.hpp"
#include "cua/web/hub.hpp"
#include "cua/web/link.hpp"
#include "cua/web/registration.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::replay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kExtensionId = "jfbkelboapaccfamkibcicbdheagfaee";

fs::path extension_dir() { return test::built_program("Tavrin").parent_path() / "resources" / "browser-extension"; }

fs::path pages_dir() {
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  return fs::path(source ? source : ".") / "tests" / "cua" / "replay" / "web" / "pages";
}

template <class T>
Task<void> deliver(Task<T> task, std::shared_ptr<std::promise<T>> result) {
  result->set_value(co_await std::move(task));
}

// The task run on the runtime, for what must outlive one run_current_thread (a client's socket and reader).
template <class T>
T on_runtime(Runtime& runtime, Task<T> task) {
  auto result = std::make_shared<std::promise<T>>();
  std::future<T> done = result->get_future();
  spawn(runtime.executor(), deliver(std::move(task), result), "drive step");
  return done.get();
}

std::string page(const std::string& name) {
  Result<std::string> text = read_file(pages_dir() / name);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

class ChromiumDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_NEED_PROGRAMS({"chromium", "chromium"});
    chromium_ = test::find_on_path("chromium");
    fs::create_directories(root_.path() / "home");
    fs::create_directories(root_.path() / "config");
    runtime_.start(2);
    hub_ = web::BrowserHub::create(web::BrowserHubServices{.executor = runtime_.executor()});
    auto bound = run_current_thread(hub_->hub_bind());
    ASSERT_TRUE(bound) << bound.error().what();

    native_.home_dir = [this]() -> Result<fs::path> { return root_.path() / "home"; };
    native_.config_home = [this]() -> Result<fs::path> { return root_.path() / "config"; };
    native_.executable_path = []() -> Result<fs::path> { return test::built_program("Tavrin"); };
    native_.development_extension_id = kExtensionId;
    auto registered = web::register_native_host(native_);
    ASSERT_TRUE(registered) << registered.error().what();

    for (const char* name : {"form.html", "next.html"}) {
      pages_.on("GET", std::string("/") + name, {.headers = {{"Content-Type", "text/html"}}, .body = page(name)});
    }
    // Chromium keeps its single-instance socket in a folder of the temporary folder and leaves it there
    // when it is ended: inside the test's own folder, it goes with it.
    std::map<std::string, std::string> browser_env = platform::process_environment();
    fs::create_directories(root_.path() / "tmp");
    browser_env["TMPDIR"] = (root_.path() / "tmp").string();
    platform::ProcessOptions options{
        .program = *chromium_,
        .args = {"--headless=new", "--no-sandbox", "--disable-gpu",
                 "--user-data-dir=" + (root_.path() / "config" / "chromium").string(),
                 "--load-extension=" + extension_dir().string(),
                 "--disable-extensions-except=" + extension_dir().string(), "--no-first-run", "about:blank"},
        .env = browser_env,
        .death_signal = SIGTERM,
    };
    auto started = test::spawn_logging_to(options, root_.path() / "chromium.log");
    ASSERT_TRUE(started) << started.error().what();
    chromium_process_.emplace(std::move(*started));
    // Connected once the extension's hello named its browser.
    ASSERT_TRUE(test::eventually([&] {
      std::shared_ptr<web::BrowserLink> link = hub_->connected_hub_link();
      return link && !link->current_browser_name().empty();
    }, 60s))
        << "the extension's host never reached the hub; " << read_file(root_.path() / "chromium.log").value_or("");
  }

  void TearDown() override {
    if (chromium_process_) {
      (void)chromium_process_->kill(SIGTERM);
      if (!chromium_process_->wait_for(20s)) (void)chromium_process_->kill(SIGKILL);
    }
  }

  std::shared_ptr<HubPageDriver> driver(PageDriverTimings timings = {}) {
    auto connected = run_current_thread(
        connect_page_driver(hub_page_driver_services(hub_, ExtensionDriverOptions{.timings = timings})));
    EXPECT_TRUE(connected) << connected.error().what();
    return connected.value_or(nullptr);
  }

  test::TempDir root_{"tavrin-chromium"};
  test::ScopedEnv home_{"HOME", (root_.path() / "home").string()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (root_.path() / "config").string()};
  test::ScopedEnv rendezvous_{"TAVRIN_WEBCHANNEL_FILE", std::nullopt};
  test::ScopedEnv trust_{"TAVRIN_TRUST_DEV_EXTENSION", "1"};
  test::ScopedEnv store_{"TAVRIN_STORE_EXTENSION_ID", std::nullopt};
  test::FakeHttpServer pages_{};
  std::optional<fs::path> chromium_;
  Runtime runtime_;
  std::shared_ptr<web::BrowserHub> hub_;
  web::NativeHostServices native_;
  std::optional<platform::ChildProcess> chromium_process_;
};

TEST_F(ChromiumDrive, StatusShowsChromeConnectedAndTheHostLogsItsOrigin) {
  const nlohmann::ordered_json status = web::web_channel_status_json(
      web::build_web_channel_status(web::WebChannelServices{.hub = hub_, .native_host = native_}));
  EXPECT_EQ(status.dump(),
            R"({"hub_running":true,"store_url":null,"browsers":[{"browser":"edge","label":"Microsoft Edge","registered":true,"connected":false},)"
            R"({"browser":"chrome","label":"Google Chrome","registered":true,"connected":true}]})");
  const std::string log = read_file(root_.path() / "home" / ".tavrin" / "nmhost.log").value_or("");
  EXPECT_NE(log.find(std::string("start (origin=chrome-extension://") + kExtensionId + "/)"), std::string::npos) << log;

  // A replay in a helper process reaches the same page as a local client through the rendezvous file.
  const PageDriverServices helper = default_page_driver_services(nullptr);
  auto client = on_runtime(runtime_, acquire_page_driver(ReplayWorkflow{}, helper));
  ASSERT_TRUE(client) << client.error().what();
  EXPECT_EQ(on_runtime(runtime_, (*client)->tab_info()), "about:blank");
  EXPECT_EQ((*client)->browser_name(), "chrome");
}

TEST_F(ChromiumDrive, DrivesTheFormPage) {
  PageDriverTimings timings;
  timings.actuation_deadline = 600ms;  // the missing element's answer comes at the deadline
  timings.retry_pause = 50ms;
  std::shared_ptr<HubPageDriver> page = driver(timings);
  ASSERT_TRUE(page);
  ASSERT_TRUE(run_current_thread(page->navigate(pages_.url("/form.html"))));
  run_current_thread(page->wait_ready());
  EXPECT_EQ(run_current_thread(page->tab_info()), pages_.url("/form.html"));

  const DomSelector name{.css = "#name", .tag = "input"};
  const Result<bool> typed = run_current_thread(page->actuate(Type{.text = "Alice"}, name));
  EXPECT_EQ(typed, true) << (typed ? "" : typed.error().what());
  EXPECT_EQ(run_current_thread(page->read_back(name)).value_or(std::nullopt), "Alice");

  // The snapshot lists the visible controls by index (a password without its value), and the page
  // selector of an index addresses the element it lists.
  ASSERT_EQ(run_current_thread(page->actuate(Type{.text = "secret"}, DomSelector{.css = "#pw"})), true);
  const std::string listed = run_current_thread(page->snapshot({}, std::nullopt));
  EXPECT_TRUE(listed.starts_with("[0] textbox \"Name\" value=\"Alice\"\n[1] password \"Password\"\n")) << listed;
  EXPECT_NE(listed.find("] link \"Next\""), std::string::npos) << listed;
  EXPECT_EQ(listed.find("secret"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("Berlin"), std::string::npos) << "the hidden list's options are not listed: " << listed;
  EXPECT_EQ(run_current_thread(page->actuate(Type{.text = "Bob"}, DomSelector{.css = "[data-tavrin-idx=\"0\"]"})), true);
  EXPECT_EQ(run_current_thread(page->read_back(name)).value_or(std::nullopt), "Bob");

  const fs::path pdf = root_.path() / "a.PDF";
  std::ofstream(pdf, std::ios::binary) << "%PDF-1.4\n";
  ASSERT_EQ(fs::file_size(pdf), 9u);
  const Result<bool> attached = run_current_thread(page->actuate(SetFiles{.paths = {pdf.string()}}, DomSelector{.css = "#f"}));
  EXPECT_EQ(attached, true) << (attached ? "" : attached.error().what());
  EXPECT_EQ(run_current_thread(page->read_back(DomSelector{.css = "#f-info"})).value_or(std::nullopt),
            "a.PDF 9 application/pdf");

  EXPECT_EQ(run_current_thread(page->actuate(Click{}, DomSelector{.css = "#missing"})), false);

  const DomSelector city{.css = "#city", .tag = "input", .role = "combobox"};
  EXPECT_EQ(run_current_thread(page->actuate(Type{.text = "Paris"}, city)), true);
  EXPECT_EQ(run_current_thread(page->read_back(city)).value_or(std::nullopt), "Paris");

  const std::optional<std::string> png = run_current_thread(page->screenshot());
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  const auto [width, height] = run_current_thread(page->viewport());
  EXPECT_GT(width, 0);
  EXPECT_GT(height, 0);

  ASSERT_TRUE(run_current_thread(page->navigate(pages_.url("/next.html"))));
  run_current_thread(page->wait_ready());
  EXPECT_NE(run_current_thread(page->page_text()).find("Next page"), std::string::npos);
}

TEST_F(ChromiumDrive, RecordsALinkClickATypedAddressAndAPasswordWithoutItsValue) {
  std::shared_ptr<HubPageDriver> user = driver();
  ASSERT_TRUE(user);
  ASSERT_TRUE(run_current_thread(user->navigate(pages_.url("/form.html"))));
  run_current_thread(user->wait_ready());

  auto actions = std::make_shared<record::ActionList>();
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  auto progress = std::make_shared<std::function<void(std::string)>>([&](std::string line) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(std::move(line));
  });
  WebSessionServices services{
      .connect = [this] { return connect_page_driver(hub_page_driver_services(hub_, {})); },
      .foreground_app = [] { return std::string("chromium"); },
  };
  auto state = std::make_shared<record::BrowserRecordingState>();
  TaskHandle recording =
      spawn_with_handle(runtime_.executor(), record_web_session(services, actions, progress, state), "web recording");
  auto step_count = [&] {
    std::lock_guard lock(actions->mutex);
    return actions->items.size();
  };
  auto armed = [&] {
    std::lock_guard lock(state->mutex);
    return state->capture == record::BrowserCapture::since_page_event;
  };
  ASSERT_TRUE(test::eventually(armed));

  // What the user does: a password typed, the link clicked, an address typed into the address bar.
  ASSERT_TRUE(run_current_thread(user->actuate(Type{.text = "hunter2", .plain = true}, DomSelector{.css = "#pw"})).value_or(false));
  ASSERT_TRUE(test::eventually([&] { return step_count() >= 2; }));
  ASSERT_TRUE(run_current_thread(user->actuate(Click{}, DomSelector{.css = "#next"})).value_or(false));
  ASSERT_TRUE(test::eventually([&] { return step_count() >= 3; }));
  run_current_thread(user->wait_ready());
  ASSERT_TRUE(run_current_thread(user->navigate(pages_.url("/form.html") + "?typed")));
  ASSERT_TRUE(test::eventually([&] { return step_count() >= 4; }));
  recording.abort();

  std::lock_guard lock(actions->mutex);
  std::vector<std::string> types;
  for (const RecordedAction& step : actions->items) types.push_back(step.action_type);
  EXPECT_EQ(types, (std::vector<std::string>{"navigate", "type", "click", "navigate"}));
  EXPECT_EQ(actions->items[0].typed_text, pages_.url("/form.html"));
  EXPECT_EQ(actions->items[1].element_role, "password");
  EXPECT_EQ(actions->items[1].typed_text, std::nullopt);
  EXPECT_EQ(actions->items[3].typed_text, pages_.url("/form.html") + "?typed");
  // The extension calls Chromium "chrome"; the steps bear the name of its windows, which the replay finds.
  for (const RecordedAction& step : actions->items) EXPECT_EQ(step.app, "chromium");
  std::lock_guard held(lines_mutex);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Recorded (web): click"), lines.end());
}

}  // namespace
}  // namespace tavrin::cua::replay
