// The stand-in cloud program as a person runs it: build/bin/fake_maker_cloud started on its own, the
// desktop program started with the environment it printed, the personal sign-in from `start_oauth`
// through the stand-in's page (fetched as curl would) and the link handed over by a second launch, then
// completions on the built-in provider's default route through the gateway, answered by the stand-in
// itself or relayed to a local model server (the llama-server stand-in). On a live desktop of the test's
// own (Xvfb, the session and accessibility buses, openbox, mousepad, gnome-calculator), the recorded
// demonstration replayed with a change request, the step agent's calls answered by the stand-in too.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/codex_test_support.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "cua/adaptation/adapted_replay.hpp"
#include "cua/agent/pipeline.hpp"
#include "cua/computer/live_desktop.hpp"
#include "cua/workflow_model.hpp"
#include "e2e/chat_harness.hpp"
#include "e2e/desktop_program.hpp"
#include "e2e/feedback_report.hpp"
#include "fakes/fake_cloud_account.hpp"
#include "fakes/fake_sign_in_cloud.hpp"
#include "fakes/scripted_responses.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using cua::computer::testing::LiveDesktop;
using nlohmann::json;
using test::eventually;

constexpr std::chrono::seconds kStandInExitLimit{60};

// What the stand-in answers a chat completion that forces (or, under "required", offers) these tools.
const json kToolAnswers = {
    {"propose_workflow",
     json::array({json{{"name", "note-greeting"},
                       {"steps", json::array({json{{"instruction", "Type the greeting"}, {"actions", json::array({1})},
                                                   {"kind", "parametric"}, {"text", "héllo wörld"}}})}},
                  json{{"name", "sum"}, {"steps", json::array({json{{"instruction", "x"}, {"actions", json::array({5})}}})}}})},
    {"workflow_output",
     json::array({json{{"name", "sum"}, {"steps", json::array({json{{"instruction", "x"}, {"actions", json::array({5})}}})}},
                  json{{"name", "sum"},
                       {"steps", json::array({json{{"instruction", "Press 7"}, {"actions", json::array({1})},
                                                   {"kind", "deterministic"}}})}}})},
    {"workflow_intent", json::array({json{{"goal", "Notes a greeting and a sum."}, {"unresolved", json::array()}}})},
    {"reclassify_steps",
     json::array({json{{"adjustments", json::array({json{{"index", 2}, {"kind", "parametric"}, {"value", "42"}, {"hint", "Type 42"}},
                                                    json{{"index", 6}, {"kind", "agent"}, {"hint", "Press the 5 button"}}})}}})},
    // The automation agent's final answer and the task evaluator's verdict on it.
    {"done", json::array({json{{"answer", "42"}, {"summary", "Read the answer."}}})},
    {"json_object", json::array({json{{"pass", true}, {"reason", "the answer was read from the screen"}}})}};

// The stand-in started as a program: its printed environment, its log in `err`.
struct StandIn {
  platform::ChildProcess process;
  std::map<std::string, std::string> exports;
  std::string ready_line;
};

Result<StandIn> start_stand_in(const std::vector<std::string>& args, const fs::path& err) {
  platform::ProcessOptions options{.program = test::built_program("fake_maker_cloud"), .args = args};
  options.stdout_mode = platform::Stdio::pipe;
  const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  options.stderr_mode = platform::Stdio::fd;
  options.stdio_fds[2] = fd;
  auto child = platform::spawn_process(options);
  ::close(fd);
  if (!child) return std::unexpected(std::move(child).error());
  StandIn stand_in{std::move(*child), {}, {}};
  std::string pending;
  for (;;) {
    auto line = test::read_line(stand_in.process.stdout_pipe().get(), pending);
    if (!line) {
      (void)stand_in.process.kill(SIGKILL);
      return fail("the stand-in printed no ready line: " + line.error().what() + "\n" + read_file(err).value_or(""));
    }
    if (line->starts_with("export ")) {
      const std::size_t eq = line->find('=');
      std::string value = line->substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
      stand_in.exports[line->substr(7, eq - 7)] = value;
    } else if (line->find("ready") != std::string::npos) {
      stand_in.ready_line = *line;
      return stand_in;
    }
  }
}

// One HTTPS exchange with a client that trusts `ca_pem` and follows no redirect.
Result<HttpClientResponse> fetch(HttpClientRequest request, const std::string& ca_pem) {
  TAVRIN_ASSIGN_OR_RETURN(HttpClient client, HttpClient::create({.total_timeout = std::chrono::seconds(60),
                                                                 .https_only = true,
                                                                 .follow_redirects = false,
                                                                 .proxy = ProxyMode::none,
                                                                 .extra_ca_pem = ca_pem}));
  return run_current_thread(client.send(std::move(request)));
}

std::string first_line_starting(const std::string& text, std::string_view prefix) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return line;
  }
  return "";
}

// The text of a streamed Responses answer: its output_text deltas in order.
std::string streamed_text(const std::string& events) {
  std::string text;
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: ")) continue;
    const json event = json::parse(line.substr(6), nullptr, false);
    if (event.is_object() && event.value("type", "") == "response.output_text.delta") text += event.value("delta", "");
  }
  return text;
}

struct CloudCase {
  const char* name;
  bool relay;           // relayed to the llama-server stand-in, else the stand-in's own answer
  std::string answer;   // the text the default route answers
};

