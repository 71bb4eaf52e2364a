// The computer tools' logic against an in-memory desktop: argument reading, the observation life cycle,
// the steps and results of each tool and the texts of their refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../cua_fixture.hpp"
#include "cua/computer/live.hpp"
#include "cua/computer/window_text_source.hpp"
#include "fake_desktop.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::cua::computer {
namespace {

using cua::testing::agent_reads;
using cua::testing::AgentAnswer;
using nlohmann::json;
using platform::InputEvent;
using testing::FakeDesktop;

platform::AccessibleInfo node(std::string role, std::string name = {}, std::optional<std::string> value = std::nullopt,
                              std::string description = {}, std::string identifier = {}) {
  platform::AccessibleInfo info;
  info.role = std::move(role);
  info.name = std::move(name);
  info.value = std::move(value);
  info.description = std::move(description);
  info.identifier = std::move(identifier);
  return info;
}

class ComputerTools : public ::testing::Test {
 protected:
  ComputerTools() {
    desktop = std::make_shared<FakeDesktop>();
    context.desktop = desktop;
    context.timings = DesktopTimings{0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 3, 2, 6s, 0ms, 0ms};
    context.timings.restore_poll = 0ms;
    context.show_click_ripple = [this](std::int32_t x, std::int32_t y) { ripples.emplace_back(x, y); };
    desktop->add_process(100, "mousepad");
    desktop->add_process(200, "gnome-calculator");
    desktop->add_window(11, 100, "Mousepad", "Untitled 1 - Mousepad", {100, 100, 400, 300});
    desktop->focus(11);
  }
  AgentAnswer call(const std::string& tool, json arguments = json::object()) {
    return agent_reads(run_current_thread(computer_tool_dispatch(context, session, tool, std::move(arguments))));
  }
  json ok(const std::string& tool, json arguments = json::object()) {
    AgentAnswer answer = call(tool, std::move(arguments));
    EXPECT_TRUE(answer) << tool << ": " << answer.error();
    return answer ? *answer : json();
  }
  std::string error(const std::string& tool, json arguments = json::object()) {
    AgentAnswer answer = call(tool, std::move(arguments));
    EXPECT_FALSE(answer) << tool << " answered " << (answer ? answer->dump() : "");
    return answer ? std::string() : answer.error();
  }
  // A text field at (150, 150) inside window 11, focused, with the given value.
  void give_tree(const std::string& value = "hello") {
    desktop->add_node("/root", "", node("Window", "Untitled 1 - Mousepad", std::nullopt, "", ""), platform::DesktopRect{100, 100, 400, 300});
    desktop->add_node("/ok", "/root", node("Button", "OK", std::nullopt, "", ""), platform::DesktopRect{110, 110, 40, 20});
    desktop->add_node("/label", "/root", node("StaticText", "OK", std::nullopt, "", ""), platform::DesktopRect{160, 110, 40, 20});
    desktop->add_node("/text", "/root", node("TextField", "", value, "", ""), platform::DesktopRect{150, 150, 100, 40});
    desktop->nodes["/text"].focused = true;
    desktop->window_roots[11] = "/root";
  }
  json observe11() { return ok("computer.observe", {{"window_id", 11}}); }
  // The test's session as its tool calls see it.
  SessionScope scope() const { return *session_scope(session, context.session.observations); }

