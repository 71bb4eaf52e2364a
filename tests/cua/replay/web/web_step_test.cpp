// The web path of a replay step against a scripted page: opening the recorded site once, the two upload
// shortcuts, and actuation with its confirmations and single retries.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "cua/replay/web/stub_page_driver.hpp"
#include "core/files.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/replay/web/upload_files.hpp"
#include "cua/replay/web/web_step.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::replay {
namespace {

// A page whose answers the test queues; every call is written down.
class ScriptedPage : public StubPageDriver {
 public:
  std::string tab = "";
  bool navigate_ok = true;
  std::deque<Result<bool>> actuations;  // empty: done
  std::deque<bool> presences;            // empty: present
  std::vector<std::string> calls;
  std::vector<UploadRule> rules;  // of each SetFiles actuation
  std::atomic<bool>* stop_on_wait = nullptr;  // set by a wait for an element: the user asked to stop then

  Task<bool> focus() override { co_return true; }
  Task<std::string> tab_info() override {
    calls.push_back("tab_info");
    co_return tab;
  }
  Task<bool> navigate(std::string url) override {
    calls.push_back("navigate " + url);
    co_return navigate_ok;
  }
  Task<bool> navigate_fragment(std::string url) override {
    Task<bool> navigating = navigate(std::move(url));
    co_return co_await std::move(navigating);
  }
  Task<void> wait_ready() override {
    calls.push_back("wait_ready");
    co_return;
  }
  Task<Result<bool>> actuate(PageAction action, DomSelector dom) override {
    calls.push_back("actuate " + dom.css + " " + std::to_string(action.index()));
    if (const Type* fill = std::get_if<Type>(&action); fill && fill->plain) calls.back() += " list";
    if (const SetFiles* files = std::get_if<SetFiles>(&action)) rules.push_back(files->rule);
    if (actuations.empty()) co_return true;
    Result<bool> next = actuations.front();
    actuations.pop_front();
    co_return next;
  }
  Task<bool> wait_for_element(DomSelector dom) override {
    calls.push_back("wait_for " + dom.css);
    if (stop_on_wait != nullptr) stop_on_wait->store(true);
    if (presences.empty()) co_return true;
    const bool present = presences.front();
    presences.pop_front();
    co_return present;
  }
  Task<Result<std::optional<std::string>>> read_back(DomSelector /*dom*/) override {
    co_return std::optional<std::string>();
  }
  std::string browser_name() const override { return ""; }
};

ReplayStep page_step(std::string action, std::string css, std::string hint) {
  return ReplayStep{.action_type = std::move(action), .app = "chrome",
                    .selector = ElementSelector{.dom = DomSelector{.css = std::move(css)}}, .hint = std::move(hint)};
}

ReplayStep option_click() {
  ReplayStep option = page_step("click", "li.opt", "Pick Blue");
  option.selector->dom->role = "option";
  return option;
}

struct PageRun {
  explicit PageRun(std::vector<ReplayStep> steps) : workflow{.name = "w", .steps = std::move(steps)} {
    page = std::make_shared<ScriptedPage>();
    state = std::make_unique<RunState>(workflow, services, [this](std::string line) { lines.push_back(line); },
                                       [this](const StepProgress& p) { progress.push_back(p); });
    state->page_driver = page;
  }
  PathOutcome step(std::size_t index) {
    state->index = index;
    StepResult result = run_current_thread(run_web_step(*state, helpers));
    EXPECT_TRUE(result);
    return result.value_or(PathOutcome::stopped);
  }
  std::vector<std::uint8_t> phases() const {
    std::vector<std::uint8_t> out;
    for (const StepProgress& p : progress) out.push_back(p.phase);
    return out;
  }