class MakerCloudProgram : public ::testing::TestWithParam<CloudCase> {
 protected:
  void SetUp() override {
    if (on_live_desktop_) {
      // Its display and buses are set in this process's environment, which the program's is made from.
      if (auto why = LiveDesktop::missing()) TAVRIN_PEER_MISSING(*why);
      live_.emplace();
      ASSERT_TRUE(live_->ready()) << live_->failure();
    }
    auto root = make_private_root("maker-cloud-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    std::vector<std::string> args = {"--state-dir", (root_ / "cloud").string()};
    if (GetParam().relay) {
      const std::string port = std::to_string(test::free_loopback_port());
      auto model = test::spawn_logging_to({.program = test::built_program("fake_llama_server"),
                                           .args = {"--host", "127.0.0.1", "--port", port}},
                                          root_ / "llama.err");
      ASSERT_TRUE(model) << model.error().what();
      model_server_.emplace(std::move(*model));
      args.insert(args.end(), {"--relay", "http://127.0.0.1:" + port + "/v1"});
    }
    if (!GetParam().relay) {
      std::ofstream(root_ / "tool-answers.json") << (answers_for_ ? answers_for_(root_) : kToolAnswers).dump();
      args.insert(args.end(), {"--tool-answers", (root_ / "tool-answers.json").string()});
    }
    auto stand_in = start_stand_in(args, root_ / "cloud.err");
    ASSERT_TRUE(stand_in) << stand_in.error().what();
    stand_in_.emplace(std::move(*stand_in));
    auto ca = read_file(stand_in_->exports["TAVRIN_EXTRA_CA_FILE"]);
    ASSERT_TRUE(ca) << ca.error().what();
    ca_pem_ = *ca;

    std::ofstream(root_ / "opener.sh") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root_ / "opened.txt").string()
                                       << "'\n";
    fs::permissions(root_ / "opener.sh", fs::perms::owner_all);
    env_ = desktop_environment(root_, std::nullopt);
    env_.erase("TAVRIN_API_BASE_URL");
    env_.erase("TAVRIN_EXTRA_CA_FILE");
    for (const auto& [name, value] : stand_in_->exports) env_[name] = value;
    env_["TAVRIN_OPENER"] = (root_ / "opener.sh").string();
    env_["TAVRIN_TEST_HOOKS_FILE"] = (root_ / "hooks.json").string();
    for (const auto& [name, value] : extra_env_) env_[name] = value;
    if (live_) {
      env_["DISPLAY"] = live_->display();
      env_["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (on_screen_) {
      if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
      screen_.emplace();
      env_["DISPLAY"] = screen_->display();
      // Documents, a folder a workflow may read, is found when the program starts.
      fs::create_directories(root_ / "home" / "Documents");
    }
    auto desktop = start_desktop_program(root_, env_, root_ / "desktop.err");
    ASSERT_TRUE(desktop) << desktop.error().what();
    desktop_.emplace(std::move(*desktop));
  }

  void TearDown() override {
    quit_desktop_program(root_, desktop_, kStandInExitLimit);
    events_.reset();
    screen_.reset();
    live_.reset();
    for (auto* child : {stand_in_ ? &stand_in_->process : nullptr, model_server_ ? &*model_server_ : nullptr}) {
      if (child == nullptr) continue;
      (void)child->kill(SIGTERM);
      if (!child->wait_for(kStandInExitLimit)) (void)child->kill(SIGKILL);
    }
    if (HasFailure()) {
      for (const char* log : {"desktop.err", "cloud.err", "llama.err"}) {
        std::cerr << log << ":\n" << read_file(root_ / log).value_or("") << "\n";
      }
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  json bridge(const std::vector<std::string>& args) { return bridge_answer(root_, args); }
  json result(const std::vector<std::string>& args) {
    json answer = bridge(args);
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer.value("result", json());
  }
  std::string last_opened() const {
    std::ifstream in(root_ / "opened.txt");
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    return last;
  }

  // POST `path` on the gateway with the program's caller key.
  Result<HttpClientResponse> gateway(const std::string& path, const json& body) {
    TAVRIN_ASSIGN_OR_RETURN(std::string text, read_file(root_ / "hooks.json"));
    const json hooks = json::parse(text);
    HttpClientRequest request("POST", "https://127.0.0.1:" + env_["TAVRIN_ROUTING_PORT"] + path);
    request.set_header("Authorization", "Bearer " + hooks["router_key"].get<std::string>(), HeaderValue::sensitive);
    request.set_header("Content-Type", "application/json");
    request.body = body.dump();
    return fetch(std::move(request), hooks["router_ca_pem"].get<std::string>());
  }

  // The personal sign-in through the stand-in's page and a second launch, the program restarted into the
  // account; answers the link it handed over (empty on a failure, which the test has recorded).
  std::string sign_in() {
    const std::string base = stand_in_->exports["TAVRIN_API_BASE_URL"];
    // The browser is asked to open the stand-in's page; fetched as curl would, it answers the link.
    state_ = result({"start_oauth", R"({"provider":"google"})"}).get<std::string>();
    if (!eventually([&] { return !last_opened().empty(); })) return fail_with("the browser was never asked to open a page");
    const std::string page = last_opened();
    EXPECT_TRUE(page.starts_with(base + "/auth/v2/google/desktop?")) << page;
    auto answered = fetch(HttpClientRequest("GET", page), ca_pem_);
    if (!answered) return fail_with(answered.error().what());
    EXPECT_EQ(answered->status, 302);
    const std::string link = std::string(answered->headers.get("Location").value_or(""));
    EXPECT_TRUE(link.starts_with("ai.tavrin://oauth/callback?")) << link;
    EXPECT_EQ(first_line_starting(answered->body, "ai.tavrin://"), link) << answered->body;

    // The link is handed to the running program by a second launch, as the desktop's handler does.
    platform::ProcessOptions second{.program = test::built_program("Tavrin"), .args = {link}, .env = env_};
    second.stdout_mode = second.stderr_mode = platform::Stdio::null;
    auto launched = platform::spawn_process(second);
    if (!launched) return fail_with(launched.error().what());
    EXPECT_EQ(launched->wait_for(kStandInExitLimit), std::optional<std::uint32_t>(0u));
    EXPECT_TRUE(eventually([&] { return bridge({"has_oauth_callback"}).value("result", false); }));
    EXPECT_EQ(result({"take_oauth_callback"}), json({{"kind", "code"}, {"provider", "google"}, {"state", state_}}));

    // The completion restarts the program into the account, whose gateway writes its keys afresh.
    fs::remove(root_ / "hooks.json");
    const json session = complete_sign_in_into_session(root_, *desktop_, state_);
    if (!session.is_object()) return fail_with("no session came");
    EXPECT_EQ(session["user"]["id"], test::kSignInUserId);
    EXPECT_EQ(session["user"]["email"], test::kSignInEmail);
    return link;
  }
  std::string fail_with(const std::string& why) {
    ADD_FAILURE() << why;
    return {};
  }

  // The same, awaited on the caller's runtime.
  Task<Result<HttpClientResponse>> gateway_async(std::string path, json body) {
    auto text = read_file(root_ / "hooks.json");
    if (!text) co_return std::unexpected(std::move(text).error());
    const json hooks = json::parse(*text);
    HttpClientRequest request("POST", "https://127.0.0.1:" + env_["TAVRIN_ROUTING_PORT"] + path);
    request.set_header("Authorization", "Bearer " + hooks["router_key"].get<std::string>(), HeaderValue::sensitive);
    request.set_header("Content-Type", "application/json");
    request.body = body.dump();
    auto client = HttpClient::create({.total_timeout = std::chrono::seconds(60),
                                      .https_only = true,
                                      .follow_redirects = false,
                                      .proxy = ProxyMode::none,
                                      .extra_ca_pem = hooks["router_ca_pem"].get<std::string>()});
    if (!client) co_return std::unexpected(std::move(client).error());
    auto sending = client->send(std::move(request));
    co_return co_await std::move(sending);
  }

  // How many chat completions the stand-in answered.
  std::size_t completions_answered() const {
    std::istringstream lines(read_file(root_ / "cloud.err").value_or(""));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find("POST /v1/openrouter/chat/completions -> 200") != std::string::npos;
    return count;
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
  std::string ca_pem_;
  std::string state_;
  std::optional<platform::ChildProcess> model_server_;
  std::optional<StandIn> stand_in_;
  std::optional<platform::ChildProcess> desktop_;
  // Set by a fixture's constructor: the stand-in's tool answers for the test's root, and a screen of the
  // program's own.
  std::function<json(const fs::path& root)> answers_for_;
  bool on_screen_ = false;
  std::map<std::string, std::string> extra_env_;  // over the program's environment
  std::optional<test::Xvfb> screen_;
  bool on_live_desktop_ = false;
  std::optional<LiveDesktop> live_;
  std::optional<platform::ChildProcess> events_;
};

TEST_P(MakerCloudProgram, APersonSignsInThroughTheStandInAndTheDefaultRouteAnswers) {
  const std::string base = stand_in_->exports["TAVRIN_API_BASE_URL"];
  ASSERT_TRUE(base.starts_with("https://127.0.0.1:")) << base;
  EXPECT_EQ(stand_in_->exports["TAVRIN_EXTRA_CA_FILE"], (root_ / "cloud" / "ca.pem").string());

  const std::string link = sign_in();
  ASSERT_FALSE(link.empty());
  const std::string state = state_;

  // The default route ("auto" on the built-in provider) through the gateway: the agent runtime's
  // streamed Responses wire and a whole chat completion.
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "hooks.json"); }));
  const json input = json::array({{{"role", "user"}, {"content", json::array({{{"type", "input_text"}, {"text", "Hi"}}})}}});
  auto streamed = gateway("/v1/responses", {{"model", "auto"}, {"stream", true}, {"input", input}});
  ASSERT_TRUE(streamed) << streamed.error().what();
  EXPECT_EQ(streamed->status, 200) << streamed->body;
  EXPECT_EQ(streamed_text(streamed->body), GetParam().answer) << streamed->body;
  EXPECT_NE(streamed->body.find("response.completed"), std::string::npos) << streamed->body;

