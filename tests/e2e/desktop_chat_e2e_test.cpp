// The desktop program itself with the real pinned agent runtime, driven from a terminal with
// tavrin-bridge as a person would: a provider and a chat are set up, messages are sent with their chunks
// printed as they stream, approvals and questions are answered and turns stopped from a second
// terminal, and the program is killed outright in the middle of a turn and started again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/app_server/containment.hpp"
#include "codex/codex_test_support.hpp"
#include "core/files.hpp"
#include "e2e/chat_harness.hpp"
#include "e2e/desktop_program.hpp"
#include "e2e/program_database.hpp"
#include "fakes/fake_search.hpp"
#include "fakes/fake_slack.hpp"
#include "fakes/fake_telegram.hpp"
#include "fakes/fake_whatsapp_sidecar.hpp"
#include "fakes/scripted_responses.hpp"
#include "platform/process.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/loopback_port.hpp"
#include "support/stored_session.hpp"

extern char** environ;

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScriptedResponses;

constexpr const char* kDesktopAccount = "u1";

using test::free_loopback_port;
// Private folders, the scripted model endpoint, and the desktop program (started, killed and started
// again) with the pinned runtime as its agent runtime.
class DesktopChat : public ::testing::Test {
 protected:
  void SetUp() override {
    auto package = codex::test_support::pinned_runtime_package();
    if (!package) TAVRIN_PEER_MISSING(package.error().what());
    executable_ = codex::test_support::pinned_runtime_executable(*package);
    char pattern[] = "/tmp/tavrin-desktop-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* dir : {"home", "data/Tavrin", "config", "cache", "run"}) fs::create_directories(root_ / dir);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, kDesktopAccount));
    env_ = environment();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(bridge({"upsert_provider", acme_provider(model_.base_url()).dump()}).value("ok", false), true);
  }

  void TearDown() override {
    if (desktop_) {
      (void)bridge({"--ui", "tray-menu", "quit"});
      if (!desktop_->wait_for(kArrivalLimit)) (void)desktop_->kill(SIGKILL);
      desktop_.reset();
    }
    // Whatever runtime a generation left (none, when the program works) goes with the folders.
    for (const auto& receipt : receipts()) {
      for (auto pid : {receipt.native_pid, receipt.guard_pid}) {
        if (pid && process_alive(*pid)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
      }
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // This process's environment with the private folders, the gateway's port, the pinned runtime, and
  // proxies at a closed loopback port so nothing reaches beyond this machine.
  // The program's environment: its folders, and the search fake's pages with its certificate.
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env = desktop_environment(root_, executable_);
    env["TAVRIN_EXTRA_CA_FILE"] = search_.ca_file();
    env["TAVRIN_SEARCH_HTML_URL"] = search_.html_url();
    env["TAVRIN_SEARCH_LITE_URL"] = search_.lite_url();
    return env;
  }

  void start() {
    auto child = start_desktop_program(root_, env_, root_ / ("desktop-" + std::to_string(++starts_) + ".err"));
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  }

  // Starts the program again with `extra` over its environment (a stand-in it has to be told of).
  void restart_with(const std::map<std::string, std::string>& extra) {
    quit_desktop_program(root_, desktop_, kArrivalLimit);
    for (const auto& [name, value] : extra) env_[name] = value;
    ASSERT_NO_FATAL_FAILURE(start());
  }

  // Runs `tavrin-bridge <args>` to its end and answers its last line (the answer).
  json bridge(const std::vector<std::string>& args) { return bridge_answer(root_, args); }
  // Starts `tavrin-bridge <args>` and hands back its printed lines as they come.
  Terminal terminal(const std::vector<std::string>& args) { return Terminal::start(env_, args); }

  void new_chat(const std::string& id, const std::string& approval_mode) {
    json thread = {{"id", id},
                   {"agentId", "default"},
                   {"title", "End to end"},
                   {"createdAt", 0},
                   {"lastMessageAt", 0},
                   {"pinned", false},
                   {"approvalModeId", approval_mode},
                   {"model", model_choice()}};
    ASSERT_EQ(bridge({"chat_upsert_thread", thread.dump()}).value("ok", false), true);
  }
  static json model_choice() { return {{"kind", "model"}, {"providerId", "acme"}, {"modelId", "up-model"}}; }
  static std::vector<std::string> send(const std::string& thread, const json& messages) {
    json args = {{"threadId", thread}, {"model", model_choice()}, {"messages", messages}, {"onChunk", {{"__channel", 1}}}};
    return {"send_message", args.dump()};
  }
  static json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
  static json assistant(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }

  // The output the runtime sent back for a call, from the request that followed it.
  static std::string call_output(const json& body, const std::string& call_id) {
    for (const auto& item : body.value("input", json::array())) {
      if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == call_id) {
        return item["output"].is_string() ? item["output"].get<std::string>() : item["output"].dump();
      }
    }
    return "<no output for " + call_id + ">";
  }

  // The receipts of every runtime generation the program started.
  std::vector<codex::Receipt> receipts() const {
    std::vector<codex::Receipt> out;
    std::error_code ec;
    const fs::path dir = root_ / "data" / "Tavrin" / "profiles" / kDesktopAccount / "codex" / "runtime-generations";
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      auto text = read_file(entry.path());
      if (!text) continue;
      if (auto receipt = codex::decode_runtime_receipt(*text)) out.push_back(*receipt);
    }
    return out;
  }