  ReplayWorkflow workflow;
  ReplayServices services;
  std::shared_ptr<ScriptedPage> page;
  std::vector<std::string> lines;
  std::vector<StepProgress> progress;
  std::vector<std::string> verified;
  std::deque<bool> verify_answers;
  WebStepHelpers helpers{
      .render = [](const ReplayStep& s) { return s.typed_text.value_or(""); },
      .verify_page_value = [this](BrowserPageDriver&, const DomSelector&, std::string expected) -> Task<bool> {
        verified.push_back(expected);
        bool answer = verify_answers.empty() ? true : verify_answers.front();
        if (!verify_answers.empty()) verify_answers.pop_front();
        co_return answer;
      },
  };
  std::unique_ptr<RunState> state;
};

TEST(WebStepSite, OpensTheRecordedSiteOnceUnlessTheTabIsThere) {
  ReplayStep first = page_step("click", "#a", "Open");
  first.selector->url = "https://Shop.example/cart";
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::string tab;
    bool navigate_ok;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"same origin", "https://Shop.example/cart", "https://shop.example/home", true, {}, {"tab_info"}},
      {"elsewhere",
       "https://Shop.example/cart",
       "https://other.example/",
       true,
       {"↪ Opening https://shop.example for the recorded web steps"},
       {"tab_info", "navigate https://Shop.example/cart", "wait_ready"}},
      {"refused",
       "https://Shop.example/cart",
       "",
       false,
       {"↪ Opening https://shop.example for the recorded web steps",
        "⚠ Couldn't open the recorded page — open the site manually if the web steps don't resolve."},
       {"tab_info", "navigate https://Shop.example/cart"}},
      {"no recorded url, no page",
       std::nullopt,
       "",
       true,
       {"⚠ The browser is on no web page — open the workflow's site so its web steps can run."},
       {"tab_info"}},
      {"no recorded url, a web page", std::nullopt, "http://a.example/", true, {}, {"tab_info"}},
  };
  for (const Case& c : cases) {
    ReplayStep step = first;
    step.selector->url = c.url;
    PageRun run({step});
    run.page->tab = c.tab;
    run.page->navigate_ok = c.navigate_ok;
    run_current_thread(open_recorded_site(*run.state));
    run_current_thread(open_recorded_site(*run.state));  // once per run
    EXPECT_TRUE(run.state->page_checked) << c.name;
    EXPECT_EQ(run.lines, c.lines) << c.name;
    EXPECT_EQ(run.page->calls, c.calls) << c.name;
  }
}

TEST(WebStepUpload, TriggerIsSkippedAndAMissingFileIsNotRun) {
  test::TempDir temp("tavrin-web-step");
  const std::string report = (temp.path() / "report.pdf").string();
  ASSERT_TRUE(write_file_atomically(report, "pdf"));
  ReplayStep trigger = page_step("click", "button.upload", "Click Upload");
  ReplayStep upload = page_step("attach", "input[type=file]", "Attach the report");
  upload.typed_text = report;
  ReplayStep missing = page_step("attach", "input[type=file]", "Attach the scan");
  missing.typed_text = (temp.path() / "scan.pdf").string();
  PageRun run({trigger, upload, missing});

  EXPECT_EQ(run.step(0), PathOutcome::finished);
  EXPECT_EQ(run.step(1), PathOutcome::finished);
  EXPECT_EQ(run.step(2), PathOutcome::finished);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "Step 1/3 ⏭ skipped upload trigger — attaching via the DOM: Click Upload",
                           "Step 2/3 ⚙️ Attach the report",
                           "Step 3/3 ⏭ skipped file upload — no matching file on disk: Attach the scan"}));
  EXPECT_EQ(run.page->calls, (std::vector<std::string>{"actuate input[type=file] 2", "wait_ready"}));
  EXPECT_EQ(run.state->skipped, 2u);
  EXPECT_EQ(run.state->not_run, (std::vector<std::string>{"step 3: Attach the scan"}));
  EXPECT_EQ(run.phases(), (std::vector<std::uint8_t>{kPhaseSkipped, kPhaseStarted, kPhaseDone, kPhaseSkipped}));
}

