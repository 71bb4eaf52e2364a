// A workflow recording in the running program, driven over tavrin-bridge on a desktop of the test's own
// (Xvfb, openbox, the accessibility bus) with mousepad, gnome-calculator and a zenity password prompt:
// the draft file at the start, the typed text and the calculator's buttons in the stopped draft, the
// password nowhere, a file picked in the Open dialog, every way a capture ends (the stop command, Ctrl+Alt+I,
// the stop file, a quit, a restart), a draft file of another version set aside, and a recorded workflow's
// replay.
#include <signal.h>

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "cua/ax/ax.hpp"
#include "cua/computer/live_desktop.hpp"
#include "cua/record/live_capture.hpp"
#include "e2e/desktop_program.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/stored_session.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using cua::computer::testing::LiveDesktop;
using nlohmann::json;
using test::eventually;

constexpr const char* kPassword = "Tr0ub4dor-s3cret";

class DesktopRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = LiveDesktop::missing()) TAVRIN_PEER_MISSING(*why);
    TAVRIN_NEED_PROGRAMS({"zenity", "zenity"});
    // Each test makes a desktop of its own while the last one's GLib threads still run: its variables go
    // only to the programs on it, this process's environment stays as it is.
    desktop_.emplace(LiveDesktop::Variables::programs_only);
    ASSERT_TRUE(desktop_->ready()) << desktop_->failure();
    auto root = make_private_root("record-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, "u1"));
    env_ = desktop_environment(root_, std::nullopt);
    desktop_->add_session_to(env_);
    env_["TAVRIN_API_BASE_URL"] = "https://127.0.0.1:9";
    env_["TAVRIN_UPDATE_BASE"] = "https://127.0.0.1:9";
    for (const auto& [name, value] : program_extra_) env_[name] = value;
    start_program();
  }

  void TearDown() override {
    events_.reset();
    quit_desktop_program(root_, program_, std::chrono::seconds(60));
    if (HasFailure()) std::cerr << "desktop standard error:\n" << read_file(root_ / "desktop.err").value_or("") << "\n";
    desktop_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void start_program() {
    auto child = start_desktop_program(root_, env_, root_ / "desktop.err");
    ASSERT_TRUE(child) << child.error().what();
    program_.emplace(std::move(*child));
    // Every interface event of the program, for the check that the password is in none of them.
    auto events = listen_to_program_events(root_);
    ASSERT_TRUE(events) << events.error().what();
    events_.emplace(std::move(*events));
  }

  json call(const std::string& command, const json& args = json::object()) {
    json answer = bridge_answer(root_, {command, args.dump()});
    answer.erase("id");
    return answer;
  }
  fs::path profile() const { return root_ / "data" / "Tavrin" / "profiles" / "u1"; }
  fs::path draft_file() const { return profile() / "workflow-drafts" / "current.json"; }
  json draft() { return call("get_recording_draft").value("result", json()); }
  // Waits until the recorder has reported the line. A stop waits a limited time for what the recorder
  // has not handled yet, and a click that comes while the recorder still handles the switch to its
  // window finds no element to record: on a loaded machine the drive waits for the work to be done.
  // How many times the recorder has said `line` since the program started.
  std::size_t times_reported(const std::string& line) {
    std::size_t times = 0;
    for (const json& payload : program_events_named(root_, "workflow:recording-progress")) {
      if (payload.value("message", "") == line) ++times;
    }
    return times;
  }
  // Said at least `times` times (a line an earlier recording said too counts only past those).
  bool reported(const std::string& line, std::size_t times = 1) {
    return eventually([&] { return times_reported(line) >= times; });
  }
  bool recording() { return call("is_recording").value("result", false); }

  // Typed as a user types, through the desktop's own keys. xdotool puts a character the keyboard map
  // lacks on a spare key and clears that key as soon as the key is sent: an editor still busy with the
  // key before (the first one marks the document changed) reads it after the clearing, as no character.
  bool type(std::u32string_view text) {
    std::vector<platform::InputEvent> events;
    for (char32_t c : text) {
      events.push_back(platform::InputEvent::text(c, true));
      events.push_back(platform::InputEvent::text(c, false));
    }
    return desktop_->context.desktop->send_input(events) == events.size();
  }
  bool xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> all{"xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    return desktop_->run("/usr/bin/env", all).status == 0;
  }
  std::optional<cua::ComputerWindow> front(const std::string& program, std::vector<std::string> args = {}) {
    auto& known = windows_[program];
    if (!known) {
      auto pid = desktop_->start_app(program, std::move(args));
      if (!pid) return std::nullopt;
      known = desktop_->wait_for_window_of(*pid);
    }
    // What the drive sends next goes to whatever window is in front, so it must be this one by then.
    if (known && !desktop_->context.desktop->activate_window(known->id)) {
      ADD_FAILURE() << program << " did not come to the front";
      return std::nullopt;
    }
    return known;
  }
  // The centre of the window's element with that role word and name.
  std::optional<std::pair<int, int>> element_centre(std::uint32_t window, const std::string& role, const std::string& name) {
    auto& desk = *desktop_->context.desktop;
    std::optional<std::pair<int, int>> found;
    eventually([&] {
      auto top = desk.window_element(window);
      if (!top) return false;
      std::vector<platform::AccessibleRef> stack{*top};
      while (!stack.empty() && !found) {
        platform::AccessibleRef element = stack.back();
        stack.pop_back();
        auto info = desk.describe(element, 0);
        if (info && cua::ax::element_role_word(*info) == role && info->name == name) {
          if (auto box = desk.extents(element); box && box->width > 0) {
            found = std::make_pair(int(box->left + box->width / 2), int(box->top + box->height / 2));
          }
        }
        for (const auto& child : desk.children(element, 200)) stack.push_back(child);
      }
      return found.has_value();
    }, std::chrono::seconds(30));
    return found;
  }
  // A calculator key is a button named twice over ("7 7") around its label ("7"): the label is clicked,
  // and the recorder climbs from it to the button.
  bool click(std::uint32_t window, const std::string& name) {
    auto centre = element_centre(window, "StaticText", name);
    return centre && xdotool({"mousemove", std::to_string(centre->first), std::to_string(centre->second), "click", "1"});
  }
  // Every file under the private root that holds the text.
  std::vector<std::string> files_holding(const std::string& text) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || !it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), {});
      if (content.find(text) != std::string::npos) out.push_back(it->path().string());
    }
    return out;
  }
  void discard_open_draft() {
    json open = draft();
    if (open.is_object()) {
      ASSERT_EQ(call("discard_recording_draft", {{"id", open.at("id")}}), (json{{"ok", true}, {"result", nullptr}}));
    }
  }

  std::optional<LiveDesktop> desktop_;
  fs::path root_;
  std::map<std::string, std::string> program_extra_;  // a fixture's own variables for the program
  std::map<std::string, std::string> env_;
  std::optional<platform::ChildProcess> program_;
  std::optional<platform::ChildProcess> events_;
  std::map<std::string, std::optional<cua::ComputerWindow>> windows_;
};