  fs::path root_;
  fs::path executable_;
  std::map<std::string, std::string> env_;
  std::optional<platform::ChildProcess> desktop_;
  int starts_ = 0;
  ScriptedResponses model_;
  // Made before the program starts, which then searches it and nothing else.
  test::FakeSearch search_{test::FakeSearch::Environment::leave_alone};
};

TEST_F(DesktopChat, AMessageStreamsItsAnswerAndTheNextOneResumesTheThread) {
  ASSERT_NO_FATAL_FAILURE(new_chat("t1", "approve-for-me"));
  model_.push(ScriptedResponses::text(std::vector<std::string>{"Hel", "lo ", "there"}));
  Terminal first = terminal(send("t1", json::array({user("Say hello")})));
  auto answer = first.answer();
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  EXPECT_EQ(first.status(), 0u);
  EXPECT_EQ(first.chunk_types(), (std::vector<std::string>{"start", "start-step", "text-start", "text-delta", "text-delta",
                                                           "text-delta", "text-end", "data-usage", "finish-step",
                                                           "finish"}));
  ASSERT_EQ(model_.requests().size(), 1u);
  EXPECT_EQ(model_.requests()[0].header("authorization"), "Bearer sk-acme-test");

  // The thread kept the exchange: the next message resumes it with the earlier answer in the history.
  model_.push(ScriptedResponses::text("You asked me to say hello."));
  Terminal second =
      terminal(send("t1", json::array({user("Say hello"), assistant("Hello there"), user("What did I ask?")})));
  auto again = second.answer();
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ((*again)["ok"], true) << again->dump();
  const auto bodies = model_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string history = bodies[1]["input"].dump();
  EXPECT_NE(history.find("Hello there"), std::string::npos) << history;
  EXPECT_NE(history.find("What did I ask?"), std::string::npos) << history;
}