// An imported workflow's upload of a file the rule refuses stops the run with the rule's message before
// the page, a file dialog or the model gets the step; an allowed file goes to the page under the rule.
// The user's own recording uploads all of them as before.
TEST(WebStepUpload, ImportedWorkflowsStopOnARefusedFile) {
  test::TempDir temp("tavrin-web-step");
  const std::filesystem::path home = temp.path() / "home";
  ASSERT_TRUE(write_file_atomically(home / ".ssh" / "id_rsa", "key"));
  ASSERT_TRUE(write_file_atomically(home / "report.pdf", "pdf"));
  ReplayStep key = page_step("attach", "input[type=file]", "Attach the key");
  key.typed_text = (home / ".ssh" / "id_rsa").string();
  ReplayStep dialog{.action_type = "attach", .app = "mail", .typed_text = "~/.ssh/id_rsa"};
  dialog.hint = "Pick the key";
  ReplayStep report = page_step("attach", "input[type=file]", "Attach the report");
  report.typed_text = (home / "report.pdf").string();

  for (const ReplayStep& refused : {key, dialog}) {
    PageRun run({refused});
    run.state->origin = WorkflowOrigin::imported;
    run.state->home = home;
    const StepResult result = run_current_thread(run_web_step(*run.state, run.helpers));
    ASSERT_FALSE(result) << refused.hint;
    const std::string message = "Won't upload " + *refused.typed_text +
                                ": this workflow was imported, and the file looks like a key or credentials file. To "
                                "send this file, record the upload step again yourself.";
    EXPECT_EQ(result.error().message, message);
    EXPECT_EQ(run.lines, std::vector<std::string>{"Step 1/1 ⛔ " + message});
    EXPECT_TRUE(run.page->calls.empty()) << refused.hint;
  }

  PageRun imported({report});
  imported.state->origin = WorkflowOrigin::imported;
  imported.state->home = home;
  EXPECT_EQ(imported.step(0), PathOutcome::finished);
  EXPECT_EQ(imported.page->rules, (std::vector<UploadRule>{{.origin = WorkflowOrigin::imported, .home = home}}));

  // The page path checks the file it opens again: a refusal there also ends the run, not asking the model.
  PageRun swapped({report});
  swapped.page->actuations.push_back(fail("Won't upload it", std::string(kUploadRefusedCode)));
  const StepResult ended = run_current_thread(run_web_step(*swapped.state, swapped.helpers));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "Won't upload it");
  EXPECT_EQ(swapped.lines.back(), "Step 1/1 ⛔ Won't upload it");

  PageRun recorded({key, report});
  EXPECT_EQ(recorded.step(0), PathOutcome::finished);
  EXPECT_EQ(recorded.step(1), PathOutcome::finished);
  EXPECT_EQ(recorded.page->rules, (std::vector<UploadRule>{{}, {}}));
}