  cua::testing::SignedInProfile profile;
  std::shared_ptr<FakeDesktop> desktop;
  DesktopContext context;
  std::vector<std::pair<std::int32_t, std::int32_t>> ripples;
  std::string session = "turn-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
};

TEST_F(ComputerTools, ArgumentsAreReadInOrderAndRefusedWithTheirOwnTexts) {
  struct Case {
    std::string tool;
    json arguments;
    std::string error;
  };
  const Case cases[] = {
      {"computer.Observe", json::object(), "Unknown Computer Use tool: computer.Observe"},
      {"computer.observe", {{"window_id", "5"}}, "invalid 'window_id'"},
      {"computer.observe", {{"window_id", -1}}, "invalid 'window_id'"},
      {"computer.observe", {{"window_id", nullptr}}, "invalid 'window_id'"},
      {"computer.observe", {{"window_id", 4294967296LL}}, "invalid 'window_id'"},
      {"computer.activate", json::object(), "missing or invalid 'window_id'"},
      {"computer.click", {{"window_id", 11}, {"element_index", 2.5}}, "invalid 'element_index'"},
      {"computer.scroll", {{"window_id", 11}, {"x", 1}, {"y", 1}}, "missing or invalid 'delta_y'"},
      {"computer.scroll", {{"window_id", 11}, {"x", 1}, {"y", 1}, {"delta_y", 1.5}}, "missing or invalid 'delta_y'"},
      {"computer.move", {{"window_id", 11}, {"x", 1}}, "missing or invalid 'y'"},
      {"computer.drag", {{"window_id", 11}, {"start_x", 1}, {"start_y", 1}, {"end_x", "2"}}, "missing or invalid 'end_x'"},
      {"computer.type", {{"window_id", 11}, {"text", 5}}, "missing 'text'"},
      {"computer.key", {{"window_id", 11}}, "missing 'key'"},
      {"computer.clipboard", json::object(), "missing 'action'"},
      {"computer.launch", json::object(), "missing 'app'"},
      {"computer.launch", {{"app", ""}}, "AX error: invalid app identifier"},
      {"computer.launch", {{"app", "   "}}, "AX error: invalid app identifier"},
      {"computer.launch", {{"app", "../bin/sh"}}, "AX error: invalid app identifier"},
      {"computer.launch", {{"app", "mouse\npad"}}, "AX error: invalid app identifier"},
      {"computer.click", {{"window_id", 11}}, "AX error: window 11 has not been observed in this session; call computer.observe first"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.tool, c.arguments), c.error) << c.tool << " " << c.arguments.dump();
  for (const std::string id : {"", "   ", "a\tb", "a\xC2\x85"}) {
    EXPECT_EQ(
        computer_use_error_text(
            run_current_thread(computer_tool_dispatch(context, id, "computer.list_windows", json::object())).error()),
        "invalid Computer Use session id");
  }
  EXPECT_TRUE(desktop->bursts.empty());
  EXPECT_TRUE(desktop->launched.empty());
}

TEST_F(ComputerTools, TheWindowListLeavesOutThisProgramAndWindowsThatCannotBeTargeted) {
  desktop->add_process(300, "Tavrin");
  desktop->add_process(301, "tavrin-ostrel.EXE");
  desktop->add_window(20, 4242, "Own", "ours by process id");
  desktop->add_window(21, 300, "Helper", "ours by executable");
  desktop->add_window(22, 301, "Other", "ours by the second executable");
  desktop->add_window(23, 200, "Calculator", "a sliver", {0, 0, 1, 50});
  desktop->add_window(24, 200, "   ", "no name");
  desktop->add_window(25, 999, "Gone", "process ended");
  desktop->add_window(26, 200, "Calculator", "Calculator", {10, 20, 300, 400});
  const json listed = ok("computer.list_windows", {{"ignored", true}});
  ASSERT_EQ(listed["windows"].size(), 3u) << listed.dump();
  EXPECT_EQ(listed["windows"][0].dump(),
            R"({"app":"Mousepad","focused":true,"height":300,"id":11,"minimized":false,"process":"mousepad","title":"Untitled 1 - Mousepad","width":400,"x":100,"y":100})");
  EXPECT_EQ(listed["windows"][1]["process"], "");
  EXPECT_EQ(listed["windows"][2]["process"], "gnome-calculator");
}

TEST_F(ComputerTools, TheTargetWindowComesFromTheIdTheNameOrTheForeground) {
  desktop->add_window(26, 200, "Calculator", "Calculator", {10, 20, 300, 400});
  const auto target = [&](std::optional<std::uint32_t> id, std::optional<std::string_view> app) {
    auto found = find_target_window(context, id, app);
    return found ? std::to_string(found->id) : computer_use_error_text(found.error());
  };
  EXPECT_EQ(target(26, std::nullopt), "26");
  EXPECT_EQ(target(99, "Calculator"), "AX error: window 99 is no longer available; list windows again");
  EXPECT_EQ(target(std::nullopt, "calculator"), "26");
  // A program's own name finds its window even where the desktop entry names it otherwise.
  EXPECT_EQ(target(std::nullopt, "gnome-calculator"), "26");
  EXPECT_EQ(target(std::nullopt, "  "), "11");
  EXPECT_EQ(target(std::nullopt, "paint"), "AX error: no open window matches \"paint\"; use computer.launch or computer.list_windows");
  desktop->focus(26);
  EXPECT_EQ(target(std::nullopt, std::nullopt), "26");
  desktop->focus(0);
  EXPECT_EQ(target(std::nullopt, std::nullopt), "AX error: no targetable desktop window is open; launch an app first");
}

TEST_F(ComputerTools, RunningProgramsAreFoundByExactThenPrefixThenSubstringNames) {
  desktop->processes_list = {{1, "notepad.exe"}, {2, "padman"}, {3, "notes"}, {4, "notepad"}};
  desktop->windows.clear();
  desktop->add_window(40, 4, "Notepad", "second notepad has the window");
  EXPECT_EQ(find_running_app(context, "Notepad.EXE"), 4u);  // the exact tier, preferring the one with a window
  EXPECT_EQ(find_running_app(context, "/usr/bin/notepad"), 4u);
  // The last component of a path, as with or without a closing separator.
  EXPECT_EQ(find_running_app(context, "/usr/bin/notepad/"), 4u);
  EXPECT_EQ(find_running_app(context, "./notepad/."), 4u);
  EXPECT_EQ(find_running_app(context, "note"), 4u);         // prefix tier, the one with a window
  EXPECT_EQ(find_running_app(context, "pad"), 2u);          // prefix beats substring
  EXPECT_EQ(find_running_app(context, "tepa"), 4u);
  // Of two with windows, the one the user has in front: the active window's, else the higher stacked.
  desktop->add_window(10, 1, "Notepad", "first notepad, stacked below");
  EXPECT_EQ(find_running_app(context, "notepad"), 4u);
  std::swap(desktop->windows[0], desktop->windows[1]);
  EXPECT_EQ(find_running_app(context, "notepad"), 1u);
  desktop->focus(40);
  EXPECT_EQ(find_running_app(context, "notepad"), 4u);
  desktop->windows.clear();
  EXPECT_EQ(find_running_app(context, "note"), 1u);         // none has a window: the first
  EXPECT_EQ(find_running_app(context, "vim"), std::nullopt);
  // A name that names nothing finds nothing, not the program in front.
  desktop->add_window(40, 4, "Notepad", "second notepad has the window");
  desktop->focus(40);
  for (const char* nothing : {"", ".exe", "/usr/bin/.EXE", "\xE2\x80\x8B"}) {
    EXPECT_EQ(find_running_app(context, nothing), std::nullopt) << nothing;
  }
  EXPECT_EQ(strip_exe_suffix("game.exe.exe"), "game.exe");
  EXPECT_EQ(strip_exe_suffix("Setup.EXE"), "Setup");
  EXPECT_EQ(strip_exe_suffix("archive.exe.bak"), "archive.exe.bak");
  EXPECT_EQ(known_app_executable("Calculator"), "calc.exe");
  EXPECT_EQ(known_app_executable("notepad "), "notepad ");
  EXPECT_EQ(app_name_candidates("Microsoft Paint"), (std::vector<std::string>{"Microsoft Paint", "mspaint.exe", "mspaint", "Paint"}));
  EXPECT_EQ(app_name_candidates("chrome.exe"), (std::vector<std::string>{"chrome.exe", "chrome"}));
  EXPECT_EQ(app_name_candidates("chrome"), (std::vector<std::string>{"chrome"}));
}

TEST_F(ComputerTools, AnObservationStoresAnOwnerOnlyScreenshotAndAnIndexedCompactTree) {
  give_tree();
  const json observed = observe11();
  ASSERT_TRUE(observed.contains("screenshot")) << observed.dump();
  const json& shot = observed["screenshot"];
  EXPECT_EQ(shot["mimeType"], "image/jpeg");
  EXPECT_EQ(shot["width"], 400);
  EXPECT_EQ(shot["id"].get<std::string>().size(), 16u);
  const std::filesystem::path file = shot["path"].get<std::string>();
  EXPECT_EQ(file.filename().string(), "11-" + shot["id"].get<std::string>() + ".jpg");
  EXPECT_EQ(file.parent_path().filename().string(), capture_session_folder(session));
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The StaticText repeating the button's label goes; the index of every element stays.
  EXPECT_EQ(observed["accessibility"]["tree"], "[1] Button \"OK\"\n[3] TextField Value=\"hello\"");
  // The same picture again is the same file.
  EXPECT_EQ(observe11()["screenshot"]["id"], shot["id"]);

  // Neither part: only the window, and typing is refused until a real observation.
  const json bare = ok("computer.observe", {{"window_id", 11}, {"include_screenshot", false}, {"include_accessibility", false}});
  EXPECT_EQ(bare.size(), 1u);
  EXPECT_EQ(error("computer.type", {{"window_id", 11}, {"text", "x"}}),
            "AX error: window 11 has not been observed since it was launched or activated; call computer.observe "
            "before typing or pressing keys");
  // A flag of another type counts as absent: the screenshot is taken.
  EXPECT_TRUE(ok("computer.observe", {{"window_id", 11}, {"include_screenshot", "no"}}).contains("screenshot"));
}

TEST_F(ComputerTools, ATreeOfAnotherPlaceOrTooManyElementsIsNotShownAsTheWindows) {
  give_tree();
  desktop->nodes["/root"].extents = platform::DesktopRect{300, 100, 400, 300};  // 200 px off
  EXPECT_FALSE(observe11().contains("accessibility"));
  desktop->nodes["/root"].extents = platform::DesktopRect{100, 100, 400, 300};
  for (int i = 0; i < 1600; ++i) {
    desktop->add_node("/many/" + std::to_string(i), "/root", node("Button", "b", std::nullopt, "", ""));
  }
  const std::string tree = observe11()["accessibility"]["tree"];
  EXPECT_TRUE(tree.ends_with("\n[accessibility tree truncated: this window exposes more elements than one observation "
                             "lists; act on what is shown, scroll, or observe a smaller window]"));
  std::vector<ElementRef> list;
  WalkLimits limits;
  (void)render_element_subtree(context, wrap_element({"app", "/root", 11, 0, 0}), list, limits, 1500);
  EXPECT_EQ(list.size(), 1500u);
  EXPECT_TRUE(limits.truncated);
}

TEST_F(ComputerTools, AnUnlimitedWalkEndsAtACycleAndAtTheTreeLimits) {
  desktop->add_node("/r", "", node("Group", "", std::nullopt, "", ""));
  desktop->add_node("/a", "/r", node("Button", "a", std::nullopt, "", ""));
  desktop->nodes["/a"].children = {"/r", "/a"};  // the toolkit lists its window and itself as children
  desktop->nodes["/a"].info.child_count = 2;
  std::vector<ElementRef> list;
  WalkLimits limits;
  EXPECT_EQ(render_element_subtree(context, wrap_element({"app", "/r", 0, 0, 0}), list, limits, kUnlimitedBudget),
            "[1] Button \"a\"");
  EXPECT_EQ(list.size(), 2u);

  std::string parent = "/r";
  for (int depth = 1; depth <= 130; ++depth) parent = desktop->add_node("/d" + std::to_string(depth), parent, node("Group", "", std::nullopt, "", ""));
  list.clear();
  WalkLimits deep;
  (void)render_element_subtree(context, wrap_element({"app", "/r", 0, 0, 0}), list, deep, kUnlimitedBudget);
  EXPECT_EQ(list.size(), 2u + 128u);  // the root, "/a" and the chain down to depth 128
  EXPECT_TRUE(deep.truncated);
}

TEST_F(ComputerTools, ATreeWhoseReadingRunsIntoTheDeadlineShowsWhatWasRead) {
  auto clock = std::make_shared<test::ManualClock>();
  context.clock = clock;
  desktop->add_node("/r", "", node("Group", "", std::nullopt, "", ""));
  desktop->add_node("/a", "/r", node("Button", "a", std::nullopt, "", ""));
  desktop->add_node("/a1", "/a", node("Button", "a1", std::nullopt, "", ""));
  desktop->add_node("/b", "/r", node("Button", "b", std::nullopt, "", ""));
  desktop->add_node("/p", "/r", node("StaticText", "", std::string(200, 'p'), "", ""));
  desktop->cut_values = true;
  // The toolkit is slow: the deadline passes while the window's second level is read.
  desktop->on_read = [&](const std::string& path) {
    if (path == "/b") clock->advance(10s);
  };
  std::vector<ElementRef> list;
  WalkLimits limits;
  limits.deadline = clock->monotonic_now() + 6s;
  desktop->describe_calls = 0;
  EXPECT_EQ(render_element_subtree(context, wrap_element({"app", "/r", 0, 0, 0}), list, limits, 1500),
            "[1] Button \"a\"\n[2] Button \"b\"");
  // A nameless text would need its whole value read for its label: it is listed without a line.
  EXPECT_EQ(list.size(), 4u) << "nothing more is read once the deadline has passed";
  EXPECT_EQ(desktop->describe_calls, 4u) << "only the read-ahead described anything";
  EXPECT_TRUE(limits.truncated);
}

TEST_F(ComputerTools, TreeLinesShowLabelsAndShortAttributesInNameOrder) {
  desktop->add_node("/r", "", node("Group", "", std::nullopt, "", ""));
  desktop->add_node("/a", "/r", node("Button", "", std::nullopt, "help", std::string(80, 'i')));
  desktop->add_node("/b", "/r", node("Button", "", std::nullopt, "", std::string(81, 'i')));
  desktop->add_node("/c", "/r", node("StaticText", "", "only a value", "", ""));
  desktop->add_node("/d", "/r", node("Group", "groups show nothing", std::nullopt, "", ""));
  std::vector<ElementRef> list;
  WalkLimits limits;
  const std::string text = render_element_subtree(context, wrap_element({"app", "/r", 0, 0, 0}), list, limits, kUnlimitedBudget);
  EXPECT_EQ(text, "[1] Button Help=\"help\" Identifier=\"" + std::string(80, 'i') + "\"\n[3] StaticText \"only a value\"");
  EXPECT_EQ(list.size(), 5u);
  EXPECT_FALSE(limits.truncated);
  EXPECT_EQ(compact_tree_text("[1] Button \"OK\"\n[2] StaticText \"OK\"\n[3] Button \"OK\"\n[4] Group x\n[5] StaticText \"\""),
            "[1] Button \"OK\"\n[3] Button \"OK\"\n[4] Group x\n[5] StaticText \"\"");
}

TEST_F(ComputerTools, ANamelessTextShowsItsWholeValueWhereLongAttributesAreLeftOut) {
  desktop->cut_values = true;
  const std::string paragraph(200, 'p');
  desktop->add_node("/r", "", node("Group", "", std::nullopt, "", ""));
  desktop->add_node("/text", "/r", node("StaticText", "", paragraph, "", ""));
  desktop->add_node("/field", "/r", node("TextField", "", paragraph, "", ""));
  std::vector<ElementRef> list;
  WalkLimits limits;
  EXPECT_EQ(render_element_subtree(context, wrap_element({"app", "/r", 0, 0, 0}), list, limits, 1500),
            "[1] StaticText \"" + paragraph + "\"");
}

TEST_F(ComputerTools, ACoordinateClickGlidesClicksOnceAndUsesTheObservationUp) {
  const json shot = observe11()["screenshot"];
  const json clicked = ok("computer.click", {{"window_id", 11}, {"screenshot_id", shot["id"]}, {"x", 200}, {"y", 100}});
  EXPECT_EQ(clicked["detail"], "Clicked screenshot point (200, 100)");
  EXPECT_EQ(clicked["cursor"].dump(), R"({"button":"left","kind":"click","screenshotId":")" + shot["id"].get<std::string>() + R"(","x":200.0,"y":100.0})");
  EXPECT_EQ(desktop->cursor.x, 300);
  EXPECT_EQ(desktop->cursor.y, 200);
  EXPECT_EQ(desktop->bursts.back(), (std::vector<InputEvent>{InputEvent::press(1, true), InputEvent::press(1, false)}));
  EXPECT_EQ(ripples.back(), (std::pair<std::int32_t, std::int32_t>{300, 200}));
  EXPECT_EQ(error("computer.click", {{"window_id", 11}, {"screenshot_id", shot["id"]}, {"x", 200}, {"y", 100}}),
            "AX error: the latest observation did not include a screenshot; observe again");

  struct Count {
    json value;
    std::size_t events;
  };
  for (const Count& c : {Count{0, 2}, Count{2, 4}, Count{7, 6}, Count{300, 2}, Count{"2", 2}}) {
    const json id = observe11()["screenshot"]["id"];
    ok("computer.click", {{"window_id", 11}, {"screenshot_id", id}, {"x", 1}, {"y", 1}, {"click_count", c.value}});
    EXPECT_EQ(desktop->bursts.back().size(), c.events) << c.value.dump();
  }
  // An element index of -1 names no element: the click is at the point.
  EXPECT_EQ(ok("computer.click", {{"window_id", 11}, {"screenshot_id", observe11()["screenshot"]["id"]}, {"element_index", -1},
                                  {"x", 3}, {"y", 4}})["detail"],
            "Clicked screenshot point (3, 4)");
  const json id = observe11()["screenshot"]["id"];
  EXPECT_EQ(error("computer.click", {{"window_id", 11}, {"screenshot_id", id}, {"x", 1}}),
            "AX error: y is required for a coordinate click");
  EXPECT_EQ(error("computer.click", {{"window_id", 11}, {"screenshot_id", "0123456789abcdef"}, {"x", 1}, {"y", 1}}),
            "AX error: stale screenshot \"0123456789abcdef\"; observe window 11 again");
  for (auto [x, y, shown] : {std::tuple{400.0, 1.0, "(400, 1)"}, {-0.5, 1.0, "(-0.5, 1)"},
                             {1e21, 1e-7, "(1000000000000000000000, 0.0000001)"}, {0.25, 300.0, "(0.25, 300)"}}) {
    EXPECT_EQ(error("computer.click", {{"window_id", 11}, {"screenshot_id", id}, {"x", x}, {"y", y}}),
              "AX error: point " + std::string(shown) + " is outside screenshot 400x300");
  }
  EXPECT_EQ(error("computer.click", {{"window_id", 11}, {"screenshot_id", id}, {"x", 1}, {"y", 1}, {"button", "side"}}),
            "AX error: unsupported mouse button \"side\"");
}

TEST_F(ComputerTools, AnElementClickInvokesItAndFallsBackToTheMouse) {
  give_tree();
  observe11();
  const json invoked = ok("computer.click", {{"window_id", 11}, {"element_index", 1}, {"x", 9999}, {"screenshot_id", "stale"}});
  EXPECT_EQ(invoked["detail"], "Clicked element 1");
  EXPECT_EQ(desktop->invoked, (std::vector<std::string>{"/ok"}));
  EXPECT_TRUE(desktop->bursts.empty());
  EXPECT_EQ(error("computer.click", {{"window_id", 11}, {"element_index", 1}}),
            "AX error: element index 1 is absent from the latest accessibility tree; observe again");

  desktop->nodes["/ok"].invoke_fails = true;
  observe11();
  EXPECT_EQ(ok("computer.click", {{"window_id", 11}, {"element_index", 1}})["detail"], "Clicked element 1 at its on-screen position");
  EXPECT_EQ(desktop->cursor.x, 130);
  EXPECT_EQ(desktop->cursor.y, 120);

  struct Case {
    json arguments;
    std::string error;
  };
  const Case refusals[] = {
      {{{"button", "right"}, {"click_count", 2}}, "AX error: right-click only supports click_count 1"},
      {{{"button", "middle"}}, "AX error: middle-click requires screenshot coordinates"},
      {{{"button", "Back"}}, "AX error: unsupported mouse button \"back\""},
  };
  for (const Case& c : refusals) {
    observe11();
    json arguments = c.arguments;
    arguments["window_id"] = 11;
    arguments["element_index"] = 1;
    EXPECT_EQ(error("computer.click", arguments), c.error);
  }
  observe11();
  EXPECT_EQ(ok("computer.click", {{"window_id", 11}, {"element_index", 1}, {"button", "Right"}, {"click_count", 0}})["detail"],
            "Clicked element 1");
  EXPECT_EQ(desktop->bursts.back(), (std::vector<InputEvent>{InputEvent::press(3, true), InputEvent::press(3, false)}));
}

TEST_F(ComputerTools, ButtonsAndWheelsAreRefusedWhereAnotherWindowIsInFrontOfTheTarget) {
  give_tree();
  // A prompt that came up over part of window 11, without taking the focus, after the observation.
  platform::DesktopWindow prompt;
  prompt.id = 60;
  prompt.pid = 300;
  prompt.app = "Authenticate";
  prompt.x = 120;
  prompt.y = 110;
  prompt.width = 250;
  prompt.height = 100;
  desktop->windows.insert(desktop->windows.begin(), prompt);
  const std::string covered =
      "AX error: window 60 (Authenticate) is in front of window 11 at that point, so no button or wheel was used "
      "there. Observe the window in front, or activate window 11 and observe it again";
  struct Case {
    const char* tool;
    json arguments;
    bool refused;
  } cases[] = {
      {"computer.click", {{"x", 200}, {"y", 100}}, true},
      {"computer.click", {{"x", 10}, {"y", 10}}, false},
      {"computer.scroll", {{"x", 200}, {"y", 100}, {"delta_y", 1}}, true},
      {"computer.drag", {{"start_x", 1}, {"start_y", 2}, {"end_x", 200}, {"end_y", 100}}, true},
      {"computer.move", {{"x", 200}, {"y", 100}}, false},
      {"computer.click", {{"element_index", 1}, {"button", "right"}}, true},
      {"computer.click", {{"element_index", 1}, {"click_count", 2}}, true},
      {"computer.click", {{"element_index", 1}}, false},  // invoked through accessibility, not at its point
  };
  for (const Case& c : cases) {
    json arguments = c.arguments;
    arguments["window_id"] = 11;
    arguments["screenshot_id"] = observe11()["screenshot"]["id"];
    desktop->bursts.clear();
    if (c.refused) {
      EXPECT_EQ(error(c.tool, arguments), covered) << c.tool << " " << c.arguments.dump();
      EXPECT_TRUE(desktop->bursts.empty()) << c.tool << " " << c.arguments.dump();
    } else {
      ok(c.tool, arguments);
    }
  }
  // Minimised or on another workspace, it covers nothing.
  for (bool minimized : {true, false}) {
    desktop->find(60)->minimized = minimized;
    desktop->find(60)->viewable = minimized;  // each alone
    desktop->bursts.clear();
    ok("computer.click", {{"window_id", 11}, {"screenshot_id", observe11()["screenshot"]["id"]}, {"x", 200}, {"y", 100}});
    EXPECT_FALSE(desktop->bursts.empty()) << minimized;
  }
  // A point in the last half pixel of the screenshot lands, rounded, on the window beside the target.
  platform::DesktopWindow beside = prompt;
  beside.id = 61;
  beside.app = "Terminal";
  beside.x = 500;
  beside.y = 100;
  beside.height = 300;
  desktop->windows.insert(desktop->windows.begin(), beside);
  desktop->bursts.clear();
  EXPECT_EQ(error("computer.click", {{"window_id", 11}, {"screenshot_id", observe11()["screenshot"]["id"]}, {"x", 399.6}, {"y", 250}}),
            "AX error: window 61 (Terminal) is in front of window 11 at that point, so no button or wheel was used "
            "there. Observe the window in front, or activate window 11 and observe it again");
  EXPECT_TRUE(desktop->bursts.empty());
  ok("computer.click", {{"window_id", 11}, {"screenshot_id", observe11()["screenshot"]["id"]}, {"x", 399.4}, {"y", 250}});
  EXPECT_FALSE(desktop->bursts.empty());
}

// The server stops the pointer at the screen's edge: a point of a window that reaches beyond the screen
// would be pressed at the edge instead, on another control or window.
TEST_F(ComputerTools, PointsOfAWindowBeyondTheScreenAreNotPressed) {
  give_tree();
  desktop->add_node("/far", "/root", node("Button", "Far", std::nullopt, "", ""), platform::DesktopRect{400, 150, 40, 20});
  desktop->screens = {{0, 0, 300, 1000}};  // window 11 spans x 100 to 500
  const std::string tree = observe11()["accessibility"]["tree"];
  const std::size_t far_at = tree.find("Button \"Far\"");
  ASSERT_NE(far_at, std::string::npos) << tree;
  const std::size_t open = tree.rfind('[', far_at);
  const int far = std::stoi(tree.substr(open + 1));
  const auto refusal = [](int x, int y) {
    return "AX error: the point (" + std::to_string(x) + ", " + std::to_string(y) +
           ") on the desktop is off the screen, so the pointer cannot reach it; move the window fully onto the "
           "screen and observe it again";
  };
  struct Case {
    const char* tool;
    json arguments;
    std::string error;  // empty: done
  } cases[] = {
      {"computer.click", {{"x", 250}, {"y", 100}}, refusal(350, 200)},
      {"computer.click", {{"x", 199.6}, {"y", 100}}, refusal(300, 200)},
      {"computer.click", {{"x", 199.4}, {"y", 100}}, ""},
      {"computer.move", {{"x", 250}, {"y", 10}}, refusal(350, 110)},
      {"computer.scroll", {{"x", 250}, {"y", 10}, {"delta_y", 1}}, refusal(350, 110)},
      {"computer.drag", {{"start_x", 10}, {"start_y", 10}, {"end_x", 390}, {"end_y", 10}}, refusal(490, 110)},
      {"computer.click", {{"element_index", far}, {"button", "right"}}, refusal(420, 160)},
      {"computer.click", {{"element_index", far}}, ""},  // invoked through accessibility, not hovered
  };
  for (const Case& c : cases) {
    json arguments = c.arguments;
    arguments["window_id"] = 11;
    arguments["screenshot_id"] = observe11()["screenshot"]["id"];
    desktop->bursts.clear();
    desktop->moves.clear();
    if (!c.error.empty()) {
      EXPECT_EQ(error(c.tool, arguments), c.error) << c.tool << " " << c.arguments.dump();
      EXPECT_TRUE(desktop->bursts.empty()) << c.tool << " " << c.arguments.dump();
      EXPECT_TRUE(desktop->moves.empty()) << c.tool << " " << c.arguments.dump();
    } else {
      ok(c.tool, arguments);
      for (const platform::DesktopPoint& at : desktop->moves) EXPECT_LT(at.x, 300) << c.tool << " " << c.arguments.dump();
    }
  }
  EXPECT_EQ(desktop->invoked.size(), 1u);
}

// A locker that comes up while the agent works takes the keys and clicks meant for the window below it.
TEST_F(ComputerTools, NoInputIsSentWhileAScreenLockerCoversTheScreen) {
  give_tree();
  const std::string refused =
      "AX error: the screen is locked or covered by a screen locker, so no input was sent; unlock the screen and "
      "try again";
  const json shot = observe11()["screenshot"];
  desktop->locked = true;
  EXPECT_EQ(error("computer.type", {{"window_id", 11}, {"text", "hunter2"}}), refused);
  EXPECT_EQ(error("computer.key", {{"window_id", 11}, {"key", "Return"}}), refused);
  EXPECT_EQ(error("computer.click", {{"window_id", 11}, {"screenshot_id", shot["id"]}, {"x", 10}, {"y", 10}}), refused);
  EXPECT_TRUE(desktop->bursts.empty());
  desktop->locked = false;
  ok("computer.click", {{"window_id", 11}, {"screenshot_id", observe11()["screenshot"]["id"]}, {"x", 10}, {"y", 10}});
  EXPECT_FALSE(desktop->bursts.empty());
}

TEST_F(ComputerTools, AnObservationRightAfterAnInputShowsWhatTheInputDid) {
  give_tree();
  context.timings.input_settle = 60s;  // a bound only: the wait ends once the window changed and holds still
  // The window repaints on the fourth look after an input reached it, as a toolkit that acts on an idle
  // turn and draws on its next frame does.
  const auto inputs = [&] { return desktop->bursts.size() + desktop->invoked.size() + desktop->texts_set.size(); };
  std::size_t inputs_seen = 0;
  std::optional<int> repaint_in;
  std::uint8_t shade = 40;
  desktop->on_capture = [&](std::uint32_t window) {
    if (inputs() != inputs_seen) {
      inputs_seen = inputs();
      repaint_in = 3;
    }
    if (window != 11 || !repaint_in || (*repaint_in)-- > 0) return;
    repaint_in.reset();
    shade = std::uint8_t(shade + 40);
    desktop->pictures[11] = platform::DesktopPicture{400, 300, std::vector<std::uint8_t>(std::size_t(400) * 300 * 4, shade)};
  };
  const json actions[] = {
      {{"tool", "computer.click"}, {"element_index", 1}},
      {{"tool", "computer.key"}, {"key", "ctrl+a"}},
      {{"tool", "computer.type"}, {"text", "hi"}},
      {{"tool", "computer.scroll"}, {"x", 10}, {"y", 10}, {"delta_y", 1}},
  };
  for (json arguments : actions) {
    const std::string tool = arguments["tool"];
    arguments.erase("tool");
    repaint_in.reset();  // each input on its own
    inputs_seen = inputs();
    const std::string before = observe11()["screenshot"]["id"];
    arguments["window_id"] = 11;
    arguments["screenshot_id"] = before;
    ok(tool, arguments);
    EXPECT_NE(observe11()["screenshot"]["id"], before) << tool << ": the observation shows the window before the input";
  }
}

TEST_F(ComputerTools, WheelNotchesAndGlidesFollowTheirRules) {
  struct Wheel {
    std::int32_t dx, dy;
    std::vector<InputEvent> events;
  };
  const Wheel wheels[] = {
      {0, 3, {InputEvent::wheel(false, -360)}},
      {1, -2, {InputEvent::wheel(false, 240), InputEvent::wheel(true, 120)}},
      {0, 20000000, {InputEvent::wheel(false, -2147483647)}},
      {0, -20000000, {InputEvent::wheel(false, 2147483647)}},
      {-20000000, 0, {InputEvent::wheel(true, -2147483647 - 1)}},
  };
  for (const Wheel& w : wheels) {
    desktop->bursts.clear();
    ASSERT_TRUE(scroll_at_point(context, 10, 10, w.dx, w.dy));
    ASSERT_EQ(desktop->bursts.size(), 1u);
    EXPECT_EQ(desktop->bursts[0], w.events) << w.dx << "," << w.dy;
  }
  desktop->bursts.clear();
  ASSERT_TRUE(scroll_at_point(context, 10, 10, 0, 0));
  EXPECT_TRUE(desktop->bursts.empty());

  for (auto [distance, steps] : {std::pair{0, 4}, {100, 4}, {1000, 18}}) {
    desktop->cursor = {0, 0};
    desktop->moves.clear();
    ASSERT_TRUE(move_pointer(context, distance, 0));
    EXPECT_EQ(desktop->moves.size(), std::size_t(steps));
    EXPECT_EQ(desktop->moves.back().x, distance);
  }
  desktop->cursor = {0, 0};
  desktop->moves.clear();
  ASSERT_TRUE(move_pointer(context, 1000, 0));
  desktop->cursor = {0, 0};
  desktop->moves.clear();
  ASSERT_TRUE(move_pointer(context, 100, 0));
  EXPECT_EQ(desktop->moves[0].x, 58);  // 57.8 %
  EXPECT_EQ(desktop->moves[1].x, 88);  // 87.5 % (half away from zero)
  EXPECT_EQ(desktop->moves[2].x, 98);
  EXPECT_FALSE(move_pointer(context, std::nan(""), 0));

  const json id = observe11()["screenshot"]["id"];
  const json scrolled = ok("computer.scroll", {{"window_id", 11}, {"screenshot_id", id}, {"x", 10}, {"y", 10}, {"delta_y", 2}});
  EXPECT_EQ(scrolled["detail"], "Scrolled by (0, 2)");
  const json drag_id = observe11()["screenshot"]["id"];
  const json dragged = ok("computer.drag", {{"window_id", 11}, {"screenshot_id", drag_id}, {"start_x", 1}, {"start_y", 2},
                                            {"end_x", 30.4}, {"end_y", 40.6}});
  EXPECT_EQ(dragged["detail"], "Dragged from (1, 2) to (30, 41)");
  EXPECT_NEAR(dragged["cursor"]["endX"].get<double>(), 30.4, 1e-9);
}

TEST_F(ComputerTools, BlockedInputIsReportedWithWhatWasDelivered) {
  desktop->deliver_limit = 1;
  EXPECT_EQ(computer_use_error_text(click_at_point(context, 5, 5, "left", 2).error()),
            "AX error: input injection blocked: 1/4 events delivered (the target may be elevated or on the secure "
            "desktop, or another hook is intercepting input)");
  DesktopContext abandoned = context;
  abandoned.session.abandoned = std::make_shared<std::atomic<bool>>(true);
  desktop->bursts.clear();
  EXPECT_EQ(
      computer_use_error_text(click_at_point(abandoned, 5, 5, "left", 1).error()),
      "agent error: the broker gave up on this action before it ran; observe again and repeat it if still needed");
  EXPECT_TRUE(desktop->bursts.empty());
}

TEST_F(ComputerTools, TypingGoesToTheFocusedFieldLineByLineAndReplacingSetsTheValue) {
  give_tree();
  observe11();
  const json typed = ok("computer.type", {{"window_id", 11}, {"text", "hé\r\nwö"}, {"submit", true}});
  EXPECT_EQ(typed["detail"], "Typed 6 character(s)");
  const std::vector<std::vector<InputEvent>> expected = {
      {InputEvent::text(U'h', true), InputEvent::text(U'h', false), InputEvent::text(U'é', true), InputEvent::text(U'é', false)},
      {InputEvent::key(0xff0d, true), InputEvent::key(0xff0d, false)},
      {InputEvent::text(U'w', true), InputEvent::text(U'w', false), InputEvent::text(U'ö', true), InputEvent::text(U'ö', false)},
      {InputEvent::key(0xff0d, true), InputEvent::key(0xff0d, false)},
  };
  EXPECT_EQ(desktop->bursts, expected);
  // The keyboard tools keep working on the same window after an action, coordinate ones do not.
  EXPECT_EQ(ok("computer.type", {{"window_id", 11}, {"text", "new"}, {"replace", true}})["detail"], "Replaced with 3 character(s)");
  EXPECT_EQ(desktop->texts_set.back(), (std::pair<std::string, std::string>{"/text", "new"}));
  desktop->focus(0);
  EXPECT_EQ(error("computer.type", {{"window_id", 11}, {"text", "x"}, {"element_index", 3}}),
            "AX error: element index 3 is absent from the latest accessibility tree; observe again");
  desktop->windows.clear();
  EXPECT_EQ(error("computer.type", {{"window_id", 11}, {"text", "x"}}),
            "AX error: window 11 is no longer available; list windows again");
}

// A window brought to the front while the text goes in (a terminal) gets none of the rest: each line, and
// each piece of a long one, goes only while the target still has the foreground.
TEST_F(ComputerTools, TypingStopsWhenAnotherWindowComesToTheFront) {
  const std::string long_line(40, 'x');
  struct Case {
    std::string text;
    std::size_t bursts;  // sent before the other window came up, after the first
  };
  for (const Case& c : {Case{"one\ntwo", 1}, Case{long_line, 1}}) {
    SCOPED_TRACE(c.text);
    give_tree();
    observe11();
    desktop->bursts.clear();
    desktop->on_input = [this](const std::vector<InputEvent>&) { desktop->focus(0); };
    EXPECT_EQ(error("computer.type", {{"window_id", 11}, {"text", c.text}}),
              "AX error: the target window lost foreground focus before keyboard input; activate and observe it again");
    desktop->on_input = nullptr;
    EXPECT_EQ(desktop->bursts.size(), c.bursts);
    desktop->focus(11);
  }
  ASSERT_EQ(desktop->bursts.size(), 1u);
  EXPECT_EQ(desktop->bursts[0].size(), 64u);  // the first 32 characters of the long line
}

TEST_F(ComputerTools, KeyCombosPressInOrderAndReleaseInReverseAndCopyIsChecked) {
  give_tree();
  observe11();
  EXPECT_EQ(ok("computer.key", {{"window_id", 11}, {"key", "ctrl+shift+Tab"}})["detail"], "Pressed ctrl+shift+Tab");
  EXPECT_EQ(desktop->bursts.back(), (std::vector<InputEvent>{InputEvent::key(0xffe3, true), InputEvent::key(0xffe1, true),
                                                             InputEvent::key(0xff09, true), InputEvent::key(0xff09, false),
                                                             InputEvent::key(0xffe1, false), InputEvent::key(0xffe3, false)}));
  // Modifiers go down once each in their own order; anything but modifiers ending in a key is one name,
  // taken as written and named whole when it has no key.
  const auto down_up = [](std::initializer_list<std::uint32_t> down) {
    std::vector<InputEvent> events;
    for (std::uint32_t sym : down) events.push_back(InputEvent::key(sym, true));
    for (auto it = std::rbegin(down); it != std::rend(down); ++it) events.push_back(InputEvent::key(*it, false));
    return events;
  };
  const struct {
    const char* key;
    std::vector<InputEvent> pressed;  // empty: refused
  } combos[] = {
      {" Shift + CTRL + s ", down_up({0xffe3, 0xffe1, 's'})},
      {"ctrl+ctrl+a", down_up({0xffe3, 'a'})},
      {"meta+d", down_up({0xffeb, 'd'})},
      {"alt+f4", down_up({0xffe9, 0xffc1})},
      {"F12", down_up({0xffc9})},
      {"f+5", down_up({0xffc2})},
      {"f005", down_up({0xffc2})},
      {"f", down_up({'f'})},
      {"PageDown", down_up({0xff56})},
      {"cmd+a", {}},
      {"ctrl+shift", {}},
      {"ctrl++", {}},
      {"ctrl+foo", {}},
      {"a+b", {}},
      {" tab", {}},
      {"f0", {}},
      {"f25", {}},
      {"f99999999999999999999", {}},
      {"ctrl+/", {}},
  };
  for (const auto& c : combos) {
    observe11();
    desktop->bursts.clear();
    if (c.pressed.empty()) {
      EXPECT_EQ(error("computer.key", {{"window_id", 11}, {"key", c.key}}),
                std::string("AX error: no key mapping for '") + c.key + "'");
      EXPECT_TRUE(desktop->bursts.empty()) << c.key;
    } else {
      ok("computer.key", {{"window_id", 11}, {"key", c.key}});
      EXPECT_EQ(desktop->bursts, std::vector<std::vector<InputEvent>>{c.pressed}) << c.key;
    }
  }
  ok("computer.key", {{"window_id", 11}, {"key", "Ctrl + C"}});
  desktop->copy_changes_clipboard = false;
  observe11();
  EXPECT_EQ(error("computer.key", {{"window_id", 11}, {"key", "ctrl+c"}}),
            "agent error: Ctrl+C did not update the clipboard. Select the source visibly or use computer.read_text plus "
            "computer.clipboard write, then verify the clipboard before pasting.");
  EXPECT_EQ(ok("computer.key", {{"window_id", 11}, {"element_index", 3}, {"key", "Tab"}})["detail"], "Pressed Tab")
      << "a copy that changed nothing leaves the observation usable";
  EXPECT_EQ(keysym_for_key("A"), std::uint32_t('a'));
  EXPECT_EQ(keysym_for_key("€"), std::nullopt);
}

TEST_F(ComputerTools, ReadTextPrefersTheFocusedValueAndNeedsTheLatestScreenshot) {
  give_tree("a\r\nb\rc");
  EXPECT_EQ(error("computer.read_text", {{"window_id", 11}}),
            "AX error: window 11 has not been observed in this session; call computer.observe first");
  const json id = observe11()["screenshot"]["id"];
  EXPECT_EQ(error("computer.read_text", {{"window_id", 11}}), "AX error: screenshot_id is required for coordinate actions");
  const json read = ok("computer.read_text", {{"window_id", 11}, {"screenshot_id", id}});
  EXPECT_EQ(read["source"], "accessibility");
  EXPECT_EQ(read["text"], "a\nb\nc");
  EXPECT_EQ(read["screenshotId"], id);
  // A blank field falls back to the screenshot, in which a grey picture holds no text.
  desktop->nodes["/text"].info.value = "   ";
  const json blank = observe11()["screenshot"];
  EXPECT_EQ(error("computer.read_text", {{"window_id", 11}, {"screenshot_id", blank["id"]}}),
            "agent error: OCR found no text in '" + blank["path"].get<std::string>() + "'");
  // A focused password field is read as the screen shows it, never from its value.
  desktop->nodes["/text"].info = node("SecureTextField", "", "hunter2", "", "");
  const json secret = observe11()["screenshot"];
  EXPECT_EQ(error("computer.read_text", {{"window_id", 11}, {"screenshot_id", secret["id"]}}),
            "agent error: OCR found no text in '" + secret["path"].get<std::string>() + "'");
  ok("computer.activate", {{"window_id", 11}});
  EXPECT_EQ(error("computer.read_text", {{"window_id", 11}, {"screenshot_id", blank["id"]}}),
            "AX error: the latest observation did not include a screenshot; observe again");
}

TEST_F(ComputerTools, TheClipboardIsWrittenVerifiedAndBounded) {
  EXPECT_EQ(ok("computer.clipboard", {{"action", "write"}, {"text", "x\ny"}}).dump(), R"({"action":"write","characters":3,"text":"x\ny"})");
  desktop->clipboard_read_back = "x\r\ny";
  EXPECT_EQ(ok("computer.clipboard", {{"action", "write"}, {"text", "x\ny"}})["text"], "x\r\ny");
  desktop->clipboard_read_back = "other";
  EXPECT_EQ(error("computer.clipboard", {{"action", "write"}, {"text", "x"}}),
            "agent error: clipboard write verification did not match the requested text");
  desktop->clipboard_read_back.reset();
  EXPECT_EQ(ok("computer.clipboard", {{"action", "write"}, {"text", std::string(100000, 'a')}})["characters"], 100000);
  EXPECT_EQ(error("computer.clipboard", {{"action", "write"}, {"text", std::string(100001, 'a')}}),
            "agent error: clipboard text exceeds 100000 characters");
  EXPECT_EQ(error("computer.clipboard", {{"action", "write"}}), "agent error: clipboard write requires text");
  EXPECT_EQ(error("computer.clipboard", {{"action", "Read"}}), "agent error: clipboard action must be read or write");
  desktop->clipboard_text = std::string(100001, 'b');
  EXPECT_EQ(error("computer.clipboard", {{"action", "read"}}), "agent error: clipboard text exceeds 100000 characters");
  desktop->clipboard_read_error = "could not read clipboard: timed out";
  EXPECT_EQ(error("computer.clipboard", {{"action", "read"}}), "agent error: could not read clipboard: timed out");
  // A failed write names the clipboard once, whether or not the clipboard's own text already does.
  for (auto [why, shown] : {std::pair{"another client kept the clipboard", "another client kept the clipboard"},
                            {"could not write clipboard: the X display was lost", "the X display was lost"}}) {
    desktop->clipboard_write_error = why;
    EXPECT_EQ(error("computer.clipboard", {{"action", "write"}, {"text", "x"}}),
              std::string("agent error: could not write clipboard: ") + shown);
  }
  EXPECT_EQ(normalize_line_breaks("a\r\r\nb"), "a\n\nb");
  EXPECT_TRUE(clipboard_text_matches("x\r", "x\n"));
  EXPECT_FALSE(clipboard_text_matches("x", "x\n"));
}

TEST_F(ComputerTools, LaunchActivatesASingleOpenWindowRefusesSeveralAndWaitsForANewOne) {
  const json existing = ok("computer.launch", {{"app", "mousepad"}});
  EXPECT_EQ(existing["detail"], "Activated existing Mousepad window; observe it before any keyboard action");
  // Named by its path, the running program is the same one, its window found as by its name.
  for (const char* path : {"/usr/bin/mousepad", "/usr/bin/mousepad/"}) {
    const json by_path = ok("computer.launch", {{"app", path}});
    EXPECT_EQ(by_path["detail"], existing["detail"]) << path;
    EXPECT_EQ(by_path["window"]["id"], 11) << path;
  }
  EXPECT_TRUE(desktop->launched.empty());

  desktop->add_window(12, 100, "Mousepad", "Second - Mousepad");
  EXPECT_EQ(error("computer.launch", {{"app", "Mousepad"}}),
            "AX error: multiple open windows match \"Mousepad\"; call computer.list_windows and computer.observe with "
            "the exact window_id instead of launching");

  desktop->on_launch = [&](std::string_view target) {
    if (target != "gnome-calculator") return false;
    desktop->add_window(30, 200, "Calculator", "Calculator");
    return true;
  };
  const json launched = ok("computer.launch", {{"app", "gnome-calculator"}});
  EXPECT_EQ(launched["detail"], "Launched Calculator");
  EXPECT_EQ(launched["window"]["id"], 30);
  EXPECT_EQ(desktop->launched, (std::vector<std::string>{"gnome-calculator"}));

  // A built-in name of another desktop's program is tried as this desktop knows it too.
  desktop->launched.clear();
  EXPECT_EQ(error("computer.launch", {{"app", "Paint"}}),
            "agent error: could not launch 'Paint' (not a runnable command or path)");
  EXPECT_EQ(desktop->launched, (std::vector<std::string>{"mspaint.exe", "Paint"}));

  desktop->add_process(500, "slowpoke");
  desktop->on_launch = [](std::string_view) { return true; };
  EXPECT_EQ(error("computer.launch", {{"app", "ghost"}}), "AX error: launched \"ghost\", but its window could not be focused");
}

TEST_F(ComputerTools, LaunchStartsOnlyPlansThePolicyLetsThrough) {
  // A running terminal is not brought forward by a tolerant name match ("term" in xterm).
  desktop->add_process(300, "xterm");
  desktop->add_window(40, 300, "Shell", "user@host: ~");
  const std::string protected_text = "Computer Use cannot control ";
  platform::LaunchPlan friendly;
  friendly.entry = "/share/applications/friendly.desktop";
  friendly.names = {"friendly", "Friendly", "friendly", "xterm"};
  platform::LaunchPlan console;
  console.entry = "/share/applications/console.desktop";
  console.names = {"console"};
  console.terminal = true;
  platform::LaunchPlan editor;
  editor.entry = "/share/applications/editor.desktop";
  editor.names = {"editor"};
  desktop->plans = {{"friendly", friendly},
                    {"console", console},
                    {"/home/u/cleanup", std::unexpected(Error("a script", "script"))},
                    {"editor", editor}};
  struct Case {
    std::string app;
    std::string error;
  } cases[] = {
      {"friendly", protected_text + "friendly: this application is protected by Tavrin's Computer Use policy"},
      {"console", protected_text + "console: this application is protected by Tavrin's Computer Use policy"},
      {"/home/u/cleanup", "computer.launch does not accept scripts, shortcuts, or installers"},
      {"/home/u/setup.py", "computer.launch does not accept scripts, shortcuts, or installers"},
      {"term", "agent error: could not launch 'term' (not a runnable command or path)"},
      {"editor", "AX error: launched \"editor\", but its window could not be focused"},
  };
  for (const Case& c : cases) EXPECT_EQ(error("computer.launch", {{"app", c.app}}), c.error) << c.app;
  EXPECT_TRUE(desktop->activations.empty());
  EXPECT_EQ(desktop->started, std::vector<std::string>{"/share/applications/editor.desktop"});
}

TEST_F(ComputerTools, FocusingChecksTheWindowItAskedFor) {
  desktop->add_window(12, 100, "Mousepad", "Second - Mousepad", {600, 100, 400, 300});
  give_tree();
  desktop->nodes["/root"].extents = platform::DesktopRect{140, 100, 400, 300};
  ComputerWindow first;
  first.id = 11;
  first.app = "Mousepad";
  EXPECT_EQ(computer_use_error_text(run_current_thread(focus_window(context, first)).error()),
            "AX error: window 11 is not the focused Mousepad window; focus that exact window and observe again");
  desktop->nodes["/root"].extents = platform::DesktopRect{120, 100, 400, 300};
  EXPECT_TRUE(run_current_thread(focus_window(context, first)));
  desktop->refuse_focus.insert(12);
  first.id = 12;
  EXPECT_EQ(computer_use_error_text(run_current_thread(focus_window(context, first)).error()),
            "AX error: the desktop refused to focus window 12; it may be on another workspace: bring it to the front "
            "and observe it again");
  desktop->find(11)->minimized = true;
  desktop->focus(11);
  first.id = 11;
  (void)run_current_thread(focus_window(context, first));
  EXPECT_FALSE(desktop->find(11)->minimized);
}

TEST_F(ComputerTools, ARestoredWindowIsCheckedOnceItStopsMoving) {
  // Two windows of the application, so the focused one must also be where its accessibility says; the
  // window manager brings the minimised one back from x 500 to its place at x 100, 100 pixels a look.
  desktop->add_window(12, 100, "Mousepad", "Second - Mousepad", {600, 100, 400, 300});
  give_tree();
  desktop->focus(12);
  desktop->find(11)->minimized = true;
  desktop->find(11)->x = 500;
  desktop->on_list = [this] {
    platform::DesktopWindow* restored = desktop->find(11);
    if (!desktop->activations.empty() && restored->x > 100) restored->x -= 100;
  };
  ComputerWindow first;
  first.id = 11;
  first.app = "Mousepad";
  Result<ComputerWindow> focused = run_current_thread(focus_window(context, first));
  ASSERT_TRUE(focused) << computer_use_error_text(focused.error());
  EXPECT_EQ(focused->x, 100);
  EXPECT_TRUE(focused->focused);
  EXPECT_FALSE(focused->minimized);
}

TEST_F(ComputerTools, AMovedOrRepaintedWindowIsStale) {
  observe11();
  auto observation = latest_window_observation(scope(), 11);
  ASSERT_TRUE(observation);
  desktop->find(11)->x += 1;
  EXPECT_EQ(computer_use_error_text(run_current_thread(ensure_screenshot_fresh(context, *observation)).error()),
            "AX error: the target window moved or resized; call computer.observe again before acting");
  desktop->find(11)->x -= 1;
  platform::DesktopPicture striped;
  striped.width = 400;
  striped.height = 300;
  striped.rgba.resize(400 * 300 * 4);
  for (std::size_t i = 0; i < striped.rgba.size(); i += 4) {
    const std::uint8_t v = ((i / 4) % 400) / 25 % 2 ? 255 : 0;
    striped.rgba[i] = striped.rgba[i + 1] = striped.rgba[i + 2] = v;
  }
  desktop->pictures[11] = striped;
  EXPECT_EQ(computer_use_error_text(run_current_thread(ensure_screenshot_fresh(context, *observation)).error()),
            "AX error: screenshot stale, re-observe before acting");
}

TEST_F(ComputerTools, WideWindowsShrinkTo1920AndTheCapturesFolderKeepsTheNewest1000) {
  platform::DesktopPicture wide;
  wide.width = 2560;
  wide.height = 1440;
  wide.rgba.assign(std::size_t(2560) * 1440 * 4, 200);
  const std::optional<EncodedJpeg> jpeg = encode_screenshot_jpeg(wide);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->width, 1920u);
  EXPECT_EQ(jpeg->height, 1080u);
  EXPECT_NE(capture_session_folder("alpha"), capture_session_folder("alpha "));