TEST_F(DesktopChat, ApprovalsQuestionsAndStopsAreAnsweredFromASecondTerminal) {
  ASSERT_NO_FATAL_FAILURE(new_chat("t2", "ask-for-approval"));
  model_.push(ScriptedResponses::function_call(
      "exec_command",
      {{"cmd", "echo approved-output"}, {"sandbox_permissions", "require_escalated"}, {"justification", "Show it"}},
      "call_cmd"));
  const json questions = json::array(
      {{{"id", "colour"},
        {"header", "Colour"},
        {"question", "Which colour?"},
        {"options", json::array({{{"label", "Blue"}, {"description", "calm"}}, {{"label", "Red"}, {"description", "bold"}}})}}});
  model_.push(ScriptedResponses::function_call("request_user_input", {{"questions", questions}}, "call_ask"));
  model_.push(ScriptedResponses::text("Blue, and the command printed."));
  Terminal chat = terminal(send("t2", json::array({user("Run echo, then ask me")})));

  auto card = chat.next_chunk("data-approval-request");
  ASSERT_TRUE(card) << card.error().what();
  EXPECT_NE((*card)["data"].dump().find("echo approved-output"), std::string::npos) << card->dump();
  json accepted = bridge({"respond_to_approval", json{{"requestId", (*card)["id"]}, {"decision", "accept"}}.dump()});
  EXPECT_EQ(accepted["ok"], true) << accepted.dump();

  auto question = chat.next_chunk("data-user-input-request");
  ASSERT_TRUE(question) << question.error().what();
  json answers = {{"colour", {{"answers", {"Blue"}}}}};
  json answered = bridge(
      {"respond_to_user_input", json{{"requestId", (*question)["id"]}, {"answers", {{"answers", answers}}}}.dump()});
  EXPECT_EQ(answered["ok"], true) << answered.dump();

  auto answer = chat.answer();
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  auto bodies = model_.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(call_output(bodies[1], "call_cmd").find("approved-output"), std::string::npos);
  EXPECT_NE(call_output(bodies[2], "call_ask").find("Blue"), std::string::npos);

  // The stop button: the turn whose model is still answering ends at once.
  auto gate = std::make_shared<test::FakeGate>();
  model_.push(ScriptedResponses::held(gate));
  Terminal held = terminal(send("t2", json::array({user("Think hard")})));
  ASSERT_TRUE(model_.wait_for_requests(4));
  json stopped = bridge({"cancel_message", json{{"threadId", "t2"}}.dump()});
  EXPECT_EQ(stopped["ok"], true) << stopped.dump();
  auto ended = held.answer();
  gate->open();
  ASSERT_TRUE(ended) << ended.error().what();
  EXPECT_EQ((*ended)["ok"], true) << ended->dump();
  EXPECT_EQ(held.chunk_types().back(), "finish");
}

// The terminal's short form: a Ctrl-C, or the hang-up of a terminal closed meanwhile, while the model is still
// answering ends the turn too, so the chat takes the next message at once; that message's answer comes as text.
TEST_F(DesktopChat, TheShortFormInterruptsTheTurnItStopsWaitingFor) {
  ASSERT_NO_FATAL_FAILURE(new_chat("t-short", "ask-for-approval"));
  const std::vector<std::string> ask = {"--chat", "--thread", "t-short", "--model", "acme/up-model"};
  std::size_t requests = 0;
  for (const auto& [signal, told] : {std::pair{SIGINT, "stopped at your request; the turn was interrupted."},
                                     std::pair{SIGHUP, "the terminal closed before the answer ended; the turn was "
                                                       "interrupted."}}) {
    SCOPED_TRACE(::sigabbrev_np(signal));
    auto gate = std::make_shared<test::FakeGate>();
    model_.push(ScriptedResponses::held(gate));
    std::vector<std::string> first = ask;
    first.push_back("Think hard");
    platform::ProcessOptions options{.program = test::built_program("tavrin-bridge"), .args = first};
    options.env = env_;
    auto waiting = test::spawn_logging_to(std::move(options), root_ / "short-form.err");
    ASSERT_TRUE(waiting) << waiting.error().what();
    ASSERT_TRUE(model_.wait_for_requests(++requests));
    ASSERT_TRUE(waiting->kill(signal));
    const auto status = waiting->wait_for(kArrivalLimit);
    gate->open();
    ASSERT_TRUE(status) << "the bridge did not end at its signal";
    EXPECT_EQ(*status, 1u);
    const std::string said = read_file(root_ / "short-form.err").value_or("");
    EXPECT_NE(said.find(told), std::string::npos) << said;

    // Had the turn run on, the chat would refuse the next message as busy.
    model_.push(ScriptedResponses::text("Done thinking."));
    std::vector<std::string> second = ask;
    second.push_back("And now?");
    const test::ProgramRun next = test::run_program(test::built_program("tavrin-bridge"), second,
                                                    {{"XDG_RUNTIME_DIR", (root_ / "run").string()}});
    ++requests;
    EXPECT_EQ(next.status, 0u) << next.err;
    EXPECT_EQ(next.out, "Done thinking.\n") << next.err;
  }
}