TEST_F(DesktopRecording, TheDraftHoldsTheTypedTextAndTheButtonsInOrderAndThePasswordIsNowhere) {
  auto editor = front("mousepad");
  auto calculator = front("gnome-calculator");
  auto prompt = front("zenity", {"--password"});
  ASSERT_TRUE(editor && calculator && prompt);

  EXPECT_EQ(call("start_recording", {{"goal", "  Note the sum  "}}), (json{{"ok", true}, {"result", nullptr}}));
  const std::string text = read_file(draft_file()).value_or("");
  const std::regex shape(
      R"(\{"schemaVersion":1,"draft":\{"id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","revision":0,"goal":"Note the sum","details":"","actionsOnly":false,"phase":"capturing","actionCount":0,"preview":null,"savedName":null\},"actions":\[\],"publishName":null\})");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  struct stat st{};
  ASSERT_EQ(::stat(draft_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(recording());
  EXPECT_EQ(call("start_recording", {{"goal", "again"}}),
            (json{{"ok", false},
                  {"error", {{"code", "other"}, {"message", "Finish or discard your existing recording draft first"}, {"missing", json::array()}}}}));

  ASSERT_TRUE(front("mousepad"));
  ASSERT_TRUE(type(U"héllo wörld"));
  ASSERT_TRUE(front("gnome-calculator"));
  ASSERT_TRUE(reported("Recorded: Switch to gnome-calculator"));
  for (const char* key : {"7", "+", "3", "="}) ASSERT_TRUE(click(calculator->id, key)) << key;
  ASSERT_TRUE(front("zenity"));
  ASSERT_TRUE(xdotool({"type", "--delay", "20", kPassword}));
  // Tab ends the run of typing: once its key press is reported, everything typed before it is recorded.
  ASSERT_TRUE(xdotool({"key", "Tab"}));
  EXPECT_TRUE(eventually([&] { return read_file(root_ / "events.log").value_or("").find("Recorded: Press tab") != std::string::npos; }));

  const json stopped = call("stop_recording", {{"source", "button"}});
  ASSERT_TRUE(stopped.value("ok", false)) << stopped.dump();
  const json open = draft();
  ASSERT_TRUE(open.is_object());
  EXPECT_EQ(stopped.at("result"), open.at("id"));
  EXPECT_EQ(open.at("phase"), "context");
  EXPECT_EQ(open.at("revision"), 1);
  EXPECT_FALSE(recording());

  const json stored = json::parse(read_file(draft_file()).value_or("{}"));
  std::vector<std::string> clicks;
  std::optional<json> typed;
  for (const json& action : stored.at("actions")) {
    if (action.at("action_type") == "type" && action.at("app") == "mousepad" && !typed) typed = action;
    if (action.at("action_type") == "click" && action.at("app") == "gnome-calculator") {
      EXPECT_EQ(action.at("element_role"), "Button");
      clicks.push_back(action.value("element_label", ""));
    }
  }
  ASSERT_TRUE(typed) << stored.dump(2);
  EXPECT_EQ(typed->at("typed_text"), "héllo wörld");
  EXPECT_EQ(clicks, (std::vector<std::string>{"7 7", "+ +", "3 3", "= ="})) << stored.dump(2);
  std::string prompt_actions;
  for (const json& action : stored.at("actions")) {
    if (action.at("app") == "zenity") prompt_actions += action.dump() + "\n";
  }
  EXPECT_EQ(files_holding(kPassword), std::vector<std::string>{}) << "in no file, event or log:\n" << prompt_actions;

  // The draft's road on to the library, every step over the bridge. The model is out of reach here, so
  // the preview keeps the recorded steps.
  const std::string id = open.at("id");
  const json edited = call("update_recording_draft", {{"id", id}, {"revision", 1}, {"goal", "Note the sum"}, {"details", ""}});
  ASSERT_TRUE(edited.value("ok", false)) << edited.dump();
  EXPECT_EQ(edited.at("result").at("revision"), 2);
  const json reviewed = call("synthesize_recording_draft", {{"id", id}, {"revision", 2}});
  ASSERT_TRUE(reviewed.value("ok", false)) << reviewed.dump();
  EXPECT_EQ(reviewed.at("result").at("phase"), "review");
  const json saved = call("save_recording_draft", {{"id", id}, {"revision", reviewed.at("result").at("revision")}});
  ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
  const std::string name = saved.at("result");
  EXPECT_TRUE(name.ends_with("-" + id)) << name;
  EXPECT_EQ(read_file(profile() / "skills" / name / ".tavrin" / "steps.txt").value_or("").rfind("Workflow: " + name + "\n", 0), 0u);
  EXPECT_EQ(call("save_recording_draft", {{"id", id}, {"revision", 0}}).value("result", json()), name);
  EXPECT_EQ(call("discard_recording_draft", {{"id", id}}), (json{{"ok", true}, {"result", nullptr}}));
  EXPECT_FALSE(call("fork_workflow_with_step_edits", {{"name", "no-such-workflow"}, {"expectedRevision", "x"}, {"title", "t"},
                                                       {"edits", json::array()}})
                   .value("ok", true));
  EXPECT_EQ(files_holding(kPassword), std::vector<std::string>{}) << "nor in the saved workflow";
}

TEST_F(DesktopRecording, ARecordedWorkflowReplaysTheSameWayAfterItsStepDescriptionChanged) {
  auto calculator = front("gnome-calculator");
  ASSERT_TRUE(front("mousepad") && calculator);
  EXPECT_EQ(call("start_recording", {{"goal", "Note the sum"}}), (json{{"ok", true}, {"result", nullptr}}));
  ASSERT_TRUE(type(U"héllo wörld"));
  ASSERT_TRUE(front("gnome-calculator"));
  ASSERT_TRUE(reported("Recorded: Switch to gnome-calculator"));
  for (const char* key : {"7", "+", "3", "="}) ASSERT_TRUE(click(calculator->id, key)) << key;
  ASSERT_TRUE(reported("Recorded: Click Button \"= =\""));
  const json stopped = call("stop_recording", {{"source", "button"}});
  ASSERT_TRUE(stopped.value("ok", false)) << stopped.dump();
  const std::string id = stopped.at("result");
  ASSERT_TRUE(call("update_recording_draft", {{"id", id}, {"revision", 1}, {"goal", "Note the sum"}, {"details", ""}})
                  .value("ok", false));
  const json reviewed = call("synthesize_recording_draft", {{"id", id}, {"revision", 2}});
  ASSERT_TRUE(reviewed.value("ok", false)) << reviewed.dump();
  const json saved = call("save_recording_draft", {{"id", id}, {"revision", reviewed.at("result").at("revision")}});
  ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
  const std::string name = saved.at("result");

  // The user rewords the typing step; the step keeps its text and its element.
  const fs::path file = profile() / "skills" / name / ".tavrin" / "workflow.json";
  const json workflow = json::parse(read_file(file).value_or("{}"));
  std::optional<std::size_t> typing;
  for (std::size_t i = 0; i < workflow.value("steps", json::array()).size() && !typing; ++i) {
    const json& step = workflow.at("steps").at(i);
    if (step.value("actionType", "") == "type" && step.value("app", "") == "mousepad") typing = i;
  }
  ASSERT_TRUE(typing) << workflow.dump(2);
  const json hinted = call("set_step_hint", {{"name", name}, {"index", *typing}, {"hint", "  Type the greeting  "}});
  ASSERT_TRUE(hinted.value("ok", false)) << hinted.dump();

  // The recorded editor has no name: nothing of its text is kept to find it by.
  const json recorded = json::parse(read_file(file).value_or("{}"));
  for (const json& step : recorded.at("steps")) {
    if (step.contains("selector")) {
      EXPECT_EQ(step.at("selector").dump().find("héllo"), std::string::npos) << step.dump();
    }
  }

  // The saved workflow runs in a session process, each time on the desktop as it is then: the editor
  // still showing the note, showing other text, and empty; the calculator starts over each time.
  std::map<std::string, std::string> env = env_;
  env["TAVRIN_PROFILE_KEY"] = "u1";
  // A step's settle check waits until two looks at the app's tree agree; closer looks leave that check
  // as it is, and what the replay did is read from the editor and the calculator afterwards.
  env["TAVRIN_TIMINGS"] = json{{"cua_replay_settle_poll_ms", 40}}.dump();
  std::string replayed_name = name;
  const auto replay = [&](const std::string& before, std::u32string_view keys) {
    SCOPED_TRACE("the editor showing \"" + before + "\"");
    ASSERT_TRUE(front("mousepad"));
    ASSERT_TRUE(xdotool({"key", "ctrl+a", "BackSpace"}));
    if (!keys.empty()) {
      ASSERT_TRUE(type(keys));
    }
    ASSERT_TRUE(eventually([&] { return desktop_->pyatspi_text("mousepad") == before; }));
    ASSERT_TRUE(front("gnome-calculator"));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(eventually([&] { return desktop_->pyatspi_text("gnome-calculator").find("10") == std::string::npos; }));
    platform::ProcessOptions options{.program = test::built_program("Tavrin"), .args = {"--cua-replay", replayed_name}, .env = env};
    options.stdout_mode = platform::Stdio::pipe;
    options.stdin_mode = platform::Stdio::null;
    auto replaying = platform::spawn_process(options);
    ASSERT_TRUE(replaying) << replaying.error().what();
    std::vector<std::string> lines;
    std::string pending;
    while (auto line = test::read_line(replaying->stdout_pipe().get(), pending)) lines.push_back(*line);
    EXPECT_EQ(replaying->wait(), 0u);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "@@TAVRIN_DONE@@") << all << read_file(file).value_or("");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return std::regex_match(line, std::regex("Replay complete — ([0-9]+)/\\1 steps replayed, 0 skipped, 0 model call\\(s\\)\\."));
    })) << all;
    std::string typed;
    EXPECT_TRUE(eventually([&] { return (typed = desktop_->pyatspi_text("mousepad")) == "héllo wörld"; })) << typed;
    std::string shown;
    EXPECT_TRUE(eventually([&] {
      return (shown = desktop_->pyatspi_text("gnome-calculator")).find("10") != std::string::npos;
    })) << shown;
  };
  replay("héllo wörld", U"héllo wörld");
  replay("other text", U"other text");
  replay("", U"");
  replay("", U"");
  // A copy saved from the library (as an adjusted workflow is saved) replays onto its own output.
  const json copied = call("fork_corrected_workflow", {{"name", name}, {"title", "Note copy"}, {"indices", json::array()}});
  ASSERT_TRUE(copied.value("ok", false)) << copied.dump();
  replayed_name = copied.at("result");
  replay("héllo wörld", U"héllo wörld");
  replay("", U"");
  replayed_name = name;

  // A calculator that a replay of the program started is the user's app like any other: a recording of
  // it keeps the switch to it and its clicks.
  const auto calculator_pid = [&](std::optional<std::uint32_t> other_than) -> std::optional<std::uint32_t> {
    auto windows = desktop_->context.desktop->list_windows();
    if (!windows) return std::nullopt;
    for (const auto& window : *windows) {
      if (!window.pid || window.pid == other_than) continue;
      if (read_file("/proc/" + std::to_string(*window.pid) + "/comm").value_or("").starts_with("gnome-calculato")) return window.pid;
    }
    return std::nullopt;
  };
  const std::optional<std::uint32_t> first = calculator_pid(std::nullopt);
  ASSERT_TRUE(first);
  ::kill(pid_t(*first), SIGKILL);
  windows_.erase("gnome-calculator");
  ASSERT_TRUE(eventually([&] { return !calculator_pid(std::nullopt); }));
  ASSERT_TRUE(front("mousepad"));
  const json replayed = call("replay_workflow", {{"name", name}, {"context", ""}});
  ASSERT_TRUE(replayed.value("ok", false)) << replayed.dump();
  std::optional<std::uint32_t> launched;
  ASSERT_TRUE(eventually([&] { return (launched = calculator_pid(first)).has_value(); })) << "the replay starts the calculator";
  std::optional<cua::ComputerWindow> started = desktop_->wait_for_window_of(pid_t(*launched));
  ASSERT_TRUE(started);
  windows_["gnome-calculator"] = started;
  ASSERT_TRUE(eventually([&] { return desktop_->pyatspi_text("gnome-calculator").find("10") != std::string::npos; }));
  const std::size_t switches = times_reported("Recorded: Switch to gnome-calculator");
  const std::size_t equals = times_reported("Recorded: Click Button \"= =\"");
  EXPECT_EQ(call("start_recording", {{"goal", "Sum again"}}), (json{{"ok", true}, {"result", nullptr}}));
  // The recorder learns which app is in front when it has started; a switch made before it looked is no
  // switch to it, so the drive switches again until the recorder has said it saw one.
  ASSERT_TRUE(eventually([&] {
    if (!front("mousepad") || !front("gnome-calculator")) return false;
    return eventually([&] { return times_reported("Recorded: Switch to gnome-calculator") > switches; },
                      std::chrono::seconds(5));
  }));
  for (const char* key : {"7", "+", "5", "="}) ASSERT_TRUE(click(started->id, key)) << key;
  ASSERT_TRUE(reported("Recorded: Click Button \"= =\"", equals + 1));
  const json again = call("stop_recording", {{"source", "button"}});
  ASSERT_TRUE(again.value("ok", false)) << again.dump();
  const json stored = json::parse(read_file(draft_file()).value_or("{}"));
  std::vector<std::string> clicks;
  bool switched = false;
  for (const json& action : stored.at("actions")) {
    if (action.at("app") != "gnome-calculator") continue;
    switched = switched || action.at("action_type") == "app_switch";
    if (action.at("action_type") == "click") clicks.push_back(action.value("element_label", ""));
  }
  EXPECT_TRUE(switched) << stored.dump(2);
  EXPECT_EQ(clicks, (std::vector<std::string>{"7 7", "+ +", "5 5", "= ="})) << stored.dump(2);
  EXPECT_TRUE(eventually([&] { return desktop_->pyatspi_text("gnome-calculator").find("12") != std::string::npos; }));
}

