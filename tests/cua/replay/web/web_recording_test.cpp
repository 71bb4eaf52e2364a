// The web side of a recording against a scripted page driver: which DOM events become steps, the start
// page and the navigations kept, consequences, the application name, and the fallbacks' lines.
#include <gtest/gtest.h>

#include <deque>

#include "cua/replay/web/stub_page_driver.hpp"
#include "cua/replay/web/web_recording.hpp"
#include "cua/web/link.hpp"
#include "support/eventually.hpp"

namespace tavrin::cua::replay {
namespace {

class RecordedPage : public StubPageDriver {
 public:
  std::deque<DomSinkMessage> messages;
  std::string tab = "https://shop.test/start";
  std::string browser;
  Result<bool> armed = true;

  Task<Result<bool>> arm() override { co_return armed; }
  Task<std::optional<DomSinkMessage>> next_dom_message() override {
    if (messages.empty()) co_return std::nullopt;
    DomSinkMessage next = messages.front();
    messages.pop_front();
    co_return next;
  }
  Task<std::string> tab_info() override { co_return tab; }
  std::string browser_name() const override { return browser; }
};

struct RecordingRig {
  std::shared_ptr<RecordedPage> page = std::make_shared<RecordedPage>();
  std::optional<Error> connect_error;
  std::string foreground = "chromium";
  SharedActions actions = std::make_shared<ActionList>();
  std::vector<std::string> progress_lines;
  std::vector<std::string> warnings;
  int name_pauses = 0;
  std::shared_ptr<BrowserRecordingState> state = std::make_shared<BrowserRecordingState>();

  void run() {
    WebSessionServices services{
        .connect = [this]() -> Task<Result<std::shared_ptr<HubPageDriver>>> {
          if (connect_error) co_return fail(*connect_error);
          co_return std::shared_ptr<HubPageDriver>(page);
        },
        .foreground_app = [this] { return foreground; },
        .sleep = [this](std::chrono::milliseconds) -> Task<void> {
          ++name_pauses;
          co_return;
        },
        .warn = [this](std::string_view line) { warnings.emplace_back(line); },
    };
    auto progress = std::make_shared<std::function<void(std::string)>>([this](std::string line) {
      progress_lines.push_back(std::move(line));
    });
    run_current_thread(record_web_session(services, actions, progress, state));
  }

