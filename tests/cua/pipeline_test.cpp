// The desktop action pipeline between the broker's worker and the desktop tools: the policy switch, the
// claim, the indicator and its Escape shortcut, the protected-application policy and the start mark.
#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include "cua/desktop_lock.hpp"
#include "cua/pipeline/desktop_pipeline.hpp"
#include "cua/presentation/escape_shortcut.hpp"
#include "desktop_rig.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::desktop_window;

constexpr std::string_view kProtected = "this application is protected by Tavrin's Computer Use policy";

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(state_->mutex);
    state_->sessions["turn"] = 1;
  }

  testing::AgentAnswer call(const std::string& tool, json arguments = json::object(),
                            const std::string& session = "turn") {
    ComputerToolCall c{session, tool, std::make_shared<std::atomic<bool>>(false), {}};
    return testing::agent_reads(run_current_thread(
        pipeline::run_desktop_tool_call(state_, rig_->overlays, rig_->tools, std::move(c), std::move(arguments))));
  }
  std::optional<DesktopClaim> claim() {
    std::lock_guard lock(state_->claim_mutex);
    return state_->desktop_claim;
  }
  std::vector<std::string> dispatched() {
    std::vector<std::string> names;
    for (const auto& c : rig_->dispatcher->calls()) names.push_back(c.tool_name);
    return names;
  }
  // What the tool itself was given.
  json seen_arguments(const testing::AgentAnswer& answer) { return answer ? (*answer)["arguments"] : json(); }

  testing::SignedInProfile profile_;
  std::shared_ptr<OwnedThreads> threads_ = std::make_shared<OwnedThreads>();
  std::shared_ptr<ComputerUseBrokerState> state_ = new_computer_use_broker_state(threads_);
  std::optional<testing::DesktopRig> rig_{std::in_place, state_};
};

TEST_F(Pipeline, WithComputerUseSwitchedOffNothingIsClaimedOrRun) {
  {
    std::lock_guard lock(state_->mutex);
    state_->policy.enabled = false;
  }
  for (const char* tool : {"computer.list_windows", "computer.click", "computer.launch", "computer.unknown"}) {
    EXPECT_EQ(call(tool).error(), kPolicyOffText) << tool;
  }
  EXPECT_FALSE(claim());
  EXPECT_TRUE(dispatched().empty());
  EXPECT_EQ(rig_->tools->lookups(), 0);
}

TEST_F(Pipeline, WindowListingsNeverShowProtectedApplications) {
  rig_->dispatcher->on("computer.list_windows", [](const ComputerToolCall&, const json&) -> Task<ToolAnswer> {
    co_return json{{"windows",
                    json::array({json{{"app", "Notepad"}, {"process", "notepad"}},
                                 json{{"app", "Terminal"}, {"process", "WindowsTerminal.exe"}},
                                 json{{"app", "KeePass"}}, json{{"app", "Shell"}, {"process", "cmd.exe"}},
                                 json{{"app", 5}}, json{{"app", "Mousepad"}, {"process", "mousepad"}}})},
                   {"count", 6}};
  });
  auto answer = call("computer.list_windows");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json{{"windows", json::array({json{{"app", "Notepad"}, {"process", "notepad"}}, json{{"app", 5}},
                                                    json{{"app", "Mousepad"}, {"process", "mousepad"}}})},
                           {"count", 6}}));
  EXPECT_EQ(rig_->tools->lookups(), 0) << "a listing has no target";
  ASSERT_TRUE(claim());
  EXPECT_TRUE(claim()->input_active) << "a listing counts as driving the desktop";
}

TEST_F(Pipeline, AnObservationCoversExactlyTheWindowThatPassedThePolicy) {
  auto by_app = call("computer.observe", {{"app", "notepad"}});
  EXPECT_EQ(seen_arguments(by_app), (json{{"window_id", 100}}));
  auto by_id = call("computer.observe", {{"window_id", 100}, {"app", "other"}});
  EXPECT_EQ(seen_arguments(by_id), (json{{"window_id", 100}, {"app", "other"}}));
  EXPECT_EQ(call("computer.observe", {{"window_id", 7}}).error(),
            "AX error: window 7 is no longer available; list windows again");
  ASSERT_TRUE(claim());
  ASSERT_TRUE(claim()->point);
  EXPECT_EQ(*claim()->point, (std::pair{210.0, 170.0})) << "the target window's centre";
}