// A note recorded into an empty editor replays, from the bridge and from the session process, into the
// empty tab in front; the tab behind it keeps its text byte for byte, as AT-SPI reads both back.
TEST_F(DesktopRecording, ANoteReplaysIntoTheTabInFrontAndTheHiddenTabKeepsItsText) {
  const auto editor = front("mousepad");
  ASSERT_TRUE(editor);
  const std::optional<std::uint32_t> pid = desktop_->context.desktop->window_pid(editor->id);
  ASSERT_TRUE(pid);
  using Editors = std::vector<std::pair<bool, std::string>>;
  const auto editors = [&] { return desktop_->pyatspi_editors(pid_t(*pid)); };
  const std::string note = "Gr\xC3\xBC\xC3\x9F" "e 42";
  EXPECT_EQ(call("start_recording", {{"goal", "Write a note"}}), (json{{"ok", true}, {"result", nullptr}}));
  ASSERT_TRUE(type(U"Gr\u00FC\u00DFe 42"));
  ASSERT_TRUE(eventually([&] { return editors() == Editors{{true, note}}; }));
  const json stopped = call("stop_recording", {{"source", "button"}});
  ASSERT_TRUE(stopped.value("ok", false)) << stopped.dump();
  const std::string id = stopped.at("result");
  ASSERT_TRUE(call("update_recording_draft", {{"id", id}, {"revision", 1}, {"goal", "Write a note"}, {"details", ""}})
                  .value("ok", false));
  const json reviewed = call("synthesize_recording_draft", {{"id", id}, {"revision", 2}});
  ASSERT_TRUE(reviewed.value("ok", false)) << reviewed.dump();
  const json saved = call("save_recording_draft", {{"id", id}, {"revision", reviewed.at("result").at("revision")}});
  ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
  const std::string name = saved.at("result");

  // Tab 1 holds the user's text; tab 2, new and empty, is in front.
  const std::string kept = "Tab eins: wichtiger Text";
  ASSERT_TRUE(front("mousepad"));
  ASSERT_TRUE(xdotool({"key", "ctrl+a", "BackSpace"}));
  ASSERT_TRUE(type(U"Tab eins: wichtiger Text"));
  ASSERT_TRUE(eventually([&] { return editors() == Editors{{true, kept}}; }));
  ASSERT_TRUE(xdotool({"key", "ctrl+n"}));
  ASSERT_TRUE(eventually([&] { return editors() == Editors{{false, kept}, {true, ""}}; })) << editors().size();

  const json replayed = call("replay_workflow", {{"name", name}, {"context", ""}});
  ASSERT_TRUE(replayed.value("ok", false)) << replayed.dump();
  EXPECT_EQ(replayed.at("result").value("status", ""), "success") << replayed.dump();
  Editors after;
  EXPECT_TRUE(eventually([&] { return (after = editors()) == Editors{{false, kept}, {true, note}}; }))
      << (after.empty() ? "none" : after.front().second);

  // Once more from the session process, the tab in front emptied again.
  ASSERT_TRUE(front("mousepad"));
  ASSERT_TRUE(xdotool({"key", "ctrl+a", "BackSpace"}));
  ASSERT_TRUE(eventually([&] { return editors() == Editors{{false, kept}, {true, ""}}; }));
  std::map<std::string, std::string> env = env_;
  env["TAVRIN_PROFILE_KEY"] = "u1";
  env["TAVRIN_TIMINGS"] = json{{"cua_replay_settle_poll_ms", 40}}.dump();
  platform::ProcessOptions options{.program = test::built_program("Tavrin"), .args = {"--cua-replay", name}, .env = env};
  options.stdout_mode = platform::Stdio::pipe;
  options.stdin_mode = platform::Stdio::null;
  auto replaying = platform::spawn_process(options);
  ASSERT_TRUE(replaying) << replaying.error().what();
  std::vector<std::string> lines;
  std::string pending;
  while (auto line = test::read_line(replaying->stdout_pipe().get(), pending)) lines.push_back(*line);
  EXPECT_EQ(replaying->wait(), 0u);
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "@@TAVRIN_DONE@@") << all;
  EXPECT_TRUE(eventually([&] { return (after = editors()) == Editors{{false, kept}, {true, note}}; })) << all;
}