// A new chat of the short form is titled by its message's first 60 characters, and a cut that would fall
// inside an emoji joined to others falls before that emoji.
TEST_F(DesktopChat, TheShortFormTitlesANewChatByWholeCharacters) {
  std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman, joiner, girl: one emoji
  std::string message = "\xE5\x8C\x97\xE4\xBA\xAC";                       // two Chinese characters
  for (int i = 0; i < 29; ++i) message += "\xC4\xB0";                        // 29 dotted capital I
  const std::string kept = message;                                            // 31 characters
  for (int i = 0; i < 10; ++i) message += family;                              // the 60th is a joiner
  message += "\nsecond line";
  model_.push(ScriptedResponses::text("Noted."));
  const test::ProgramRun run = test::run_program(test::built_program("tavrin-bridge"),
                                                 {"--chat", "--model", "acme/up-model", message},
                                                 {{"XDG_RUNTIME_DIR", (root_ / "run").string()}});
  ASSERT_EQ(run.status, 0u) << run.err;
  const json threads = bridge({"chat_load_all"})["result"].value("threads", json::array());
  ASSERT_EQ(threads.size(), 1u) << threads.dump();
  std::string expected = kept;
  for (int i = 0; i < 9; ++i) expected += family;
  EXPECT_EQ(threads[0].value("title", ""), expected + "\xE2\x80\xA6");
}

TEST_F(DesktopChat, KillingTheProgramMidTurnLeavesNoRuntimeAndTheChatResumes) {
  ASSERT_NO_FATAL_FAILURE(new_chat("t3", "approve-for-me"));
  auto gate = std::make_shared<test::FakeGate>();
  model_.push(ScriptedResponses::held(gate));
  Terminal chat = terminal(send("t3", json::array({user("Remember the word heliotrope")})));
  ASSERT_TRUE(model_.wait_for_requests(1));
  std::vector<codex::Receipt> running;
  for (auto& receipt : receipts()) {
    if (receipt.status == "running") running.push_back(receipt);
  }
  ASSERT_EQ(running.size(), 1u);
  ASSERT_TRUE(running[0].native_pid && running[0].guard_pid);
  EXPECT_TRUE(process_alive(*running[0].native_pid));

  ASSERT_TRUE(desktop_->kill(SIGKILL));
  desktop_->wait();
  desktop_.reset();
  EXPECT_FALSE(chat.answer()) << "the terminal gets no answer from a killed program";
  // The guard sees the program's end, takes the runtime's whole tree down and confirms it in the receipt.
  const fs::path home = root_ / "data" / "Tavrin" / "profiles" / kDesktopAccount / "codex";
  EXPECT_TRUE(eventually([&] {
    auto confirmed = codex::runtime_cleanup_confirmed(home, running[0].generation);
    return confirmed && *confirmed && !process_alive(*running[0].native_pid) && !process_alive(*running[0].guard_pid);
  })) << "the runtime of the killed program is still there";
  gate->open();

  // Started again, the program resumes the chat's thread with what it had stored before the kill.
  ASSERT_NO_FATAL_FAILURE(start());
  model_.push(ScriptedResponses::text("You said heliotrope."));
  Terminal again = terminal(send("t3", json::array({user("Remember the word heliotrope"), user("Which word was it?")})));
  auto answer = again.answer();
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  const auto bodies = model_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string history = bodies[1]["input"].dump();
  EXPECT_NE(history.find("Remember the word heliotrope"), std::string::npos) << history;
  EXPECT_NE(history.find("Which word was it?"), std::string::npos) << history;
}


