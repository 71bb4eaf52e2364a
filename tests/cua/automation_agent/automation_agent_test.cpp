// The automation agent on an in-memory desktop (mousepad with an OK button and a text field) against a
// scripted model: its observations and loop guard, retries, the reply it keeps, its tools, the task
// evaluator, and a saved workflow without workflow.json replayed through it.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "cua/automation_agent/automation_agent.hpp"
#include "cua/computer/fake_desktop.hpp"
#include "cua/cua_fixture.hpp"
#include "cua/runs/replay_run.hpp"
#include "cua/tool_error.hpp"
#include "cua/workflows.hpp"

namespace tavrin::cua::automation_agent {
namespace {

using namespace std::chrono_literals;
using computer::testing::FakeDesktop;
using nlohmann::json;
using Reply = std::expected<json, HarnessCompletionError>;
using Kind = AgentStepOutcome::Kind;

json call(std::string name, json arguments, std::string id = "c1") {
  return {{"role", "assistant"},
          {"content", nullptr},
          {"tool_calls", json::array({{{"id", id}, {"type", "function"},
                                       {"function", {{"name", name}, {"arguments", arguments.dump()}}}}})}};
}
json verdict(std::string content) { return {{"role", "assistant"}, {"content", std::move(content)}}; }

platform::AccessibleInfo info(std::string role, std::string name) {
  platform::AccessibleInfo out;
  out.role = std::move(role);
  out.name = std::move(name);
  return out;
}

class AgentRig : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.desktop = desktop_;
    context_.timings = computer::DesktopTimings{.glide_step = 0ms, .after_glide = 0ms, .drag_pause = 0ms, .hover = 0ms,
                                                .copy_check = 0ms, .focus_settle = 0ms, .launch_poll = 0ms,
                                                .launch_focus_attempts = 1, .launch_window_attempts = 1,
                                                .focus_app_retry = 0ms, .focus_app_pause = 0ms};
    services_.desktop = &context_;
    services_.settle = replay::ReplayTimings{.settle_poll = 0ms, .settle_checks = 1, .typed_check_poll = 0ms,
                                             .dialog_poll = 0ms, .page_ready_poll = 0ms, .value_check_pause = 0ms};
    services_.reread_pause = 0ms;
    services_.stop_flag = &stop_;
    services_.turn_dump_dir = profile_.profile() / "conversation";
    services_.road.send = [this](json body, std::string label) -> Task<Reply> {
      labels_.push_back(label);
      bodies_.push_back(body);
      if (script_.empty()) co_return std::unexpected(HarnessCompletionError{"unscripted", false});
      Reply next = script_.front();
      script_.pop_front();
      co_return next;
    };
    services_.road.wait = [this](std::uint32_t) -> Task<void> {
      ++waits_;
      co_return;
    };
    run_ = new_run_transcript({.goal = "Type 42", .observer = [this](const std::string& l) { lines_.push_back(l); },
                               .wait_unit = 0ms});
  }
  void open_mousepad() {
    desktop_->add_process(77, "mousepad");
    desktop_->add_window(500, 77, "mousepad", "mousepad");
    desktop_->focus(500);
    desktop_->add_node("/root", "", info("Window", "mousepad"));
    desktop_->window_roots[500] = "/root";
    desktop_->add_node("/ok", "/root", info("Button", "OK"));
    desktop_->add_node("/field", "/root", info("TextField", "Amount"));
  }
  std::expected<AgentStepOutcome, std::string> step(std::uint32_t n) {
    auto stepped = run_current_thread(run_agent_step(services_, run_, n));
    if (!stepped) return std::unexpected(computer_use_error_text(stepped.error()));
    return std::move(*stepped);
  }
  std::expected<AgentStepOutcome, std::string> tool(std::string name, json arguments) {
    auto done = run_current_thread(execute_agent_tool(services_, run_, 1, {"t1", name, std::move(arguments)}));
    if (!done) return std::unexpected(computer_use_error_text(done.error()));
    return std::move(*done);
  }
  std::string last_tool_message() const { return run_.agent.transcript.messages.back().value("content", ""); }
  std::size_t count(std::string_view line) const { return std::count(lines_.begin(), lines_.end(), line); }