TEST_F(DesktopRecording, CtrlAltITheStopPillAndTheStopFileEndACaptureAndARestartSettlesOneCutShort) {
  ASSERT_TRUE(front("mousepad"));
  ASSERT_TRUE(call("start_recording").value("ok", false));
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+i"}));
  EXPECT_TRUE(eventually([&] { return !recording(); })) << "Ctrl+Alt+I";
  EXPECT_EQ(draft().at("phase"), "context");
  ASSERT_NO_FATAL_FAILURE(discard_open_draft());

  ASSERT_TRUE(call("start_recording").value("ok", false));
  std::string pill;
  ASSERT_TRUE(eventually([&] {
    pill = desktop_->run("/usr/bin/env", {"xdotool", "search", "--class", "TavrinStopOverlay"}).out;
    return !pill.empty();
  })) << "the stop pill shows while the capture runs";
  pill = pill.substr(0, pill.find('\n'));
  ASSERT_TRUE(xdotool({"mousemove", "--window", pill, "170", "30", "click", "1"}));
  EXPECT_TRUE(eventually([&] { return !recording(); })) << "a click on the stop pill";
  EXPECT_TRUE(eventually([&] {
    return desktop_->run("/usr/bin/env", {"xdotool", "search", "--class", "TavrinStopOverlay"}).out.empty();
  })) << "the pill goes with the capture";
  ASSERT_NO_FATAL_FAILURE(discard_open_draft());

  ASSERT_TRUE(call("start_recording").value("ok", false));
  fs::create_directories(profile() / "cache" / "ipc");
  ASSERT_TRUE(atomic_write_file(profile() / "cache" / "ipc" / "tavrin-record-stop", "stop"));
  EXPECT_TRUE(eventually([&] { return !recording(); })) << "the stop file";
  EXPECT_FALSE(fs::exists(profile() / "cache" / "ipc" / "tavrin-record-stop"));
  ASSERT_NO_FATAL_FAILURE(discard_open_draft());

  // Killed before anything was done: the draft comes back in context with nothing to finish, and stands
  // in the way of no next recording.
  ASSERT_TRUE(call("start_recording", {{"goal", "Note it"}}).value("ok", false));
  ::kill(program_->pid(), SIGKILL);
  (void)program_->wait();
  program_.reset();
  events_.reset();
  start_program();
  const json empty = draft();
  ASSERT_TRUE(empty.is_object()) << empty.dump();
  EXPECT_EQ(empty.at("phase"), "context");
  EXPECT_EQ(empty.at("actionCount"), 0);

  // Killed in the middle of a sentence: what was typed until shortly before is in the draft, though the
  // run of typing never ended; the goal typed for the empty draft went on with this recording.
  ASSERT_TRUE(call("start_recording").value("ok", false));
  const std::string id = draft().at("id");
  EXPECT_EQ(draft().at("goal"), "Note it");
  ASSERT_TRUE(front("mousepad"));
  ASSERT_TRUE(type(U"kept"));
  EXPECT_TRUE(eventually([&] {
    const json stored = json::parse(read_file(draft_file()).value_or("{}"), nullptr, false);
    if (!stored.is_object()) return false;
    for (const json& action : stored.value("actions", json::array())) {
      if (action.value("typed_text", json()) == "kept") return true;
    }
    return false;
  })) << read_file(draft_file()).value_or("");
  ::kill(program_->pid(), SIGKILL);
  (void)program_->wait();
  program_.reset();
  events_.reset();
  start_program();
  const json settled = draft();
  ASSERT_TRUE(settled.is_object());
  EXPECT_EQ(settled.at("id"), id);
  EXPECT_EQ(settled.at("phase"), "context");
  EXPECT_EQ(settled.at("revision"), 1);
  EXPECT_GE(settled.at("actionCount").get<int>(), 1);
  bool kept = false;
  const json kept_draft = json::parse(read_file(draft_file()).value_or("{}"));
  for (const json& action : kept_draft.at("actions")) {
    kept = kept || action.value("typed_text", json()) == "kept";
  }
  EXPECT_TRUE(kept) << read_file(draft_file()).value_or("");

  // A draft file of another schema version is set aside unread at the next start, and no draft is open.
  ::kill(program_->pid(), SIGKILL);
  (void)program_->wait();
  program_.reset();
  events_.reset();
  std::string newer = read_file(draft_file()).value_or("");
  const std::string version = "\"schemaVersion\":1";
  ASSERT_NE(newer.find(version), std::string::npos) << newer;
  newer.replace(newer.find(version), version.size(), "\"schemaVersion\":2");
  ASSERT_TRUE(atomic_write_file(draft_file(), newer));
  start_program();
  EXPECT_EQ(draft(), json());
  EXPECT_FALSE(fs::exists(draft_file()));
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(draft_file().parent_path())) {
    if (std::regex_match(entry.path().filename().string(), std::regex(R"(unreadable-[0-9]{8}T[0-9]{6}\.[0-9]{3}Z\.json)"))) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]).value_or(""), newer);
  EXPECT_TRUE(call("start_recording").value("ok", false)) << "a new recording starts beside the file set aside";
  EXPECT_TRUE(call("stop_recording", {{"source", "button"}}).value("ok", false));
}