// The agent runtime reaches the program's own tools through `Tavrin mcp`: the calls' outputs go back to the
// model, and the answer after them reaches the chat.
TEST_F(DesktopChat, TheAgentCallsTheProgramsOwnTools) {
  // Full access: a search leaves the machine, which the other modes have reviewed first.
  ASSERT_NO_FATAL_FAILURE(new_chat("t4", "full-access"));
  search_.html({{.body = test::html_results_page(test::sample_hits(2))}});
  model_.push(ScriptedResponses::namespaced_call("mcp__tavrin", "scheduled_list", json::object(), "call_tasks"));
  model_.push(ScriptedResponses::namespaced_call("mcp__tavrin", "web_search", {{"query", "heliotrope"}}, "call_search"));
  model_.push(ScriptedResponses::namespaced_call("mcp__tavrin", "tavrin_ingest", {{"text", "Likes heliotrope"}},
                                                 "call_note"));
  model_.push(ScriptedResponses::text("You have no scheduled tasks."));
  Terminal chat = terminal(send("t4", json::array({user("Which tasks are scheduled?")})));
  auto answer = chat.answer();
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  const auto bodies = model_.bodies();
  ASSERT_EQ(bodies.size(), 4u);
  const std::string tasks = call_output(bodies[1], "call_tasks");
  EXPECT_NE(tasks.find("tasks"), std::string::npos) << tasks;
  EXPECT_EQ(tasks.find("Error"), std::string::npos) << tasks;
  // Without a signed-in device the search falls back to the result page, which the stand-in serves.
  const std::string found = call_output(bodies[2], "call_search");
  EXPECT_NE(found.find("site1.example"), std::string::npos) << found;
  ASSERT_EQ(search_.requests("/html/").size(), 1u);
  EXPECT_NE(search_.requests("/html/")[0].target.find("heliotrope"), std::string::npos);
  // The note reaches the program's memory bridge and lands in the vault's raw event log.
  const std::string noted = call_output(bodies[3], "call_note");
  EXPECT_EQ(noted.find("Error"), std::string::npos) << noted;
  const fs::path logs = root_ / "data" / "Tavrin" / "profiles" / kDesktopAccount / "memory" / "default" / "raw" / "logs";
  std::string logged;
  std::error_code ec;
  for (const auto& file : fs::recursive_directory_iterator(logs, ec)) logged += read_file(file.path()).value_or("");
  EXPECT_NE(logged.find("Likes heliotrope"), std::string::npos) << logs;
  bool answered = false;
  for (const auto& line : chat.lines()) answered |= line.dump().find("no scheduled tasks") != std::string::npos;
  EXPECT_TRUE(answered);
}

// Recall through the program's memory bridge finds a page by its vector: the embedding provider is the fake
// llama-server on loopback, and the agent writes the page, fills its vectors and recalls it with words the
// page does not hold, so only the vector search can find it.
TEST_F(DesktopChat, TheAgentRecallsAPageByItsVector) {
  const std::uint16_t port = free_loopback_port();
  platform::ProcessOptions options{.program = test::built_program("fake_llama_server"),
                                   .args = {"--host", "127.0.0.1", "--port", std::to_string(port), "--embedding"}};
  options.stdout_mode = platform::Stdio::null;
  options.stderr_mode = platform::Stdio::null;
  auto embeddings = platform::spawn_process(options);  // its group is killed when the test ends
  ASSERT_TRUE(embeddings) << embeddings.error().what();
  ASSERT_TRUE(eventually([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return up;
  }));
  json provider = {{"id", "emb"}, {"kind", "open_ai_compatible"}, {"display_name", "Embeddings"},
                   {"base_url", "http://127.0.0.1:" + std::to_string(port) + "/v1"}, {"api_key", "sk-emb-test"},
                   {"models", {"embed"}}};
  json upserted = bridge({"upsert_provider", json{{"provider", provider}}.dump()});
  ASSERT_TRUE(upserted.is_object() && upserted.value("ok", false)) << upserted.dump();
  json configured = bridge({"set_embedding_config", json{{"config", {{"provider_id", "emb"}, {"model_id", "embed"}, {"dim", 8}}}}.dump()});
  ASSERT_TRUE(configured.is_object() && configured.value("ok", false)) << configured.dump();
  json reindexed = bridge({"reindex_embeddings"});
  ASSERT_TRUE(reindexed.is_object() && reindexed.value("ok", false)) << reindexed.dump();
  // The bridge takes its embedder at start.
  (void)bridge({"--ui", "tray-menu", "quit"});
  ASSERT_TRUE(desktop_->wait_for(kArrivalLimit));
  desktop_.reset();
  ASSERT_NO_FATAL_FAILURE(start());

  ASSERT_NO_FATAL_FAILURE(new_chat("t5", "full-access"));
  model_.push(ScriptedResponses::namespaced_call("mcp__tavrin", "tavrin_page_put",
                                                 {{"slug", "people/ada"}, {"compiled", "Ada likes heliotrope."}},
                                                 "call_put"));
  model_.push(ScriptedResponses::namespaced_call("mcp__tavrin", "tavrin_sync", json::object(), "call_sync"));
  model_.push(ScriptedResponses::namespaced_call("mcp__tavrin", "tavrin_recall", {{"query", "qqzz xxvv"}}, "call_recall"));
  model_.push(ScriptedResponses::text("Ada likes heliotrope."));
  Terminal chat = terminal(send("t5", json::array({user("What does Ada like?")})));
  auto answer = chat.answer();
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  const auto bodies = model_.bodies();
  ASSERT_EQ(bodies.size(), 4u);
  // A tool's answer as the runtime hands it back: its text parts, the last one the tool's JSON.
  auto tool_answer = [&](std::size_t body, const std::string& call) {
    const json parts = json::parse(call_output(bodies[body], call), nullptr, false);
    if (!parts.is_array() || parts.empty()) return json();
    return json::parse(parts.back().value("text", ""), nullptr, false);
  };
  const json synced = tool_answer(2, "call_sync");
  EXPECT_EQ(synced["errors"], json::array()) << synced.dump();
  EXPECT_GE(synced["embeddings_filled"].get<int>(), 1) << synced.dump();
  const json recalled = tool_answer(3, "call_recall");
  ASSERT_TRUE(recalled.contains("hits")) << recalled.dump();
  ASSERT_FALSE(recalled["hits"].empty()) << recalled.dump();
  EXPECT_EQ(recalled["hits"][0]["page_slug"], "people/ada") << recalled.dump();
  EXPECT_EQ(recalled["hits"][0]["chunk_body"], "Ada likes heliotrope.");
}