  auto whole = gateway("/v1/chat/completions", {{"model", "auto"}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}});
  ASSERT_TRUE(whole) << whole.error().what();
  ASSERT_EQ(whole->status, 200) << whole->body;
  EXPECT_EQ(json::parse(whole->body)["choices"][0]["message"]["content"], GetParam().answer) << whole->body;

  // Each request is on one line of its log, and no code or state is there in the clear.
  const std::string log = read_file(root_ / "cloud.err").value_or("");
  for (const char* line : {"GET /auth/v2/google/desktop?dpop_jkt=[redacted]&state=[redacted]", "POST /auth/v2/google/exchange -> 200",
                           "POST /v1/openrouter/responses -> 200", "POST /v1/openrouter/chat/completions -> 200"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
  const std::string code = link.substr(link.rfind("code=") + 5);
  EXPECT_EQ(log.find(code), std::string::npos) << log;
  EXPECT_EQ(log.find(state), std::string::npos) << log;
}

// The synthesis's model calls carried through the program's gateway to the stand-in, which answers each by
// the tool it forces: the mousepad segment's proposal is accepted; the calculator's proposals cite an
// action it does not have until the agentic loop gives up, the one-shot answer is told so in the exact
// rejection text and its corrected answer is taken.
TEST_P(MakerCloudProgram, SynthesisModelCallsReachTheStandInThroughTheGateway) {
  if (GetParam().relay) GTEST_SKIP() << "the stand-in's own tool answers only";
  ASSERT_FALSE(sign_in().empty());
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "hooks.json"); }));
  std::vector<json> sent;
  cua::SynthesisServices services = cua::default_synthesis_services();
  services.complete = [&](json body, std::string) -> Task<std::expected<json, cua::HarnessCompletionError>> {
    body["model"] = "auto";
    sent.push_back(body);
    auto answer = gateway_async("/v1/chat/completions", body);
    auto reply = co_await std::move(answer);
    if (!reply) co_return std::unexpected(cua::HarnessCompletionError{reply.error().what(), false});
    if (reply->status != 200) co_return std::unexpected(cua::HarnessCompletionError{reply->body, false});
    co_return json::parse(reply->body)["choices"][0]["message"];
  };
  auto action = [](std::string app, std::string type, std::string label, std::optional<std::string> text) {
    cua::RecordedAction a;
    a.app = std::move(app);
    a.action_type = std::move(type);
    a.element_role = a.action_type == "type" ? "WebArea" : "Button";
    a.element_label = std::move(label);
    a.typed_text = std::move(text);
    return a;
  };
  const std::vector<cua::RecordedAction> actions{action("mousepad", "type", "Document", "héllo wörld"),
                                                 action("gnome-calculator", "click", "7", std::nullopt)};
  cua::WorkflowAgentState context;
  std::vector<std::string> lines;
  context.observer = [&](const std::string& line) { lines.push_back(line); };
  const cua::SynthesisOutcome made = run_current_thread(cua::synthesize_workflow(actions, "", context, services));

  EXPECT_EQ(made.name, "note-greeting");
  EXPECT_EQ(made.steps_text, "1. Switch to mousepad.\n2. Type the greeting\n3. Switch to gnome-calculator.\n4. Press 7");
  ASSERT_EQ(made.workflow.steps.size(), 4u);
  EXPECT_EQ(made.workflow.steps[1].typed_text, "héllo wörld");
  ASSERT_TRUE(made.workflow.intent);
  EXPECT_EQ(made.workflow.intent->goal, "Notes a greeting and a sum.");
  EXPECT_TRUE(context.warnings().empty());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "⚠ Agentic synthesis of gnome-calculator did not converge (agentic synthesis did not converge in 16 "
                      "turns (last rejection: a step references action 5, but the log numbers actions 1..=1)); using the "
                      "one-shot summarizer."),
            lines.end());
  // 1 + 16 agentic turns, 2 one-shot attempts, the intent, then the audit of the two steps whose selectors
  // say too little to find them again.
  ASSERT_EQ(sent.size(), 22u);
  for (std::size_t i : {20u, 21u}) EXPECT_EQ(sent[i]["tool_choice"]["function"]["name"], "verify_step") << i;
  EXPECT_EQ(sent[18]["messages"].back()["content"],
            "Your `workflow_output` arguments were rejected: a step references action 5, but the log numbers actions 1..=1. "
            "Call `workflow_output` again with corrected arguments.");
  const std::string log = read_file(root_ / "cloud.err").value_or("");
  EXPECT_NE(log.find("POST /v1/openrouter/chat/completions -> 200"), std::string::npos) << log;
}