  void event(std::string type, std::optional<DomSelector> selector = std::nullopt, std::string url = "",
             std::optional<std::string> value = std::nullopt) {
    page->messages.push_back(DomEvent{.type = std::move(type), .url = std::move(url), .selector = std::move(selector),
                                      .value = std::move(value)});
  }
};

TEST(WebRecording, DomEventsBecomeStepsAndNavigationsAfterActionsAreTheirEffect) {
  RecordingRig rig;
  rig.page->browser = "Microsoft Edge";
  const DomSelector link{.css = "a.next", .nearby_text = "Next", .role = "link"};
  rig.event("navigate", std::nullopt, " https://shop.test/start ");  // the page it was already on
  rig.event("ready");
  rig.event("click", link, "https://shop.test/start");
  rig.page->messages.push_back(DomEvent{.type = "consequence", .consequence = web::DomConsequence{.settle_ms = 40}});
  rig.page->messages.push_back(DomEvent{.type = "consequence", .consequence = web::DomConsequence{.settle_ms = 90}});
  rig.event("navigate", std::nullopt, "https://shop.test/next");  // the click's effect
  rig.event("navigate", std::nullopt, "https://shop.test/typed");  // typed into the address bar
  rig.event("navigate", std::nullopt, "https://shop.test/typed");
  rig.event("navigate", std::nullopt, "chrome://settings");
  rig.event("change", DomSelector{.css = "#name"}, "https://shop.test/typed", "abc");
  rig.event("change", DomSelector{.css = "#pw", .role = "password"}, "", "hunter2");
  rig.event("change", DomSelector{.css = "input[type=\"password\"]"}, "", "hunter2");
  rig.event("key", DomSelector{.css = "#name"}, "", "Enter");
  rig.event("input", DomSelector{.css = "#name"}, "", "x");
  rig.event("click");  // no selector
  rig.run();

  std::vector<RecordedAction>& steps = rig.actions->items;
  ASSERT_EQ(steps.size(), 7u);
  std::vector<std::string> types;
  for (const RecordedAction& step : steps) {
    types.push_back(step.action_type);
    EXPECT_EQ(step.app, "msedge");
  }
  EXPECT_EQ(types, (std::vector<std::string>{"navigate", "click", "navigate", "type", "type", "type", "key_press"}));
  EXPECT_EQ(steps[0].typed_text, "https://shop.test/start");
  EXPECT_EQ(steps[1].element_role, "link");
  EXPECT_EQ(steps[1].element_label, "Next");
  EXPECT_EQ(steps[1].selector->url, "https://shop.test/start");
  EXPECT_EQ(steps[1].selector->dom, link);
  ASSERT_TRUE(steps[1].dom_after);
  EXPECT_TRUE(steps[1].dom_after->starts_with("Within 40ms")) << *steps[1].dom_after;
  EXPECT_EQ(steps[2].typed_text, "https://shop.test/typed");
  EXPECT_EQ(steps[3].typed_text, "abc");
  EXPECT_EQ(steps[4].typed_text, std::nullopt);
  EXPECT_EQ(steps[5].typed_text, std::nullopt);
  EXPECT_EQ(steps[6].key_name, "Enter");
  EXPECT_EQ(rig.progress_lines,
            (std::vector<std::string>{"Recorded (web): navigate", "Recorded (web): click", "Recorded (web): navigate",
                                      "Recorded (web): change", "Recorded (web): change", "Recorded (web): change",
                                      "Recorded (web): key"}));
  EXPECT_EQ(rig.state->family, "edge");
  EXPECT_EQ(rig.state->capture, BrowserCapture::since_page_event);
  EXPECT_TRUE(rig.warnings.empty());
}

// A value committed by the key that sends it (Enter) or leaves its field (Tab) is reported after that key:
// it is kept before it, so that the replay types the value first. Another field's value stays where it came.
TEST(WebRecording, AValueCommittedByAKeyIsKeptBeforeThatKey) {
  RecordingRig rig;
  rig.page->browser = "chrome";
  rig.event("click", DomSelector{.css = "#q"}, "https://shop.test/start");
  rig.event("key", DomSelector{.css = "#q"}, "", "Enter");
  rig.event("change", DomSelector{.css = "#q"}, "", "grüße 42");
  rig.event("key", DomSelector{.css = "#name"}, "", "Tab");
  rig.event("change", DomSelector{.css = "#name"}, "", "Dana");
  rig.event("key", DomSelector{.css = "#q"}, "", "Enter");
  rig.event("change", DomSelector{.css = "#other"}, "", "x");
  rig.run();
  std::vector<std::string> steps;
  for (const RecordedAction& step : rig.actions->items) {
    steps.push_back(step.action_type + " " + step.typed_text.value_or(step.key_name.value_or("")));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"navigate https://shop.test/start", "click ", "type grüße 42",
                                             "key_press Enter", "type Dana", "key_press Tab", "key_press Enter",
                                             "type x"}));
}

TEST(WebRecording, ApplicationNameFromTheExtensionElseTheForegroundBrowser) {
  struct Case {
    const char* extension;
    const char* foreground;
    const char* app;
    int pauses;
  };
  const Case cases[] = {
      {"edge", "firefox", "msedge", 0},
      {"", "chromium", "chromium", 12},
      {"", "mousepad", "msedge", 12},
      {"Netscape", "google chrome", "google chrome", 0},
      // The extension serves the browser in front: the steps are named after its windows.
      {"chrome", "chromium", "chromium", 0},
      {"edge", "msedge", "msedge", 0},
  };
  for (const Case& c : cases) {
    RecordingRig rig;
    rig.page->browser = c.extension;
    rig.foreground = c.foreground;
    rig.event("click", DomSelector{.css = "#b"});
    rig.run();
    ASSERT_EQ(rig.actions->items.size(), 2u) << c.extension;
    EXPECT_EQ(rig.actions->items[1].app, c.app) << c.extension << "/" << c.foreground;
    EXPECT_EQ(rig.name_pauses, c.pauses) << c.extension;
  }
}