  testing::SignedInProfile profile_;
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  computer::DesktopContext context_;
  std::atomic<bool> stop_{false};
  AutomationAgentServices services_;
  AutomationTranscript run_;
  std::deque<Reply> script_;
  std::vector<json> bodies_;
  std::vector<std::string> labels_;
  std::vector<std::string> lines_;
  int waits_ = 0;
};

TEST_F(AgentRig, WithoutAnApplicationTheScreenRepeatsUntilTheLoopGuardHalts) {
  for (int i = 0; i < 4; ++i) script_.push_back(call("wait", json::object(), "w" + std::to_string(i)));
  for (std::uint32_t n = 1; n <= 4; ++n) {
    auto stepped = step(n);
    ASSERT_TRUE(stepped) << stepped.error();
    EXPECT_EQ(stepped->kind, Kind::next);
  }
  auto halted = step(5);
  ASSERT_TRUE(halted);
  EXPECT_EQ(halted->kind, Kind::halted);
  EXPECT_EQ(halted->text, "stuck in a loop: the screen kept repeating across 3 loop warnings without progress");
  ASSERT_EQ(bodies_.size(), 4u) << "the halting step asks the model nothing";
  EXPECT_EQ(count("Detected possible loop (1/3) — warning the model."), 1u) << "the third repeat warns first";
  EXPECT_EQ(count("Detected possible loop (2/3) — warning the model."), 1u);
  EXPECT_EQ(count("Step 1: Waited 1s."), 1u);

  const json& first = bodies_[0];
  EXPECT_EQ(labels_[0], "agent_step");
  EXPECT_EQ(first["tools"].size(), 8u);
  EXPECT_EQ(first["tool_choice"], "required");
  EXPECT_EQ(first["reasoning"], (json{{"effort", "medium"}}));
  EXPECT_EQ(first["messages"][1]["content"], "Goal: Type 42\nCurrent app: ");
  EXPECT_EQ(first["messages"].back()["content"],
            "Current screen of :\n(no application selected yet — use switch_app to open the first application this "
            "workflow needs)");
  // Each request carries one observation; the history keeps the calls, results and warnings.
  for (const json& body : bodies_) {
    int screens = 0;
    for (const json& m : body["messages"]) {
      if (m.value("role", "") == "user" && m["content"].get<std::string>().starts_with("Current screen of")) ++screens;
    }
    EXPECT_EQ(screens, 1);
  }
  EXPECT_EQ(run_.agent.transcript.messages.back()["role"], "tool");
  EXPECT_EQ(run_.agent.transcript.messages.back()["tool_call_id"], "w3");
  EXPECT_TRUE(desktop_->launched.empty()) << "no application, no desktop read";

  // Each turn is dumped, owner-only, the observation still in it.
  const auto dump = read_file(profile_.profile() / "conversation" / "turn_04.txt");
  ASSERT_TRUE(dump);
  EXPECT_NE(dump->find("no application selected yet"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((profile_.profile() / "conversation" / "turn_04.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentRig, RetriesOnlyRetryableFailuresAndKeepsTheFirstCallOnly) {
  // Every step here sees the same empty screen; the loop guard is not what is tested.
  auto step = [this](std::uint32_t n) {
    run_.agent.recent_screens.clear();
    return AgentRig::step(n);
  };
  script_ = {std::unexpected(HarnessCompletionError{"reset", true}), std::unexpected(HarnessCompletionError{"reset", true}),
             std::unexpected(HarnessCompletionError{"gone", true})};
  EXPECT_EQ(step(1).error(), "http error: gone");
  EXPECT_EQ(lines_, (std::vector<std::string>{"model call failed — retrying (1/2)", "model call failed — retrying (2/2)"}));
  EXPECT_EQ(waits_, 2);

  lines_.clear();
  script_ = {std::unexpected(HarnessCompletionError{"refused", false})};
  EXPECT_EQ(step(2).error(), "http error: refused");
  stop_ = true;
  script_ = {std::unexpected(HarnessCompletionError{"reset", true})};
  EXPECT_EQ(step(3).error(), "http error: reset") << "a stop request ends the retries";
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  stop_ = false;

  struct Case {
    json reply;
    std::string error;
  };
  const Case malformed[] = {
      {verdict("hi"), "agent error: no tool_calls in response"},
      {json{{"tool_calls", json::array()}}, "agent error: empty tool_calls"},
      {json{{"tool_calls", json::array({json{{"id", "x"}}})}}, "agent error: tool_call missing function"},
      {json{{"tool_calls", json::array({json{{"function", {{"name", 3}}}}})}}, "agent error: function missing name"},
  };
  for (const Case& c : malformed) {
    script_ = {c.reply};
    auto failed = step(4);
    ASSERT_FALSE(failed) << c.reply.dump();
    EXPECT_EQ(failed.error(), c.error);
  }

  // Three calls: the first runs and is the only one kept; arguments that are not JSON count as none.
  json three = call("note", json::object());
  three["tool_calls"][0]["function"]["arguments"] = "{not json";
  three["tool_calls"].push_back(call("wait", json::object())["tool_calls"][0]);
  three["tool_calls"].push_back(call("done", json::object())["tool_calls"][0]);
  script_ = {three};
  auto noted = step(5);
  ASSERT_TRUE(noted) << noted.error();
  const auto& messages = run_.agent.transcript.messages;
  EXPECT_EQ(messages.back()["content"], "Noted: ");
  EXPECT_EQ(messages[messages.size() - 2]["tool_calls"].size(), 1u);
}

TEST_F(AgentRig, ReadsTheApplicationItSwitchedToAndHaltsWhenItsWindowGoes) {
  desktop_->on_launch = [](std::string_view) { return false; };
  script_ = {call("switch_app", {{"app_name", "mousepad"}})};
  ASSERT_TRUE(step(1));
  EXPECT_EQ(run_.agent.current_app, "mousepad");
  EXPECT_TRUE(last_tool_message().starts_with("Tried to switch to mousepad but couldn't open it (")) << last_tool_message();

  // The window appears: the next observation shows its tree and the elements by index.
  open_mousepad();
  script_ = {call("click", {{"index", 1}})};
  ASSERT_TRUE(step(2));
  const std::string seen = bodies_.back()["messages"].back()["content"];
  EXPECT_TRUE(seen.starts_with("Current screen of mousepad:\n")) << seen;
  EXPECT_NE(seen.find("OK"), std::string::npos) << seen;
  ASSERT_EQ(run_.elements.size(), 3u);
  EXPECT_EQ(desktop_->invoked, (std::vector<std::string>{"/ok"}));
  EXPECT_EQ(last_tool_message(), "Clicked element 1.");
  EXPECT_TRUE(run_.agent.opened_apps.contains("mousepad"));

  // A running window that will not come forward is asked again a few times before the model hears of it.
  desktop_->refuse_focus.insert(500);
  for (auto& window : desktop_->windows) window.focused = false;
  desktop_->activations.clear();
  script_ = {call("switch_app", {{"app_name", "mousepad"}})};
  ASSERT_TRUE(step(3));
  EXPECT_TRUE(last_tool_message().starts_with("Tried to switch to mousepad but couldn't open it (")) << last_tool_message();
  EXPECT_EQ(desktop_->activations, (std::vector<std::uint32_t>{500, 500, 500, 500})) << "the launch's try, then three";
  EXPECT_EQ(run_.agent.current_app, "mousepad");
  desktop_->refuse_focus.clear();

  // Gone after it was read: no relaunch, the run halts.
  desktop_->windows.clear();
  EXPECT_EQ(step(4)->text, "halting: the \"mousepad\" window was open earlier in this run and has now disappeared — the "
                           "workflow likely closed or crashed it. Not relaunching (that would loop).");
}

TEST_F(AgentRig, ToolsReportToTheModelAndFailOnlyOnBadCalls) {
  open_mousepad();
  auto screen = read_app_screen(context_, "mousepad");
  ASSERT_TRUE(screen);
  run_.elements = screen->elements;
  run_.agent.current_app = "mousepad";
  struct Case {
    std::string tool;
    json arguments;
    std::string reported;  // the tool message, or the step's error
    bool fails = false;
  };
  const Case cases[] = {
      {"click", {{"index", 3}}, "No element at index 3. Pick a valid index from the current screen."},
      {"click", {{"index", -1}}, "agent error: click missing index", true},
      {"right_click", {{"index", "1"}}, "agent error: right_click missing index", true},
      {"type", json::object(), "agent error: type missing index", true},
      {"type", {{"index", 2}, {"text", "42"}}, "Typed into element 2."},
      {"wait", {{"seconds", 30}}, "Waited 10s."},
      {"wait", {{"seconds", -5}}, "Waited 0s."},
      {"wait", {{"seconds", 2.5}}, "Waited 2.5s."},
      {"wait", {{"seconds", 0.00001}}, "Waited 0.00001s."},
      {"wait", {{"seconds", "3"}}, "Waited 1s."},
      {"note", {{"text", "total 42"}, {"name", "t"}}, "Noted: total 42"},
      {"switch_app", json::object(), "agent error: switch_app missing app_name", true},
      {"frobnicate", json::object(), "agent error: unknown tool: frobnicate", true},
  };
  for (const Case& c : cases) {
    const std::size_t before = run_.agent.transcript.messages.size();
    auto done = tool(c.tool, c.arguments);
    if (c.fails) {
      ASSERT_FALSE(done) << c.tool;
      EXPECT_EQ(done.error(), c.reported);
      EXPECT_EQ(run_.agent.transcript.messages.size(), before) << "no tool message for a bad call";
      continue;
    }
    ASSERT_TRUE(done) << c.tool << ": " << done.error();
    EXPECT_EQ(done->kind, Kind::next);
    EXPECT_EQ(last_tool_message(), c.reported) << c.tool << " " << c.arguments.dump();
    EXPECT_EQ(lines_.back(), "Step 1: " + c.reported);
  }
  EXPECT_EQ(desktop_->texts_set.back().second, "42");
  ASSERT_TRUE(tool("read_text", {{"file_path", "/etc/hostname"}}));
  EXPECT_TRUE(last_tool_message().starts_with("Could not read /etc/hostname: ")) << "only the user's folders";
}

TEST_F(AgentRig, TheEvaluatorAcceptsRejectsOrCallsTheTaskImpossible) {
  struct Case {
    std::string content;
    Kind kind;
    std::string text;
  };
  const Case verdicts[] = {
      {R"({"pass": true, "reason": "shown"})", Kind::finished, "42"},
      {R"({"pass": true, "impossible_task": true})", Kind::finished, "42"},
      {R"({"pass": false, "impossible_task": true, "reason": "no such menu"})", Kind::finished,
       "42\n\n(Task could not be completed: no such menu)"},
  };
  for (const Case& c : verdicts) {
    script_ = {verdict(c.content)};
    auto done = tool("done", {{"answer", "42"}, {"summary", "ignored"}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->kind, c.kind) << c.content;
    EXPECT_EQ(done->text, c.text) << c.content;
  }
  EXPECT_EQ(lines_.back(), "Step 1: judge — task impossible: no such menu");
  EXPECT_EQ(labels_.back(), "judge_verdict");
  const json& judged = bodies_.back();
  EXPECT_EQ(judged["response_format"], (json{{"type", "json_object"}}));
  EXPECT_FALSE(judged.contains("tools"));
  EXPECT_TRUE(judged["messages"][0]["content"].get<std::string>().ends_with("Return JSON only.\n"));
  const std::string prompt = judged["messages"][1]["content"];
  EXPECT_TRUE(prompt.starts_with("You are evaluating whether a Linux automation agent successfully completed a task.\n"));
  EXPECT_NE(prompt.find("\n\nTask: Type 42\n\nFull agent history:\nsystem: You are a Linux automation agent."),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("\nuser: Goal: Type 42\nCurrent app: \n\nCurrent screen (AX tree):\n\n\nFinal answer:\n42\n\n"),
            std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.ends_with(R"(Respond with JSON only: {"pass": true/false, "reason": "brief explanation", "impossible_task": true/false})"));

  // Two rejections send the agent back; the third halts. A fenced verdict does not parse.
  script_ = {verdict(R"({"pass": false, "reason": "not saved"})"), verdict("```json\n{\"pass\": true}\n```"),
             verdict(R"({"pass": false, "reason": "still not saved"})")};
  ASSERT_EQ(tool("done", json::object())->kind, Kind::next);
  EXPECT_EQ(last_tool_message(), "Your answer was judged incorrect: not saved. Try a different approach to find the correct answer.");
  EXPECT_NE(bodies_.back()["messages"][1]["content"].get<std::string>().find("Final answer:\n(no answer)\n"), std::string::npos);
  ASSERT_EQ(tool("done", {{"answer", "42"}})->kind, Kind::next);
  EXPECT_TRUE(last_tool_message().starts_with("Your answer was judged incorrect: the evaluation verdict was unreadable — "));
  auto third = tool("done", {{"answer", "42"}});
  EXPECT_EQ(third->kind, Kind::halted);
  EXPECT_EQ(third->text, "judge rejected 3 times (last: still not saved)");

  script_ = {std::unexpected(HarnessCompletionError{"boom", true})};
  EXPECT_EQ(tool("done", {{"answer", "42"}})->text, "judge error: http error: boom") << "no retry for the evaluator";
}

TEST_F(AgentRig, AWorkflowWithoutWorkflowJsonIsCarriedOutByTheAgentAndItsJudgedAnswer) {
  const std::filesystem::path marks = profile_.profile() / "skills" / "answer" / ".tavrin";
  std::filesystem::create_directories(marks);
  std::ofstream(marks / "steps.txt") << "Workflow: answer\nRecorded at 2026-01-01 00:00:00\n\n1. Read the answer";
  CuaServices services;
  services.input_desktop = testing::usable_input_desktop;
  services.automation_agent = make_automation_agent(services_);
  script_ = {call("done", {{"answer", "42"}, {"summary", "Read it."}}), verdict(R"({"pass": true})")};
  auto replayed = run_current_thread(run_saved_workflow_replay(services, "answer", "", false, nullptr));
  ASSERT_TRUE(replayed) << computer_use_error_text(replayed.error());
  EXPECT_EQ(write_outcome_json(*replayed), R"({"summary":"42","status":"unknown","runMode":"exact"})");
  EXPECT_EQ(labels_, (std::vector<std::string>{"agent_step", "judge_verdict"}));
  EXPECT_FALSE(services.replay_flags->running.load()) << "the desktop is given back";
}

TEST(AgentHistory, LinesForTheEvaluatorAndTurnDumpsReplacedByNumber) {
  const std::vector<json> messages{{{"role", "system"}, {"content", "S"}},
                                   {{"role", "user"}, {"content", "U"}},
                                   {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array()}},
                                   {{"role", "tool"}, {"content", "R"}},
                                   {{"role", "tool"}},
                                   {{"role", 3}, {"content", "x"}}};
  EXPECT_EQ(transcript_lines(messages), (std::vector<std::string>{"system: S", "user: U", "assistant: ", "tool: R"}));

  ::tavrin::test::TempDir temp("tavrin-turn-dump");
  const std::filesystem::path folder = temp.path() / "conversation";
  ASSERT_TRUE(write_turn_log(folder, 7, "first"));
  ASSERT_TRUE(write_turn_log(folder, 7, "second"));
  ASSERT_TRUE(write_turn_log(folder, 123, "x"));
  EXPECT_EQ(read_file(folder / "turn_07.txt").value_or(""), "second");
  EXPECT_EQ(read_file(folder / "turn_123.txt").value_or(""), "x");
}

}  // namespace
}  // namespace tavrin::cua::automation_agent