// The agent adds a Radar to-do through the real runtime and the program's memory bridge; the desktop
// list shows it and the interface hears that the to-dos changed.
TEST_F(DesktopChat, TheAgentCreatesARadarToDoTheInterfaceSees) {
  ASSERT_NO_FATAL_FAILURE(new_chat("t7", "full-access"));
  platform::ProcessOptions options{.program = test::built_program("tavrin-bridge"), .args = {"--events"}, .env = env_};
  options.stdout_mode = platform::Stdio::pipe;
  auto watcher = platform::spawn_process(options);
  ASSERT_TRUE(watcher) << watcher.error().what();
  std::string pending;
  auto printed = [&](int wait_ms) {
    if (pending.find('\n') != std::string::npos) return true;
    pollfd fd{.fd = watcher->stdout_pipe().get(), .events = POLLIN, .revents = 0};
    return ::poll(&fd, 1, wait_ms) > 0;
  };
  // Watching once a removed sender preference, which always announces a change, shows up.
  const std::vector<std::string> probe = {"radar_todos_update_preference",
                                          R"({"senderEmail":"probe@example.com","gmailEpoch":0,"calendarEpoch":0})"};
  bool watching = false;
  for (int attempt = 0; attempt < 300 && !watching; ++attempt) {
    ASSERT_EQ(bridge(probe).value("ok", false), true);
    watching = printed(200);
  }
  ASSERT_TRUE(watching);
  while (printed(300)) (void)test::read_line(watcher->stdout_pipe().get(), pending);

  model_.push(ScriptedResponses::namespaced_call("mcp__tavrin", "tavrin_radar_todo",
                                                 {{"action", "create"}, {"title", "  Water the plants "}}, "call_todo"));
  model_.push(ScriptedResponses::text("Added it to your to-dos."));
  Terminal chat = terminal(send("t7", json::array({user("Remind me to water the plants")})));
  auto answer = chat.answer();
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  const auto bodies = model_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string created = call_output(bodies[1], "call_todo");
  EXPECT_NE(created.find("Water the plants"), std::string::npos) << created;

  json listed = bridge({"radar_list_todos", "{}"});
  ASSERT_EQ(listed.value("ok", false), true) << listed.dump();
  ASSERT_EQ(listed["result"]["todos"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"]["todos"][0]["title"], "Water the plants");
  EXPECT_EQ(listed["result"]["todos"][0]["kind"], "manual");

  bool announced = false;
  while (!announced && printed(10'000)) {
    auto line = test::read_line(watcher->stdout_pipe().get(), pending);
    if (!line) break;
    json event = json::parse(*line, nullptr, false);
    announced = event.is_object() && event.value("event", "") == "radar:todos-changed" &&
                event.value("payload", json()) == json{{"added", 1}, {"updated", 0}};
  }
  EXPECT_TRUE(announced);
  (void)watcher->kill(SIGKILL);
  (void)watcher->wait_for(kArrivalLimit);
}

// A message from a messaging chat through the running program's adapter, conversation workers and the
// pinned agent runtime: the turn runs as a runtime turn on the chat's thread, reaches the scripted model, and
// its reply reaches the chat once and is acknowledged.
class DesktopChatOverAChannel : public DesktopChat {
 protected:
  // A channel turn names no model: the Auto strategy routes it, here to the scripted model.
  void route_channel_turns_to_the_scripted_model() {
    const json target = {{"provider_id", "acme"}, {"model_id", "up-model"}};
    const json strategy = {{"id", "auto"}, {"display_name", "Auto"}, {"fast", target}, {"strong", target}, {"threshold", 3}};
    ASSERT_EQ(bridge({"upsert_strategy", json{{"strategy", strategy}}.dump()}).value("ok", false), true);
    model_.push(ScriptedResponses::text(std::vector<std::string>{"Hello ", "from the model"}));
  }

  // The only conversation once its reply is acknowledged, with the checks every channel shares: one
  // completed runtime turn of `text` whose request reached the model.
  json answered_conversation(const std::string& text) {
    json view;
    EXPECT_TRUE(eventually(
        [&] {
          const json listed = bridge({"channel_list_conversations"}).value("result", json::array());
          if (listed.empty()) return false;
          view = bridge({"channel_load_conversation", json{{"conversationId", listed[0]["id"]}}.dump()})
                     .value("result", json());
          for (const auto& delivery : view.value("deliveries", json::array())) {
            if (delivery.value("kind", "") == "reply" && delivery.value("status", "") == "acknowledged") return true;
          }
          return false;
        },
        std::chrono::seconds(120)))
        << view.dump();
    const json turns = view.value("turns", json::array());
    EXPECT_EQ(turns.size(), 1u) << view.dump();
    if (turns.size() != 1) return view;
    const json& turn = turns[0];
    EXPECT_EQ(turn["text"], text);
    EXPECT_EQ(turn["status"], "completed") << turn.dump();
    EXPECT_TRUE(turn["nativeTurnId"].is_string()) << turn.dump();
    EXPECT_TRUE(turn["runtimeGeneration"].is_string()) << turn.dump();
    EXPECT_TRUE(turn["model"]["id"].is_string()) << turn.dump();
    const auto bodies = model_.bodies();
    EXPECT_EQ(bodies.size(), 1u);
    if (!bodies.empty()) {
      EXPECT_NE(bodies[0]["input"].dump().find(text), std::string::npos) << bodies[0].dump();
    }
    return view;
  }
};

class DesktopChatOverTelegram : public DesktopChatOverAChannel {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopChat::SetUp());
    if (IsSkipped()) return;  // without the pinned runtime there is no program to start again
    // The Bot API stand-in is named by the environment, so the program starts again with it.
    ASSERT_NO_FATAL_FAILURE(restart_with(telegram_.environment()));
  }

  test::FakeTelegram telegram_;
};

TEST_F(DesktopChatOverTelegram, AMessageBecomesARuntimeTurnWhoseReplyReachesTheChatOnce) {
  ASSERT_NO_FATAL_FAILURE(route_channel_turns_to_the_scripted_model());
  ASSERT_EQ(bridge({"write_telegram_config", R"({"botToken":"123:abc","chatId":"42"})"}).value("ok", false), true);
  telegram_.push_message(42, "hi");
  ASSERT_NO_FATAL_FAILURE(answered_conversation("hi"));

  const std::vector<json> sent = telegram_.sent_messages();
  ASSERT_EQ(sent.size(), 1u) << json(sent).dump();
  EXPECT_EQ(sent[0]["chat_id"], "42");
  EXPECT_EQ(sent[0].value("text", ""), "🤖 Hello from the model") << sent[0].dump();
}

// The same through the fake WhatsApp sidecar in self-chat mode: the reply goes out under its delivery's
// wire id.
class DesktopChatOverWhatsApp : public DesktopChatOverAChannel {
 protected:
  void SetUp() override {
    std::filesystem::remove(control_file());
    ASSERT_NO_FATAL_FAILURE(DesktopChat::SetUp());
    if (IsSkipped()) return;  // without the pinned runtime there is no program to start again
    ASSERT_NO_FATAL_FAILURE(restart_with(sidecar_));
  }
  void TearDown() override {
    DesktopChatOverAChannel::TearDown();
    std::filesystem::remove(control_file());
  }
  fs::path control_file() const { return sidecar_.at("TAVRIN_FAKE_WHATSAPP_CONTROL"); }

  const std::map<std::string, std::string> sidecar_ = test::fake_whatsapp_sidecar_environment("wa-chat");
};

TEST_F(DesktopChatOverWhatsApp, ASelfChatMessageIsAnsweredUnderItsWireIdOnce) {
  constexpr const char* kOwn = "15550102030@s.whatsapp.net";
  ASSERT_NO_FATAL_FAILURE(route_channel_turns_to_the_scripted_model());
  ASSERT_EQ(bridge({"write_whatsapp_config", R"({"mode":"self-chat","allowed":[]})"}).value("ok", false), true);
  test::FakeWhatsAppControl control;
  ASSERT_TRUE(control.connect(control_file()));
  control.send({{"do", "pair"}, {"phone", "15550102030:4@s.whatsapp.net"}, {"lid", "777:4@lid"}});
  control.send({{"do", "message"}, {"id", "IN1"}, {"chat", kOwn}, {"sender", kOwn}, {"fromMe", true},
                {"timestamp", 1767000000}, {"message", {{"conversation", "hi"}}}});
  const json view = answered_conversation("hi");

  const std::vector<json> sends = control.requests("send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["to"], kOwn);
  EXPECT_EQ(sends[0]["text"], "🤖 Hello from the model");
  const json reply = view["deliveries"].back();
  EXPECT_EQ(reply["kind"], "reply");
  EXPECT_EQ(sends[0]["messageId"], reply["wireId"]) << reply.dump();
}

// A message from a Slack channel through the running program's Socket Mode adapter, conversation workers
// and the pinned agent runtime: the envelope is acknowledged once the message is admitted, the turn runs as a
// runtime turn, and its reply is posted once and acknowledged by its receipt, while Slack's echo of that
// post is acknowledged at Slack and admits nothing.
class DesktopChatOverSlack : public DesktopChat {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopChat::SetUp());
    if (IsSkipped()) return;  // without the pinned runtime there is no program to start again
    ASSERT_NO_FATAL_FAILURE(restart_with(slack_.environment()));
  }

  test::FakeSlack slack_;
};