// A program started without a display, or on one without the accessibility bus, refuses to record and
// keeps no draft: nothing is left to block the next recording.
// Quitting from the tray while a capture runs winds it up before the program goes: the program ends by
// itself, and the draft it leaves is the stopped one, in context with what was typed.
TEST_F(DesktopRecording, QuittingDuringACaptureStopsItAndLeavesTheDraftInContext) {
  ASSERT_TRUE(front("mousepad"));
  ASSERT_TRUE(call("start_recording", {{"goal", "Note it"}}).value("ok", false));
  const std::string id = draft().at("id");
  ASSERT_TRUE(type(U"quit"));
  ASSERT_TRUE(xdotool({"key", "Tab"}));
  ASSERT_TRUE(reported("Recorded: Press tab"));
  (void)bridge_answer(root_, {"--ui", "tray-menu", "quit"});
  const std::optional<std::uint32_t> ended = program_->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "the program was still running a minute after the quit";
  EXPECT_EQ(*ended, 0u);
  program_.reset();
  events_.reset();

  const json stored = json::parse(read_file(draft_file()).value_or("{}"));
  EXPECT_EQ(stored.at("draft").at("id"), id);
  EXPECT_EQ(stored.at("draft").at("phase"), "context");
  EXPECT_EQ(stored.at("draft").at("revision"), 1);
  bool typed = false;
  for (const json& action : stored.at("actions")) typed = typed || action.value("typed_text", json()) == "quit";
  EXPECT_TRUE(typed) << stored.dump();
  start_program();
  EXPECT_FALSE(recording());
  EXPECT_EQ(draft().at("phase"), "context");
}