// A replay's change request adapted through the program's gateway: the one reclassify_steps call reaches
// the stand-in, its answer changes the typed greeting to 42 and hands the calculator's "3" to the step
// agent, and the adjusted copy is what runs and what is kept for saving.
TEST_P(MakerCloudProgram, AReplaysChangeRequestIsAdaptedThroughTheGateway) {
  if (GetParam().relay) GTEST_SKIP() << "the stand-in's own tool answers only";
  ASSERT_FALSE(sign_in().empty());
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "hooks.json"); }));
  std::vector<json> sent;
  cua::AdaptationContext context;
  std::vector<std::string> lines;
  context.observer = cua::make_agent_observer([&](std::string line) { lines.push_back(std::move(line)); });
  context.road.send = [&](json body, std::string) -> Task<std::expected<json, cua::HarnessCompletionError>> {
    body["model"] = "auto";
    sent.push_back(body);
    auto answer = gateway_async("/v1/chat/completions", body);
    auto reply = co_await std::move(answer);
    if (!reply) co_return std::unexpected(cua::HarnessCompletionError{reply.error().what(), false});
    if (reply->status != 200) co_return std::unexpected(cua::HarnessCompletionError{reply->body, false});
    co_return json::parse(reply->body)["choices"][0]["message"];
  };
  context.road.wait = [](std::uint32_t) -> Task<void> { co_return; };

  cua::ReplayWorkflow workflow;
  workflow.name = "note-sum";
  auto step = [](std::string action, std::string app, std::optional<std::string> text, std::string hint) {
    cua::ReplayStep s;
    s.action_type = std::move(action);
    s.app = std::move(app);
    s.typed_text = std::move(text);
    s.hint = std::move(hint);
    return s;
  };
  workflow.steps = {step("app_switch", "mousepad", std::nullopt, "Switch to mousepad."),
                    step("type", "mousepad", "héllo wörld", "Type the greeting"),
                    step("app_switch", "gnome-calculator", std::nullopt, "Switch to gnome-calculator.")};
  for (const char* key : {"7", "+", "3", "="}) {
    workflow.steps.push_back(step("click", "gnome-calculator", std::nullopt, std::string("Press ") + key));
  }
  std::vector<cua::ReplayWorkflow> ran;
  std::vector<std::pair<std::string, cua::ReplayWorkflow>> kept;
  cua::AdaptedReplayInputs inputs{
      .context = context,
      .workflow = workflow,
      .workflow_name = "note-sum",
      .change_request = "type 42 instead and add 5, not 3",
      .runner = [&](const cua::ReplayWorkflow& w, cua::RunObserver, cua::StepProgressSink, std::string,
                    cua::WorkflowOrigin) -> Task<cua::ReplayRunResult> {
        ran.push_back(w);
        co_return cua::ReplayRunReport{.summary = "Replay complete", .not_run = {}, .step_count = 7, .completed = 7};
      },
      .publish = [&](const std::string& name, const cua::ReplayWorkflow& w) { kept.emplace_back(name, w); }};
  auto outcome = run_current_thread(cua::run_adapted_replay(std::move(inputs)));
  ASSERT_TRUE(outcome) << outcome.error().what();

  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["tool_choice"]["function"]["name"], "reclassify_steps");
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].steps[1].typed_text, "42");
  EXPECT_EQ(ran[0].steps[5].kind, cua::StepKind::agent);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].second, ran[0]);
  EXPECT_EQ(outcome->run_mode, "adjusted");
  EXPECT_EQ(outcome->status, "success");
  EXPECT_EQ(lines.back(), "Re-classified for the change: 2 adjusted, 0 removed, 0 added; the rest replay as recorded.");
  const std::string log = read_file(root_ / "cloud.err").value_or("");
  EXPECT_NE(log.find("POST /v1/openrouter/chat/completions -> 200"), std::string::npos) << log;
}