TEST_F(Pipeline, TheAgentsOwnEscapePressBorrowsTheStopShortcut) {
  std::vector<bool> registered_during;
  bool fail = false;
  rig_->dispatcher->on("computer.key", [&](const ComputerToolCall&, const json&) -> Task<ToolAnswer> {
    registered_during.push_back(rig_->shortcut->is_registered());
    if (fail) co_return tavrin::fail(ax_failure("key refused"));
    co_return json{{"ok", true}};
  });
  struct Case {
    const char* key;
    bool fails;
    bool lent;
  } cases[] = {{" ESC ", false, true}, {"Escape", true, true}, {"ctrl+Esc", false, false}};
  for (const Case& c : cases) {
    registered_during.clear();
    fail = c.fails;
    auto answer = call("computer.key", {{"key", c.key}});
    EXPECT_EQ(answer.has_value(), !c.fails) << c.key;
    ASSERT_EQ(registered_during.size(), 1u) << c.key;
    EXPECT_EQ(registered_during[0], !c.lent) << c.key;
    EXPECT_TRUE(rig_->shortcut->is_registered()) << c.key << ": given back afterwards";
    EXPECT_FALSE(rig_->record().escape_suspension) << c.key;
  }
}

// The broker gives an abandoned call's Escape back from its accept thread. Registering the key waits for the
// X server, which holds up none of the runtime's own threads meanwhile.
TEST_F(Pipeline, AnAbandonedCallsEscapeIsGivenBackWithoutHoldingUpTheRuntime) {
  rig_.reset();
  Runtime runtime;
  runtime.start(1);
  auto windows = std::make_shared<presentation::testing::FakeWindows>();
  auto shortcut = std::make_shared<presentation::testing::FakeShortcut>();
  presentation::testing::FakeMainThread main;
  auto overlays = std::make_shared<presentation::ComputerUseOverlayState>(
      testing::fake_presentation_host(state_, windows, shortcut, main, runtime.executor()));
  pipeline::connect_desktop_pipeline(state_, overlays, pipeline::unavailable_desktop_tools(), runtime.executor());

  // A call that still wants the stop shortcut has lent it to its own Escape press.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto lock = claim_desktop_for_session(state_, "turn", flag);
  ASSERT_TRUE(lock) << lock.error().what();
  auto guard = register_inflight_action(state_, *lock, flag);
  ASSERT_TRUE(guard) << guard.error().what();
  ASSERT_FALSE(presentation::arm_escape_shortcut(overlays));
  ASSERT_TRUE(presentation::suspend_escape_shortcut(overlays, flag));

  auto registering = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  shortcut->during_register = [registering, released] {
    registering->set_value();
    released.wait();
  };
  flag->store(true);
  state_->resume_escape_shortcut(flag);
  std::future<void> reached = registering->get_future();
  tavrin::test::get_or_abandon(reached, "the Escape key to be registered again");

  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> probe = ran->get_future();
  spawn(runtime.executor(), [](std::shared_ptr<std::promise<void>> ran) -> Task<void> {
    ran->set_value();
    co_return;
  }(ran));
  const bool served = probe.wait_for(tavrin::test::kEventuallyLimit) == std::future_status::ready;
  release->set_value();
  EXPECT_TRUE(served) << "the runtime's only thread waited for the X server";
  EXPECT_TRUE(tavrin::test::eventually([&] { return shortcut->is_registered(); }));

  presentation::testing::close_overlays(overlays);
  runtime.stop();
}