TEST_F(DesktopRecording, WithoutADisplayOrAnAccessibilityBusARecordingIsRefusedAndNoDraftIsLeft) {
  const std::map<std::string, std::string> usual = env_;
  const auto refused = [&](const std::string& why) {
    SCOPED_TRACE(why);
    quit_desktop_program(root_, program_, std::chrono::seconds(60));
    events_.reset();
    start_program();
    const json answer = call("start_recording", {{"goal", "Note the sum"}});
    EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
    EXPECT_EQ(answer.value("error", json::object()).value("message", ""), why) << answer.dump();
    EXPECT_FALSE(recording());
    EXPECT_EQ(draft(), json());
    EXPECT_FALSE(fs::exists(draft_file()));
  };
  env_.erase("DISPLAY");
  refused(std::string(cua::record::kNeedsDisplayText));
  env_ = usual;
  env_["AT_SPI_BUS_ADDRESS"] = "unix:path=" + (root_ / "no-accessibility-bus").string();
  refused(std::string(cua::record::kNeedsAccessibilityText));
  env_ = usual;
}

TEST_F(DesktopRecording, AFilePickedInMousepadsOpenDialogIsRecordedAsAnAttachWithItsText) {
  const fs::path documents = desktop_->root() / "home" / "Documents";
  fs::create_directories(documents);
  const fs::path invoice = documents / "invoice.txt";
  ASSERT_TRUE(atomic_write_file(invoice, "Invoice 4711\nTotal 10\n"));
  auto editor = front("mousepad");
  ASSERT_TRUE(editor);
  ASSERT_TRUE(call("start_recording", {{"goal", "Open the invoice"}}).value("ok", false));
  ASSERT_TRUE(xdotool({"key", "ctrl+o"}));
  const auto active_window = [&]() -> std::uint32_t {
    const std::string out = desktop_->run("/usr/bin/env", {"xdotool", "getactivewindow"}).out;
    return out.empty() || !std::isdigit(static_cast<unsigned char>(out[0])) ? 0u : std::uint32_t(std::stoul(out));
  };
  cua::ax::AxService ax(*desktop_->context.desktop);
  std::optional<platform::AccessibleRef> chooser;
  std::uint32_t dialog = 0;
  ASSERT_TRUE(eventually([&] {
    dialog = active_window();
    if (dialog == 0 || dialog == editor->id) return false;
    chooser = ax.element_from_window(dialog);
    return chooser && ax.is_file_chooser(*chooser);
  }, std::chrono::seconds(30))) << "the Open dialog comes to the front";
  // The location entry takes the whole path; Enter opens the file.
  ASSERT_TRUE(xdotool({"key", "ctrl+l"}));
  ASSERT_TRUE(xdotool({"type", "--delay", "20", invoice.string()}));
  std::optional<std::string> shown;
  ASSERT_TRUE(eventually([&] { return (shown = ax.dialog_file_path(*chooser)) == invoice.string(); }))
      << shown.value_or("no path in the dialog");
  ASSERT_TRUE(xdotool({"key", "Return"}));
  bool closed = eventually([&] { return active_window() != dialog; }, std::chrono::seconds(10));
  if (!closed) {  // the location entry's completion can take the first Return
    ASSERT_TRUE(xdotool({"key", "Return"}));
    closed = eventually([&] { return active_window() != dialog; });
  }
  EXPECT_TRUE(closed) << "the dialog closes";
  const json stopped = call("stop_recording", {{"source", "button"}});
  ASSERT_TRUE(stopped.value("ok", false)) << stopped.dump();
  const json stored = json::parse(read_file(draft_file()).value_or("{}"));
  std::vector<json> attaches;
  for (const json& action : stored.value("actions", json::array())) {
    if (action.at("action_type") == "attach") attaches.push_back(action);
  }
  ASSERT_EQ(attaches.size(), 1u) << stored.dump(2);
  for (const json& action : stored.at("actions")) {
    EXPECT_NE(action.at("action_type"), "type") << "the path typed into the dialog is no typing: " << action.dump();
  }
  EXPECT_EQ(attaches[0].at("app"), "mousepad");
  EXPECT_EQ(attaches[0].at("typed_text"), invoice.string());
  EXPECT_EQ(attaches[0].at("source"), (json{{"text", "Invoice 4711\nTotal 10\n"}, {"label", "invoice.txt"}}));
}