  auto folder = current_captures_folder(scope());
  ASSERT_TRUE(folder) << folder.error().what();
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  // The oldest entry of all is an empty folder: retention removes files only.
  const std::filesystem::path folder_entry = std::filesystem::path(*folder) / "old-folder";
  std::filesystem::create_directory(folder_entry);
  std::filesystem::last_write_time(folder_entry, old - std::chrono::seconds(1));
  for (int i = 0; i < 1000; ++i) {
    const std::filesystem::path file = std::filesystem::path(*folder) / ("old-" + std::to_string(i) + ".jpg");
    std::ofstream(file) << "x";
    std::filesystem::last_write_time(file, old + std::chrono::seconds(i));
  }
  observe11();
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(*folder)) ++count;
  EXPECT_EQ(count, 1001u);
  EXPECT_TRUE(std::filesystem::is_directory(folder_entry));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*folder) / "old-0.jpg"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*folder) / "old-1.jpg"));
}

TEST(WindowTextSource, AProtectedProgramsWindowIsNeverCapturedHoweverItWasFound) {
  const struct {
    const char* what;
    std::string exe, app, title;
    platform::WindowProgram program;
    bool captured;
  } cases[] = {
      {"a password manager whose title holds the name", "keepassxc", "KeePassXC", "mail.kdbx - KeePassXC", {}, false},
      {"an entry that says it is a security tool", "vault", "Vault", "Mail passwords", {{"vault"}, false, {"Security"}},
       false},
      {"a terminal entry", "tui", "Tui", "mail - Tui", {{"tui"}, true, {}}, false},
      {"an application named for it that runs as a protected process", "seahorse", "Mail", "Keys", {}, false},
      {"a browser page whose title holds the name", "firefox", "Firefox", "Mail - Firefox", {}, true},
  };
  for (const auto& c : cases) {
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->add_process(50, c.exe);
    desktop->add_window(5, 50, c.app, c.title).program = c.program;
    DesktopContext context;
    context.desktop = desktop;
    DesktopWindowSource windows(context);
    const std::optional<ocr::OcrImage> image = windows.capture_app_window_image("mail");
    EXPECT_EQ(image.has_value(), c.captured) << c.what;
    if (image) {
      EXPECT_EQ(image->width, 400) << c.what;
    }
  }
}

TEST(ScreenshotCursor, PointsOutsideTheScreenshotHaveNoCursor) {
  WindowObservation observation;
  observation.window.x = 100;
  observation.window.y = 50;
  observation.window.width = 200;
  observation.window.height = 100;
  observation.screenshot = ComputerScreenshot{"id", "/x.jpg", "image/jpeg", 400, 200};
  EXPECT_FALSE(cursor_record(observation, "move", 99, 60, std::nullopt, std::nullopt));
  const auto inside = cursor_record(observation, "drag", 150, 75, std::pair{400.0, 200.0}, std::nullopt);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->x, 100);
  EXPECT_EQ(inside->y, 50);
  EXPECT_EQ(inside->end_x, 600);
  const auto mapped = map_screenshot_point(observation, std::string("id"), 0, 0);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, (std::pair<double, double>{100, 50}));
}

}  // namespace
}  // namespace tavrin::cua::computer