// The running program on a screen of its own, signed in through the stand-in: a replay_workflow with a
// context is adapted by one reclassify_steps call through the gateway, runs the adjusted step, and the
// adjusted copy can be saved as a workflow of its own; a source that changed since the recording refills
// its field through fill_slots.
class MakerCloudReplay : public MakerCloudProgram {
 protected:
  MakerCloudReplay() {
    on_screen_ = true;
    answers_for_ = [](const fs::path& root) {
      json answers = kToolAnswers;
      answers["reclassify_steps"] = json::array(
          {json{{"adjustments", json::array({json{{"index", 1},
                                                  {"kind", "deterministic"},
                                                  {"value", (root / "home" / "Documents" / "r2.txt").string()},
                                                  {"hint", "Read the second receipt"}}})}}});
      answers["fill_slots"] = json::array({json{{"fills", json::array({json{{"index", 1}, {"value", "30.00"}}})}}});
      return answers;
    };
  }

  // Two receipts in Documents and the saved one-step workflow "receipt" that reads the first; answers its
  // folder of marks.
  fs::path save_receipt_workflow() {
    const fs::path documents = root_ / "home" / "Documents";
    std::ofstream(documents / "r1.txt") << "Lunch 12.50";
    std::ofstream(documents / "r2.txt") << "Dinner 30.00";
    const fs::path marks = root_ / "data" / "Tavrin" / "profiles" / test::kSignInUserId / "skills" / "receipt" / ".tavrin";
    fs::create_directories(marks);
    std::ofstream(marks / "steps.txt") << "Workflow: receipt\nRecorded at 2026-01-01 00:00:00\n\n1. Read the receipt";
    std::ofstream(marks / "workflow.json")
        << json{{"name", "receipt"},
                {"steps", json::array({json{{"actionType", "read_file"},
                                            {"app", ""},
                                            {"hint", "Read the receipt"},
                                            {"typedText", (documents / "r1.txt").string()}}})}}
               .dump(2);
    return marks;
  }
};