// Chromium on the test's desktop with the companion extension, its pages served by a loopback fake that
// keeps every request: a form filled (a click, Tab, typing, Tab, Return) and a search sent with Enter, each
// recorded as the user does it and replayed, with the browser's accessibility tree off (its default) and on.
// Each sends its request once when the user does it and once more when the replay does.
class ChromiumRecording : public DesktopRecording, public ::testing::WithParamInterface<bool> {
 protected:
  ChromiumRecording() { program_extra_["TAVRIN_TRUST_DEV_EXTENSION"] = "1"; }

  void SetUp() override {
    TAVRIN_NEED_PROGRAMS({"chromium", "chromium"});
    DesktopRecording::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The first field fills most of the window, so a click at its middle lands in it whatever the bars.
    const std::string big = R"(style="display:block;box-sizing:border-box;width:95vw;height:60vh;font-size:32px")";
    pages_.on("GET", "/form.html", {.headers = {{"Content-Type", "text/html"}},
                                    .body = "<!doctype html><title>Sign up</title><form action=\"/saved\"><input id=\"first\" "
                                            "name=\"first\" " + big + "><input id=\"name\" name=\"name\"><button "
                                            "id=\"save\">Save</button></form>"});
    pages_.on("GET", "/search.html", {.headers = {{"Content-Type", "text/html"}},
                                      .body = "<!doctype html><title>Search</title><form action=\"/search\"><input "
                                              "id=\"q\" name=\"q\" " + big + "></form>"});
    pages_.on("GET", "/saved", {.headers = {{"Content-Type", "text/html"}}, .body = "<title>Saved</title>saved"});
    pages_.on("GET", "/search", {.headers = {{"Content-Type", "text/html"}}, .body = "<title>Found</title>found"});

    const fs::path config = env_.at("XDG_CONFIG_HOME");
    ASSERT_TRUE(eventually([&] {
      return fs::exists(config / "chromium" / "NativeMessagingHosts" / "com.tavrin.nmhost.json") &&
             fs::exists(fs::path(env_.at("HOME")) / ".tavrin" / "webchannel.json");
    }));
    const json folder = call("web_channel_extension_dir");
    ASSERT_TRUE(folder.value("ok", false)) << folder.dump();
    const std::string extension = folder.at("result");
    std::vector<std::string> args{"--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                                  "--password-store=basic", "--window-position=0,0", "--window-size=1200,900",
                                  "--user-data-dir=" + (config / "chromium").string(), "--load-extension=" + extension,
                                  "--disable-extensions-except=" + extension};
    if (GetParam()) args.push_back("--force-renderer-accessibility");
    args.push_back("about:blank");
    // The host it starts finds the program's rendezvous file under the program's HOME.
    std::map<std::string, std::string> browser_env;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      if (auto it = env_.find(name); it != env_.end()) browser_env[name] = it->second;
    }
    browser_env["TAVRIN_TRUST_DEV_EXTENSION"] = "1";
    // Chromium keeps its single-instance socket in a folder of the temporary folder and leaves it there
    // when it is ended: inside the test's own folder, it goes with it.
    browser_env["TMPDIR"] = (config / "tmp").string();
    fs::create_directories(config / "tmp");
    auto pid = desktop_->start_app("chromium", args, browser_env);
    ASSERT_TRUE(pid) << desktop_->failure();
    browser_ = desktop_->wait_for_window_of(*pid);
    ASSERT_TRUE(browser_) << "no Chromium window";
    ASSERT_TRUE(eventually([&] {
      const json status = call("web_channel_status").value("result", json());
      for (const json& browser : status.value("browsers", json::array())) {
        if (browser.value("browser", "") == "chrome" && browser.value("connected", false)) return true;
      }
      return false;
    }, std::chrono::seconds(60))) << read_file(fs::path(env_.at("HOME")) / ".tavrin" / "nmhost.log").value_or("");
  }

  bool keys(const std::vector<std::string>& names) {
    std::vector<std::string> args{"key", "--delay", "100"};
    args.insert(args.end(), names.begin(), names.end());
    return xdotool(args);
  }
  bool to_front() { return desktop_->context.desktop->activate_window(browser_->id); }
  std::size_t sent(const std::string& path) {
    std::size_t count = 0;
    for (const test::RecordedRequest& request : pages_.requests()) count += request.path == path ? 1 : 0;
    return count;
  }
  std::string last_target(const std::string& path) {
    std::string target;
    for (const test::RecordedRequest& request : pages_.requests()) {
      if (request.path == path) target = request.target;
    }
    return target;
  }
  // Opens the page as the user does, through the address bar, outside any recording.
  void open(const std::string& path) {
    const std::size_t before = sent(path);
    ASSERT_TRUE(to_front());
    ASSERT_TRUE(keys({"ctrl+l"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "20", pages_.url(path)}));
    ASSERT_TRUE(keys({"Return"}));
    ASSERT_TRUE(eventually([&] { return sent(path) > before; }));
  }
  // Clicks the page's first field until the page recording reports the click: a recording arms the page
  // a moment after it starts, and a click before that is the page's alone.
  void click_page() {
    const std::size_t clicks = times_reported("Recorded (web): click");
    const int x = browser_->x + int(browser_->width) / 2;
    const int y = browser_->y + int(browser_->height) / 2;
    for (int attempt = 0; attempt < 10; ++attempt) {
      ASSERT_TRUE(to_front());
      ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
      if (eventually([&] { return times_reported("Recorded (web): click") > clicks; }, std::chrono::seconds(3))) return;
    }
    FAIL() << "no click of the page was recorded:\n" << progress();
  }
  // Records what `act` does, saves the workflow and replays it over the bridge; the replay's answer.
  json record_and_replay(const std::string& goal, const std::function<void()>& act) {
    discard_open_draft();
    if (HasFatalFailure()) return json();
    const json started = call("start_recording", {{"goal", goal}});
    EXPECT_EQ(started, (json{{"ok", true}, {"result", nullptr}}));
    act();
    if (HasFatalFailure()) return json();
    const json stopped = call("stop_recording", {{"source", "button"}});
    EXPECT_TRUE(stopped.value("ok", false)) << stopped.dump();
    if (!stopped.value("ok", false)) return json();
    const std::string id = stopped.at("result");
    actions_ = json::parse(read_file(draft_file()).value_or("{}")).value("actions", json::array());
    EXPECT_TRUE(call("update_recording_draft", {{"id", id}, {"revision", 1}, {"goal", goal}, {"details", ""}})
                    .value("ok", false));
    const json reviewed = call("synthesize_recording_draft", {{"id", id}, {"revision", 2}});
    EXPECT_TRUE(reviewed.value("ok", false)) << reviewed.dump();
    const json saved = call("save_recording_draft", {{"id", id}, {"revision", reviewed.at("result").at("revision")}});
    EXPECT_TRUE(saved.value("ok", false)) << saved.dump();
    if (!saved.value("ok", false)) return json();
    const std::string name = saved.at("result");
    workflow_ = read_file(profile() / "skills" / name / ".tavrin" / "workflow.json").value_or("");
    // The replay starts where the user would: on another page.
    open("/search.html");
    const json answer = call("replay_workflow", {{"name", name}, {"context", ""}});
    logs_ = call("workflow_replay_snapshots").value("result", json()).dump();
    return answer;
  }
  std::string trace() const { return "recorded: " + actions_.dump() + "\nworkflow: " + workflow_ + "\nlogs: " + logs_; }
  std::string progress() {
    std::string lines;
    for (const json& payload : program_events_named(root_, "workflow:recording-progress")) {
      lines += payload.value("message", "") + "\n";
    }
    return lines;
  }

  test::FakeHttpServer pages_{};
  std::optional<cua::ComputerWindow> browser_;
  json actions_;
  std::string workflow_;
  std::string logs_;
};