TEST_F(Pipeline, TheClipboardIsNotReadWhileAProtectedApplicationIsInFront) {
  rig_->tools->set_windows({desktop_window(5, "Terminal", "WindowsTerminal.exe", true)});
  EXPECT_EQ(call("computer.clipboard", {{"action", "read"}}).error(),
            "Computer Use cannot read the clipboard while Terminal is frontmost");
  EXPECT_TRUE(call("computer.clipboard", {{"action", "write"}, {"text", "x"}}));
  EXPECT_TRUE(call("computer.clipboard", json::object()));
  rig_->tools->fail_lookups("AX error: no targetable desktop window is open; launch an app first");
  EXPECT_TRUE(call("computer.clipboard", {{"action", "read"}})) << "an unknown foreground does not block a read";
  EXPECT_EQ(dispatched(), (std::vector<std::string>{"computer.clipboard", "computer.clipboard", "computer.clipboard"}));
}

TEST_F(Pipeline, LaunchesOfProtectedScriptedOrMissingApplicationsAreRefusedBeforeTheTool) {
  rig_->tools->set_windows({desktop_window(9, "Console", "wt", true)});
  struct Case {
    json arguments;
    std::string error;
  } cases[] = {
      {json{{"app", "powershell"}}, "Computer Use cannot control powershell: " + std::string(kProtected)},
      {json{{"app", "C:\\Windows\\System32\\cmd.exe"}}, "Computer Use cannot control cmd: " + std::string(kProtected)},
      {json{{"app", "console"}}, "Computer Use cannot control console: " + std::string(kProtected)},
      {json::object(), "missing 'app'"},
      {json{{"app", 3}}, "missing 'app'"},
      {json{{"app", "https://example.com"}}, "computer.launch does not accept URLs or protocol targets"},
      {json{{"app", "setup.msi"}}, "computer.launch does not accept scripts, shortcuts, or installers"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("computer.launch", c.arguments).error(), c.error) << c.arguments;
  EXPECT_TRUE(dispatched().empty());
  EXPECT_TRUE(call("computer.launch", {{"app", "mousepad"}}));
}

TEST_F(Pipeline, AProtectedTargetSendsNoInputAndGivesBackAClaimThatNeverDroveInput) {
  rig_->tools->set_windows({desktop_window(3, "KeePass", "keepass", true)});
  EXPECT_EQ(call("computer.click", {{"x", 1}, {"y", 2}}).error(),
            "Computer Use cannot control KeePass: " + std::string(kProtected));
  EXPECT_FALSE(claim());
  EXPECT_TRUE(acquire_desktop_lock()) << "the desktop is free again";

  ASSERT_TRUE(call("computer.list_windows"));
  EXPECT_FALSE(call("computer.click"));
  EXPECT_TRUE(claim()) << "an earlier action of the session drove input";
  EXPECT_EQ(dispatched(), (std::vector<std::string>{"computer.list_windows"}));
}

TEST_F(Pipeline, AnIndicatorThatCannotComeUpFailsTheCallAndReleasesItsClaim) {
  rig_.reset();
  auto deadline = std::make_shared<presentation::testing::StepDeadline>();
  rig_.emplace(state_, presentation::testing::timings_with_deadline(deadline));
  rig_->main.set_mode(presentation::testing::FakeMainThread::Mode::Hold);
  // The step limit runs out once the main thread holds a step's work.
  rig_->main.set_on_hold([deadline] { deadline->run_out(); });
  const std::string timed_out =
      "Computer Use feedback did not become ready within five seconds; no action was started";
  EXPECT_EQ(call("computer.click").error(), timed_out);
  EXPECT_FALSE(claim());
  EXPECT_TRUE(dispatched().empty());
  // The overlay's own presenter races the call for the same step; whichever of them meets the time-out
  // writes the line, perhaps just after the call has returned.
  EXPECT_TRUE(test::eventually([&] {
    const auto log = rig_->logged();
    return std::find(log.begin(), log.end(), "[computer-use] feedback unavailable: " + timed_out) != log.end();
  }));

  // The held main-thread work arrives late and changes nothing.
  deadline->hold_again();
  rig_->main.set_mode(presentation::testing::FakeMainThread::Mode::Run);
  rig_->main.release_held();
  EXPECT_FALSE(rig_->windows->visible());
}

}  // namespace
}  // namespace tavrin::cua