TEST_P(MakerCloudReplay, AReplayWithAContextIsAdaptedAndSavedAndAChangedSourceIsRefilled) {
  if (GetParam().relay) GTEST_SKIP() << "the stand-in's own tool answers only";
  ASSERT_FALSE(sign_in().empty());
  const fs::path documents = root_ / "home" / "Documents";
  const fs::path marks = save_receipt_workflow();
  EXPECT_EQ(bridge({"save_adjusted_workflow", R"({"title":"x","forkedFrom":"receipt"})"}).value("error", ""),
            "agent error: no adjusted workflow to save");

  const json outcome = result({"replay_workflow", R"({"name":"receipt","context":"read r2.txt instead"})"});
  EXPECT_EQ(outcome["runMode"], "adjusted") << outcome.dump();
  EXPECT_EQ(outcome["status"], "success") << outcome.dump();
  const json runs = result({"scheduled_list_runs", R"({"taskId":"workflow:receipt"})"});
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["status"], "ok");
  const std::string logs = result({"workflow_replay_snapshots"}).dump();
  EXPECT_NE(logs.find("workflow:replay-adjusted"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Re-classified for the change: 1 adjusted, 0 removed, 0 added"), std::string::npos) << logs;

  const json saved = result({"save_adjusted_workflow", R"({"title":"Second receipt","forkedFrom":"receipt"})"});
  ASSERT_TRUE(saved.is_string()) << saved.dump();
  const std::string copy = read_file(marks.parent_path().parent_path() / saved.get<std::string>() / ".tavrin" / "workflow.json").value_or("");
  EXPECT_NE(copy.find((documents / "r2.txt").string()), std::string::npos) << copy;
  EXPECT_NE(copy.find("\"forkedFrom\": \"receipt\""), std::string::npos) << copy;

  // The receipt the workflow copied its amount from changed since it was recorded: the amount is
  // refilled from it through fill_slots before the run, without any change request.
  std::ofstream(documents / "r1.txt") << "Lunch 30.00";
  std::ofstream(marks / "workflow.json")
      << json{{"name", "receipt"},
              {"steps", json::array({json{{"actionType", "type"},
                                          {"app", ""},
                                          {"hint", "Type the amount"},
                                          {"typedText", "12.50"},
                                          {"slot", {{"kind", "source"}, {"role", "amount"}, {"source", "r1.txt"}}}}})},
              {"sourceHashes", {{(documents / "r1.txt").string(), std::string(64, '0')}}}}
             .dump(2);
  (void)bridge({"replay_workflow", R"({"name":"receipt","context":""})"});
  const std::string refilled = result({"workflow_replay_snapshots"}).dump();
  EXPECT_NE(refilled.find("1 source file(s) changed since recording"), std::string::npos) << refilled;
  EXPECT_NE(refilled.find(R"(Swapped 1 field(s) from \"r1.txt\" → r1.txt.)"), std::string::npos) << refilled;
  const std::string log = read_file(root_ / "cloud.err").value_or("");
  EXPECT_NE(log.find("POST /v1/openrouter/chat/completions -> 200"), std::string::npos) << log;
}

// The recorded demonstration replayed by the running program with a change request: one reclassify_steps
// call through the gateway retypes the note as 42 and hands the calculator's "3" to the step agent, whose
// calls the stand-in answers as a model reading the element list would: click the 5, then step_done.
class LiveReplayAdapted : public MakerCloudProgram {
 protected:
  LiveReplayAdapted() {
    on_live_desktop_ = true;
    answers_for_ = [](const fs::path&) {
      json answers = kToolAnswers;
      // Once for the adjusted run, once for its saved copy's.
      const json click_five = {{"name", "click"}, {"arguments", {{"index", {{"indexOfLine", "Button \"5"}}}}}};
      const json done = {{"name", "step_done"}, {"arguments", json::object()}};
      answers["required"] = json::array({click_five, done, click_five, done});
      // The demonstration's steps as a recording numbers them, the document's clearing included.
      answers["reclassify_steps"] = json::array({json{{"adjustments", json::array({
          json{{"index", 3}, {"kind", "parametric"}, {"value", "42"}, {"hint", "Type 42"}},
          json{{"index", 7}, {"kind", "agent"}, {"hint", "Press the 5 button"}}})}}});
      return answers;
    };
  }

  fs::path skills() const { return root_ / "data" / "Tavrin" / "profiles" / test::kSignInUserId / "skills"; }

  // The demonstration as its recording saved it: the note typed into mousepad, 7 + 3 = pressed.
  void save_demonstration(const std::string& name) {
    auto step = [](std::string action, std::string app, std::string hint) {
      cua::ReplayStep s;
      s.action_type = std::move(action);
      s.app = std::move(app);
      s.hint = std::move(hint);
      return s;
    };
    cua::ReplayWorkflow workflow;
    workflow.name = name;
    workflow.steps = {step("app_switch", "mousepad", "Switch to mousepad.")};
    // As a recording keeps them: the unnamed editor by its role alone (never by the text it showed, which
    // would name a document that is not there once the text changed), cleared before the note is typed.
    const cua::ElementSelector editor{.role = "WebArea"};
    workflow.steps.push_back(step("clear_document", "mousepad", "Clear the document before restoring its captured text"));
    workflow.steps.back().selector = editor;
    workflow.steps.push_back(step("type", "mousepad", "Type the greeting"));
    workflow.steps.back().selector = editor;
    workflow.steps.back().typed_text = "héllo wörld";
    workflow.steps.push_back(step("app_switch", "gnome-calculator", "Switch to gnome-calculator."));
    for (const char* key : {"7", "+", "3", "="}) {
      workflow.steps.push_back(step("click", "gnome-calculator", std::string("Press ") + key));
      // The calculator names each key by its label twice over ("7 7").
      workflow.steps.back().selector = cua::ElementSelector{.role = "Button", .label = std::string(key) + " " + key};
    }
    const fs::path marks = skills() / name / ".tavrin";
    fs::create_directories(marks);
    std::ofstream(marks / "workflow.json") << cua::workflow_json_text(workflow);
    std::ofstream(marks / "steps.txt") << "Workflow: " << name << "\nRecorded at 2026-01-01 00:00:00\n\n1. Type the greeting";
  }

  void start_demonstration_apps() {
    ASSERT_TRUE(live_->start_app("mousepad", {"--disable-server"}));
    ASSERT_TRUE(live_->wait_for_window("mousepad"));
    ASSERT_TRUE(live_->start_app("gnome-calculator"));
    ASSERT_TRUE(live_->wait_for_window("gnome-calculator"));
  }

  // The payloads of the program's events of that name, in order.
  std::vector<json> events_named(const std::string& name) const { return program_events_named(root_, name); }

};

TEST_P(LiveReplayAdapted, TheDemonstrationReplaysWithAChangeRequestThatTypes42AndAdds5) {
  ASSERT_FALSE(sign_in().empty());
  ASSERT_NO_FATAL_FAILURE(start_demonstration_apps());
  save_demonstration("note-sum");
  auto events = listen_to_program_events(root_);
  ASSERT_TRUE(events) << events.error().what();
  events_.emplace(std::move(*events));
  const std::size_t before = completions_answered();

  const json outcome = result({"replay_workflow", R"({"name":"note-sum","context":"type 42 instead and add 5, not 3"})"});
  EXPECT_EQ(outcome.value("runMode", ""), "adjusted") << outcome.dump();
  EXPECT_EQ(outcome.value("status", ""), "success") << outcome.dump();

  std::string typed;
  EXPECT_TRUE(eventually([&] { return (typed = live_->pyatspi_text("mousepad")) == "42"; })) << typed;
  std::string shown;
  EXPECT_TRUE(eventually([&] { return (shown = live_->pyatspi_text("gnome-calculator")).find("12") != std::string::npos; }))
      << shown;

  std::vector<json> states;
  EXPECT_TRUE(eventually([&] { return (states = events_named("workflow:replay-state")).size() >= 2; }));
  ASSERT_EQ(states.size(), 2u) << read_file(root_ / "events.log").value_or("");
  EXPECT_EQ(states[0].value("status", ""), "running") << states[0].dump();
  EXPECT_EQ(states[1].value("status", ""), "ok") << states[1].dump();
  ASSERT_TRUE(states[1]["outcome"].is_object()) << states[1].dump();
  EXPECT_EQ(states[1]["outcome"].value("runMode", ""), "adjusted") << states[1].dump();
  const json runs = result({"scheduled_list_runs", R"({"taskId":"workflow:note-sum"})"});
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["status"], "ok");

  // One reclassify_steps request, then the step agent's calls, which the run counts.
  const std::string logs = states[1]["logs"].dump();
  if (HasFailure()) std::cerr << "replay logs:\n" << states[1]["logs"].dump(1) << "\n";
  EXPECT_NE(logs.find("Re-classified for the change: 2 adjusted, 0 removed, 0 added"), std::string::npos) << logs;
  std::smatch counted;
  const std::regex complete("Replay complete — 8/8 steps replayed, 0 skipped, ([0-9]+) model call\\(s\\)\\.");
  ASSERT_TRUE(std::regex_search(logs, counted, complete)) << logs;
  EXPECT_EQ(completions_answered() - before, 1 + std::stoul(counted[1])) << logs;

  // The adjusted copy, saved as a workflow of its own, replays onto the editor showing its own note.
  const json saved = result({"save_adjusted_workflow", R"({"title":"Note 42","forkedFrom":"note-sum"})"});
  ASSERT_TRUE(saved.is_string()) << saved.dump();
  const auto calculator = live_->wait_for_window("gnome-calculator");
  ASSERT_TRUE(calculator && live_->context.desktop->activate_window(calculator->id));
  ASSERT_EQ(live_->run("/usr/bin/env", {"xdotool", "key", "Escape"}).status, 0u);
  ASSERT_TRUE(eventually([&] { return live_->pyatspi_text("gnome-calculator").find("12") == std::string::npos; }));
  const json again = result({"replay_workflow", json{{"name", saved}, {"context", ""}}.dump()});
  EXPECT_EQ(again.value("status", ""), "success") << again.dump();
  EXPECT_TRUE(eventually([&] { return (typed = live_->pyatspi_text("mousepad")) == "42"; })) << typed;
  EXPECT_TRUE(eventually([&] { return (shown = live_->pyatspi_text("gnome-calculator")).find("12") != std::string::npos; }))
      << shown;
}