TEST_P(ChromiumRecording, AFormFillAndASearchSentWithEnterReplayToTheSameRequestOnce) {
  ASSERT_NO_FATAL_FAILURE(open("/form.html"));
  const json filled = record_and_replay("Sign up Dana", [&] {
    ASSERT_NO_FATAL_FAILURE(click_page());
    ASSERT_TRUE(keys({"Tab"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "60", "Dana"}));
    ASSERT_TRUE(keys({"Tab", "Return"}));
    ASSERT_TRUE(eventually([&] { return sent("/saved") == 1; }));
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(filled.value("result", json()).value("status", ""), "success") << filled.dump() << "\n" << trace();
  EXPECT_EQ(filled.value("result", json()).value("skippedStepCount", -1), 0) << filled.dump();
  EXPECT_TRUE(eventually([&] { return sent("/saved") == 2; })) << trace();
  EXPECT_EQ(last_target("/saved"), "/saved?first=&name=Dana") << trace();

  ASSERT_NO_FATAL_FAILURE(open("/search.html"));
  const std::size_t searched_before = sent("/search");
  const json searched = record_and_replay("Search for socks", [&] {
    ASSERT_NO_FATAL_FAILURE(click_page());
    ASSERT_TRUE(xdotool({"type", "--delay", "60", "socks"}));
    ASSERT_TRUE(keys({"Return"}));
    ASSERT_TRUE(eventually([&] { return sent("/search") == searched_before + 1; }));
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(searched.value("result", json()).value("status", ""), "success") << searched.dump() << "\n" << trace();
  EXPECT_EQ(searched.value("result", json()).value("skippedStepCount", -1), 0) << searched.dump();
  EXPECT_TRUE(eventually([&] { return sent("/search") == searched_before + 2; })) << trace();
  EXPECT_EQ(last_target("/search"), "/search?q=socks") << trace();
  // Nothing more came after the replay's one request.
  EXPECT_EQ(sent("/saved"), 2u);
  EXPECT_EQ(sent("/search"), searched_before + 2);
}

INSTANTIATE_TEST_SUITE_P(AccessibilityTree, ChromiumRecording, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace tavrin::e2e