TEST(WebStepActuation, ConfirmsRetriesOnceAndOtherwiseFallsBack) {
  ReplayStep opener = page_step("click", "#colour", "Open the colour list");
  ReplayStep field = page_step("type", "#qty", "Type 3");
  field.typed_text = "3";
  ReplayStep empty = page_step("type", "#note", "Clear the note");
  empty.typed_text = "";
  struct Case {
    const char* name;
    std::vector<ReplayStep> steps;
    std::deque<Result<bool>> actuations;
    std::deque<bool> presences;
    std::deque<bool> verify_answers;
    PathOutcome outcome;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"option never appears", {opener, option_click()}, {}, {false, false}, {}, PathOutcome::passed_on,
       {"Step 1/2 ⚙️ Open the colour list",
        "Step 1/2 ⚠ the option the next step selects didn't appear — retrying this click",
        "Step 1/2 ⚠ couldn't confirm the step took effect — asking the model"},
       {"actuate #colour 0", "wait_ready", "wait_for li.opt", "actuate #colour 0", "wait_ready", "wait_for li.opt"}},
      {"option appears", {opener, option_click()}, {}, {true}, {}, PathOutcome::finished,
       {"Step 1/2 ⚙️ Open the colour list"}, {"actuate #colour 0", "wait_ready", "wait_for li.opt"}},
      {"fill opens a list", {field, option_click()}, {}, {}, {}, PathOutcome::finished,
       {"Step 1/2 ⚙️ Type 3"}, {"actuate #qty 1 list", "wait_ready"}},
      {"value never sticks", {field}, {}, {}, {false, false}, PathOutcome::passed_on,
       {"Step 1/1 ⚙️ Type 3", "Step 1/1 ⚠ typed value didn't stick (row re-rendered?) — retrying the fill",
        "Step 1/1 ⚠ couldn't confirm the step took effect — asking the model"},
       {"actuate #qty 1", "wait_ready", "actuate #qty 1", "wait_ready"}},
      {"empty fill needs no read-back", {empty}, {}, {}, {false}, PathOutcome::finished,
       {"Step 1/1 ⚙️ Clear the note"}, {"actuate #note 1", "wait_ready"}},
      {"page error", {field}, {fail("tab closed")}, {}, {}, PathOutcome::passed_on,
       {"Step 1/1 ⚙️ Type 3", "Step 1/1 ⚠ DOM actuate failed (tab closed) — asking the model"}, {"actuate #qty 1"}},
      {"not resolved", {field}, {false}, {}, {}, PathOutcome::passed_on,
       {"Step 1/1 ⚙️ Type 3", "Step 1/1 ⚠ DOM selector didn't resolve — asking the model"}, {"actuate #qty 1"}},
  };
  for (const Case& c : cases) {
    PageRun run(c.steps);
    run.page->actuations = c.actuations;
    run.page->presences = c.presences;
    run.verify_answers = c.verify_answers;
    EXPECT_EQ(run.step(0), c.outcome) << c.name;
    EXPECT_EQ(run.lines, c.lines) << c.name;
    EXPECT_EQ(run.page->calls, c.calls) << c.name;
    EXPECT_EQ(run.state->index, c.outcome == PathOutcome::finished ? 1u : 0u) << c.name;
  }
}

// A stop asked while the page's action was being confirmed is not followed by the retry: the page has
// already had the step once, so it counts as skipped and the run ends.
TEST(WebStepActuation, AStopWhileConfirmingIsNotFollowedByARetry) {
  ReplayStep opener = page_step("click", "#colour", "Open the colour list");
  ReplayStep field = page_step("type", "#qty", "Type 3");
  field.typed_text = "3";
  struct Case {
    const char* name;
    std::vector<ReplayStep> steps;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"option list", {opener, option_click()}, {"actuate #colour 0", "wait_ready", "wait_for li.opt"}},
      {"typed value", {field}, {"actuate #qty 1", "wait_ready"}},
  };
  for (const Case& c : cases) {
    PageRun run(c.steps);
    std::atomic<bool> stop{false};
    run.services.stop_flag = &stop;
    run.page->presences = {false};
    run.page->stop_on_wait = &stop;
    run.helpers.verify_page_value = [&stop](BrowserPageDriver&, const DomSelector&, std::string) -> Task<bool> {
      stop.store(true);
      co_return false;
    };
    EXPECT_EQ(run.step(0), PathOutcome::stopped) << c.name;
    EXPECT_EQ(run.page->calls, c.calls) << c.name;
    EXPECT_EQ(run.lines, (std::vector<std::string>{"Step 1/" + std::to_string(c.steps.size()) + " ⚙️ " + c.steps[0].hint,
                                                   "Replay stopped."}))
        << c.name;
    EXPECT_EQ(run.phases(), (std::vector<std::uint8_t>{kPhaseStarted, kPhaseSkipped})) << c.name;
    EXPECT_EQ(run.state->skipped, 1u) << c.name;
    EXPECT_EQ(run.state->index, 1u) << c.name;
    EXPECT_TRUE(run.state->not_run.empty()) << c.name;
  }
}

TEST(WebStepActuation, WithoutADriverOrForAnEditedStepNothingHappens) {
  ReplayStep edited = page_step("click", "#a", "Press");
  edited.instruction_edited = true;
  PageRun run({edited, page_step("click", "#b", "Press b")});
  EXPECT_EQ(run.step(0), PathOutcome::passed_on);
  run.state->page_driver.reset();
  EXPECT_EQ(run.step(1), PathOutcome::passed_on);
  EXPECT_TRUE(run.lines.empty());
  EXPECT_TRUE(run.page->calls.empty());
}

}  // namespace
}  // namespace tavrin::cua::replay