TEST_F(DesktopChatOverSlack, AMessageBecomesARuntimeTurnWhoseReplyIsPostedOnce) {
  const std::string envelope = slack_.push_message("C1", "U1", "hi");
  ASSERT_EQ(bridge({"write_slack_config", R"({"botToken":"xoxb-test","appToken":"xapp-test","allowedUserId":"U1"})"})
                .value("ok", false),
            true);

  json view;
  ASSERT_TRUE(eventually(
      [&] {
        const json listed = bridge({"channel_list_conversations"}).value("result", json::array());
        if (listed.empty()) return false;
        view = bridge({"channel_load_conversation", json{{"conversationId", listed[0]["id"]}}.dump()})
                   .value("result", json());
        auto reply = in_program_database(root_, root_ / "data" / "Tavrin" / "profiles" / kDesktopAccount,
                                         [](database::Connection& c) {
                                           return c.query_text("SELECT group_concat(status||' '||COALESCE(evidence,'-')) "
                                                               "FROM channel_deliveries WHERE kind='reply'");
                                         });
        return reply && *reply == "acknowledged provider_accepted";
      },
      std::chrono::seconds(120)))
      << view.dump();
  EXPECT_EQ(slack_.acknowledgements().at(0), envelope);
  ASSERT_EQ(view["turns"].size(), 1u) << "the echo of the reply admitted nothing";
  EXPECT_EQ(view["turns"][0]["text"], "hi");

  const std::vector<json> posts = slack_.posts();
  ASSERT_EQ(posts.size(), 1u) << json(posts).dump();
  EXPECT_EQ(posts[0]["channel"], "C1");
  EXPECT_TRUE(posts[0].value("text", "").starts_with("🤖 ")) << posts[0].dump();
  EXPECT_EQ(posts[0]["metadata"]["event_type"], "tavrin_channel_delivery");
  EXPECT_TRUE(eventually([&] { return slack_.acknowledgements().size() == 2; })) << "the echo's envelope";
}

}  // namespace
}  // namespace tavrin::e2e