TEST(WebRecording, FallbacksWriteOneLineAndRecordNothing) {
  RecordingRig none;
  none.connect_error = Error("extension: no browser extension connected to the hub");
  none.event("click", DomSelector{.css = "#b"});
  none.run();
  EXPECT_EQ(none.warnings, (std::vector<std::string>{"cua::web: DOM channel unavailable, recording via AX instead: "
                                                     "extension: no browser extension connected to the hub"}));
  EXPECT_TRUE(none.actions->items.empty());
  EXPECT_EQ(none.state->capture, BrowserCapture::not_capturing);

  RecordingRig refused;
  refused.page->armed = fail("arm failed");
  refused.run();
  EXPECT_EQ(refused.warnings,
            (std::vector<std::string>{"cua::web: couldn't arm the DOM recorder, recording via AX instead: arm failed"}));

  RecordingRig no_page;
  no_page.page->armed = false;  // armed, but the page cannot be scripted: capture never went live
  no_page.page->messages.push_back(RecordingStatus{"armed_no_page"});
  no_page.page->messages.push_back(RecordingStatus{"capturing"});
  no_page.page->messages.push_back(RecordingStatus{"armed_no_page"});
  no_page.run();
  EXPECT_EQ(no_page.warnings,
            (std::vector<std::string>{"cua::web: the extension can't capture this page — recording via AX instead"}));
  EXPECT_EQ(no_page.state->capture, BrowserCapture::not_capturing);
}

// Answers the disarm the link carries, as the extension would, keeping the frame.
Task<void> acknowledge(std::shared_ptr<web::BrowserLink> link, nlohmann::json* delivered) {
  if (!co_await test::co_eventually([&] { return link->queued_frames() > 0; }, "the disarm queued")) co_return;
  *delivered = link->pop_live_frame()->frame;
  link->dispatch_browser_message({{"id", (*delivered)["id"]}, {"ok", false}});
}

// The end of a recording disarms the page through the hub's browser; only a disarm that is never
// acknowledged is written, and without a browser nothing is sent.
TEST(WebRecording, TheEndDisarmsThePageAndAnUnansweredDisarmIsWritten) {
  using namespace std::chrono_literals;
  std::vector<std::string> warnings;
  auto warn = [&warnings](std::string_view line) { warnings.emplace_back(line); };
  run_current_thread(disarm_recorded_page(nullptr, 2s, warn));
  EXPECT_TRUE(warnings.empty());

  auto link = web::BrowserLink::hub_side(web::BrowserLinkServices{});
  link->relay_slot.store(1);
  nlohmann::json delivered;
  auto answered = [&]() -> Task<void> {
    spawn(co_await boost::asio::this_coro::executor, acknowledge(link, &delivered));
    co_await disarm_recorded_page(link, 2s, warn);
  };
  run_current_thread(answered());
  EXPECT_EQ(delivered, (nlohmann::json{{"id", 1}, {"ttl_ms", 2000}, {"cmd", "disarm"}}));
  EXPECT_TRUE(warnings.empty()) << "what the page answered does not matter";

  run_current_thread(disarm_recorded_page(link, 1ms, warn));
  EXPECT_EQ(warnings, (std::vector<std::string>{"cua::web: disarm not acknowledged (browser request timed out) — the "
                                                "extension may still be armed"}));
}

}  // namespace
}  // namespace tavrin::cua::replay