// The chat form of the same: on a screen of the program's own, with the pinned agent runtime, a chat model
// (a scripted provider) calls cua.replay with a change request; the tool server's replay process sends its
// reclassify_steps call to the program's gateway, which routes it to the stand-in, and the turn gets the
// adjusted run's answer.
class MakerCloudChatReplay : public MakerCloudReplay {
 protected:
  void SetUp() override {
    auto package = codex::test_support::pinned_runtime_package();
    if (!package) TAVRIN_PEER_MISSING(package.error().what());
    extra_env_["TAVRIN_CODEX_APP_SERVER"] = codex::test_support::pinned_runtime_executable(*package).string();
    MakerCloudReplay::SetUp();
  }
  test::ScriptedResponses model_;
};

TEST_P(MakerCloudChatReplay, AChatTurnsReplayWithAContextIsAdaptedThroughTheGateway) {
  ASSERT_FALSE(sign_in().empty());
  (void)save_receipt_workflow();
  ASSERT_TRUE(bridge({"upsert_provider", acme_provider(model_.base_url()).dump()}).value("ok", false));
  const json choice = {{"kind", "model"}, {"providerId", "acme"}, {"modelId", "up-model"}};
  const json thread = {{"id", "t-replay"}, {"agentId", "default"},      {"title", "Replay"},
                       {"createdAt", 0},   {"lastMessageAt", 0},        {"pinned", false},
                       {"approvalModeId", "full-access"},               {"model", choice}};
  ASSERT_TRUE(bridge({"chat_upsert_thread", thread.dump()}).value("ok", false));
  model_.push(test::ScriptedResponses::namespaced_call(
      "mcp__tavrin", "cua_replay", {{"name", "receipt"}, {"context", "read r2.txt instead"}}, "call_replay"));
  model_.push(test::ScriptedResponses::text("Read the second receipt."));
  const std::size_t answered_before = completions_answered();

  const json args = {{"threadId", "t-replay"},
                     {"model", choice},
                     {"messages", json::array({json{{"role", "user"}, {"content", "Replay receipt, but read r2.txt instead"}}})},
                     {"onChunk", {{"__channel", 1}}}};
  Terminal chat = Terminal::start(env_, {"send_message", args.dump()});
  auto answer = chat.answer();
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();

  const auto bodies = model_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string replayed = function_call_output(bodies[1], "call_replay");
  EXPECT_NE(replayed.find(R"(Replayed workflow 'receipt'.)"), std::string::npos) << replayed;
  const json runs = result({"scheduled_list_runs", R"({"taskId":"workflow:receipt"})"});
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["status"], "ok") << runs.dump();
  EXPECT_NE(replayed.find(R"(\"stopped\": false)"), std::string::npos) << replayed;
  // The one adaptation request went through the program's gateway to the stand-in.
  EXPECT_EQ(completions_answered() - answered_before, 1u);
  bool said = false;
  for (const auto& line : chat.lines()) said |= line.dump().find("Read the second receipt.") != std::string::npos;
  EXPECT_TRUE(said);
}

INSTANTIATE_TEST_SUITE_P(Answers, MakerCloudChatReplay,
                         ::testing::Values(CloudCase{"ItsOwnAnswer", false, test::kStandInAnswer}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(, LiveReplayAdapted, ::testing::Values(CloudCase{"ItsOwnAnswer", false, test::kStandInAnswer}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Answers, MakerCloudReplay,
                         ::testing::Values(CloudCase{"ItsOwnAnswer", false, test::kStandInAnswer}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Answers, MakerCloudProgram,
                         ::testing::Values(CloudCase{"ItsOwnAnswer", false, test::kStandInAnswer},
                                           CloudCase{"RelayedToALocalModelServer", true, "Hello from the fake"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same program on a screen of the test's own, so that a replay finds a desktop to take.
class MakerCloudDesktop : public MakerCloudProgram {
 protected:
  void SetUp() override {
    if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
    screen_.emplace();
    ASSERT_FALSE(screen_->display().empty()) << "Xvfb did not start";
    display_.emplace("DISPLAY", screen_->display());
    MakerCloudProgram::SetUp();
  }

  std::optional<test::Xvfb> screen_;
  std::optional<test::ScopedEnv> display_;
};

// A workflow without workflow.json replays through the automation agent: its step and the evaluator's
// verdict go through the gateway to the stand-in, and the judged answer is the replay's summary.
TEST_P(MakerCloudDesktop, AWorkflowWithoutWorkflowJsonReplaysThroughTheAutomationAgent) {
  ASSERT_FALSE(sign_in().empty());
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "hooks.json"); }));
  const fs::path marks = root_ / "data" / "Tavrin" / "profiles" / test::kSignInUserId / "skills" / "answer" / ".tavrin";
  fs::create_directories(marks);
  std::ofstream(marks / "steps.txt") << "Workflow: answer\nRecorded at 2026-01-01 00:00:00\n\n1. Read the answer";

  const json replayed = bridge({"replay_workflow", R"({"name":"answer","context":""})"});
  ASSERT_EQ(replayed.value("ok", false), true) << replayed.dump();
  EXPECT_EQ(replayed["result"], json::parse(R"({"summary":"42","status":"unknown","runMode":"exact"})"));
  const json runs = result({"workflow_replay_snapshots"});
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["status"], "unknown") << runs.dump();
  EXPECT_EQ(runs[0]["outcome"]["summary"], "42");
  // The agent's one turn is dumped in the profile's conversation folder.
  EXPECT_TRUE(fs::exists(marks.parent_path().parent_path().parent_path() / "conversation" / "turn_01.txt"));
  const std::string log = read_file(root_ / "cloud.err").value_or("");
  EXPECT_NE(log.find("POST /v1/openrouter/chat/completions -> 200"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(OwnAnswers, MakerCloudDesktop,
                         ::testing::Values(CloudCase{"ItsOwnAnswer", false, test::kStandInAnswer}),
                         [](const auto& info) { return std::string(info.param.name); });

// Feedback of the signed-in program to the stand-in, through the personal-cloud transport: a new report is
// received, the same report sent again (as after an unconfirmed answer) gets the same receipt, another
// report under its submission id is a conflict.
class MakerCloudFeedback : public MakerCloudProgram {};

TEST_P(MakerCloudFeedback, AReportIsReceivedOnceByItsSubmissionId) {
  ASSERT_FALSE(sign_in().empty());
  const json report = settings_feedback_report("The tray icon vanished");
  const json receipt = result({"feedback_submit", json{{"report", report}}.dump()});
  ASSERT_TRUE(receipt.is_object()) << receipt.dump();
  EXPECT_EQ(receipt.size(), 2u) << receipt.dump();
  EXPECT_EQ(receipt["status"], "received");
  EXPECT_TRUE(receipt["report_id"].is_string());
  EXPECT_EQ(result({"feedback_submit", json{{"report", report}}.dump()}), receipt) << "resending is safe";

  json changed = report;
  changed["description"] = "Something else";
  EXPECT_EQ(bridge({"feedback_submit", json{{"report", changed}}.dump()})["error"], "feedback_conflict");
  const std::string log = read_file(root_ / "cloud.err").value_or("");
  for (const char* line : {"POST /v1/feedback -> 202", "POST /v1/feedback -> 200", "POST /v1/feedback -> 409"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
}

INSTANTIATE_TEST_SUITE_P(OwnAnswers, MakerCloudFeedback,
                         ::testing::Values(CloudCase{"ItsOwnAnswer", false, test::kStandInAnswer}),
                         [](const auto& info) { return std::string(info.param.name); });

// The provider stand-in of the README's chat says how to use it, and a port that does not read as one is
// refused rather than taken for a free port no caller could find.
TEST(ProviderStandIn, SaysItsUsageAndRefusesAPortThatIsNotOne) {
  const test::ProgramRun help = test::run_program(test::built_program("fake_llama_server"), {"--help"});
  EXPECT_EQ(help.status, 0u) << help.err;
  EXPECT_TRUE(help.out.starts_with("usage: fake_llama_server [--host ADDRESS] [--port N]")) << help.out;
  for (const char* port : {"abc", "8080x", "70000", ""}) {
    SCOPED_TRACE(port);
    const test::ProgramRun wrong = test::run_program(test::built_program("fake_llama_server"), {"--port", port});
    EXPECT_EQ(wrong.status, 1u);
    EXPECT_EQ(wrong.err, std::string("error: --port takes a number from 0 (a free port) to 65535, not ") + port + "\n");
  }
}

// A mistyped option is named as unknown, wherever it stands; only a known one left without its value needs one.
TEST(MakerCloudStandIn, NamesAnUnknownOptionAndAnOptionLeftWithoutItsValue) {
  struct Case {
    std::vector<std::string> args;
    std::string last_line;
  };
  const Case cases[] = {
      {{"--bogus"}, "fake_maker_cloud: unknown argument: --bogus\n"},
      {{"--bogus", "1"}, "fake_maker_cloud: unknown argument: --bogus\n"},
      {{"extra"}, "fake_maker_cloud: unknown argument: extra\n"},
      {{"--port"}, "fake_maker_cloud: --port needs a value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const test::ProgramRun run = test::run_program(test::built_program("fake_maker_cloud"), c.args);
    EXPECT_EQ(run.status, 2u);
    EXPECT_TRUE(run.err.ends_with(c.last_line)) << run.err;
  }
}

TEST(MakerCloudStandIn, AnswersItsOriginRefusesWhatItCannotServeAndEndsCleanlyOnSigterm) {
  const test::ProgramRun refused = test::run_program(test::built_program("fake_maker_cloud"), {"--relay", "https://10.0.0.1/v1"});
  EXPECT_EQ(refused.status, 2u);
  EXPECT_NE(refused.err.find("The relay must be an http or https URL on this machine"), std::string::npos) << refused.err;

  char pattern[] = "/tmp/tavrin-maker-cloud-refusals-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  auto stand_in = start_stand_in({}, root / "cloud.err");
  ASSERT_TRUE(stand_in) << stand_in.error().what();
  const std::string base = stand_in->exports["TAVRIN_API_BASE_URL"];
  const fs::path ca = stand_in->exports["TAVRIN_EXTRA_CA_FILE"];
  const std::string ca_pem = read_file(ca).value_or("");

  // The origin answers the program's reachability check; a page request without its parameters is refused.
  auto origin = fetch(HttpClientRequest("HEAD", base + "/"), ca_pem);
  ASSERT_TRUE(origin) << origin.error().what();
  EXPECT_EQ(origin->status, 200);
  auto page = fetch(HttpClientRequest("GET", base + "/auth/v2/google/desktop?state=s&code_challenge=c"), ca_pem);
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->status, 400);
  EXPECT_EQ(page->body, "Missing parameter: dpop_jkt\n");

  HttpClientRequest unsigned_call("POST", base + "/v1/openrouter/responses");
  unsigned_call.body = R"({"model":"auto","input":"Hi"})";
  auto refused_call = fetch(std::move(unsigned_call), ca_pem);
  ASSERT_TRUE(refused_call) << refused_call.error().what();
  EXPECT_EQ(refused_call->status, 401);
  EXPECT_EQ(refused_call->headers.get("WWW-Authenticate").value_or(""), R"(DPoP error="invalid_token")");

  // Its own temporary folder, the certificate in it, goes with it.
  ASSERT_TRUE(stand_in->process.kill(SIGTERM));
  EXPECT_EQ(stand_in->process.wait_for(kStandInExitLimit), std::optional<std::uint32_t>(0u));
  EXPECT_FALSE(fs::exists(ca.parent_path())) << ca;
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace tavrin::e2e
