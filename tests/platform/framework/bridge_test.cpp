#include "platform/framework/bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/websocket.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/harness.hpp"
#include "platform/framework/interface_channel.hpp"
#include "platform/framework/plugins.hpp"
#include "platform/process.hpp"
#include "support/bridge_client.hpp"
#include "support/other_account.hpp"
#include "support/run_program.hpp"

namespace tavrin::platform::framework {
namespace {

using nlohmann::json;
using test::BridgeClient;
using testing::eventually;
using testing::RunningApp;
using testing::ScopedEnv;
using testing::TempDir;

// A headless program with one command, a tray and a main window whose close the handler prevents.
std::filesystem::path bridge_program();
// Everything a descriptor gives until its writers are gone or `until` is in what it read (below).
std::string read_until(int fd, const std::string& until = {});

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_runtime_.start(2);
    AppBuilder builder(testing::main_window_config());
    builder.executor(app_runtime_.executor());
    builder.plugin(notification_plugin())
        .plugin(global_shortcut_plugin([this](const AppHandle&, const Shortcut& s, ShortcutState state) {
          record("shortcut " + s.to_string() + (state == ShortcutState::Pressed ? " pressed" : " released"));
        }))
        .invoke_handler([this](const AppHandle& app, Invoke& invoke) {
          if (invoke.command == "greet") {
            std::string name = invoke.arguments().value("name", "nobody");
            invoke.resolver.resolve({{"greeting", "Hello " + name}});
            (void)app.emit("greeted", {{"name", name}});
            return true;
          }
          // Posts two chunks on its channel, answers, then finds the channel closed.
          if (invoke.command == "stream") {
            auto chunks =
                InterfaceChannel::from_argument(app.channel_routes(), invoke.arguments().value("onChunk", json()));
            if (!chunks) {
              invoke.resolver.reject("no channel");
              return true;
            }
            nlohmann::ordered_json first = {{"type", "text-delta"}, {"delta", "Hel"}};
            nlohmann::ordered_json second = {{"type", "text-delta"}, {"delta", "lo"}};
            const bool delivered = chunks->post(first) && chunks->post(second);
            invoke.resolver.resolve(delivered);
            record(chunks->post(first) ? "posted after answer" : "closed after answer");
            return true;
          }
          // Answers the keys its arguments' text repeated, as "path/key".
          if (invoke.command == "repeats") {
            json seen = json::array();
            if (invoke.repeated_keys) {
              for (const RepeatedKey& key : *invoke.repeated_keys) {
                std::string where;
                for (const std::string& token : key.object) where += token + "/";
                seen.push_back(where + key.key);
              }
            }
            invoke.resolver.resolve(seen);
            return true;
          }
          // Answers once the test releases it (the Time machine's deletion is answered by a restart).
          if (invoke.command == "slow" || invoke.command == "delete_timeline_data") {
            std::lock_guard lock(mutex_);
            held_ = invoke.resolver;
            return true;
          }
          // A replay's outcome: the one its context gives.
          if (invoke.command == "replay_workflow") {
            invoke.resolver.resolve(nlohmann::ordered_json::parse(invoke.arguments().value("context", "null")));
            return true;
          }
          // Fails with the text its arguments give, as a command's body would.
          if (invoke.command == "fail_with" || invoke.command == "feedback_submit") {
            invoke.resolver.reject(invoke.arguments().value("text", ""));
            return true;
          }
          // The chat form's commands: one provider, any thread, and a turn per message: "fail" fails in its
          // stream, "hold" waits for the test, anything else is its own answer.
          if (invoke.command == "list_providers") {
            json listed = json::array();
            std::lock_guard lock(mutex_);
            for (const std::string& id : providers_) listed.push_back(json{{"id", id}});
            invoke.resolver.resolve(listed);
            return true;
          }
          // A chat asked "signed out" meets a program nobody is signed in to.
          const std::string signed_out = "tavrin_home unavailable; can't open app db";
          if (invoke.command == "chat_upsert_thread") {
            if (invoke.arguments().value("title", "") == "signed out") {
              invoke.resolver.reject(signed_out);
            } else {
              invoke.resolver.resolve(json());
            }
            return true;
          }
          // Thread t1 keeps acme/m; t2 keeps gone/m, of a provider deleted since; t-ended keeps acme/m, and its
          // turn has always ended by the time it is interrupted.
          if (invoke.command == "chat_load_all") {
            const json model{{"kind", "model"}, {"providerId", "acme"}, {"modelId", "m"}};
            const json gone{{"kind", "model"}, {"providerId", "gone"}, {"modelId", "m"}};
            invoke.resolver.resolve(json{{"threads", json::array({json{{"id", "t1"}, {"model", model}},
                                                                  json{{"id", "t2"}, {"model", gone}},
                                                                  json{{"id", "t-ended"}, {"model", model}}})}});
            return true;
          }
          // The chats' histories; a turn whose question is "unkept" is refused its save (in the database's words
          // for a full disk with "unkept on a full disk"), and one whose question is "deleted" finds its chat
          // deleted meanwhile: its messages are written all the same, under no chat.
          if (invoke.command == "chat_load_messages") {
            std::lock_guard lock(mutex_);
            if (quitting_) {
              invoke.resolver.reject("The program is quitting");
              return true;
            }
            const auto found = histories_.find(invoke.arguments().value("threadId", ""));
            invoke.resolver.resolve(found == histories_.end() ? json() : found->second);
            return true;
          }
          if (invoke.command == "chat_save_messages") {
            const json messages = invoke.arguments().value("messages", json());
            const json last_question = messages.size() >= 2 ? messages[messages.size() - 2] : json();
            const std::string asked = last_question.is_object() ? last_question.value("parts", json::array()).dump() : "";
            if (asked.find("unkept on a full disk") != std::string::npos) {
              invoke.resolver.reject("app sqlite call: Error(\"database or disk is full\")");
              return true;
            }
            if (asked.find("unkept") != std::string::npos) {
              invoke.resolver.reject("The chat could not be saved");
              return true;
            }
            std::lock_guard lock(mutex_);
            if (quitting_) {
              invoke.resolver.reject("The program is quitting");
              return true;
            }
            histories_[invoke.arguments().value("threadId", "")] = messages;
            const bool deleted = last_question.is_object() &&
                                 last_question.value("parts", json::array()).dump().find("deleted") != std::string::npos;
            invoke.resolver.resolve(deleted ? 0 : 1);
            return true;
          }
          if (invoke.command == "chat_delete_thread") {
            record("delete " + invoke.arguments().value("threadId", ""));
            std::lock_guard lock(mutex_);
            histories_.erase(invoke.arguments().value("threadId", ""));
            invoke.resolver.resolve(json());
            return true;
          }
          if (invoke.command == "cancel_message") {
            record("cancel " + invoke.arguments().value("threadId", ""));
            if (invoke.arguments().value("threadId", "") == "t-ended") {
              invoke.resolver.reject("could not interrupt the turn: app-server error: no active turn to interrupt (code -32600)");
              return true;
            }
            invoke.resolver.resolve(json());
            return true;
          }
          if (invoke.command == "send_message") {
            auto chunks =
                InterfaceChannel::from_argument(app.channel_routes(), invoke.arguments().value("onChunk", json()));
            const json messages = invoke.arguments().value("messages", json::array());
            const std::string text = messages.empty() ? "" : messages[0].value("content", "");
            if (!chunks) {
              invoke.resolver.reject("no channel");
            } else if (text == "hold") {
              std::lock_guard lock(mutex_);
              held_turn_.emplace(*chunks, invoke.resolver);
            } else if (text == "which") {
              const json model = invoke.arguments().value("model", json::object());
              (void)chunks->post(nlohmann::ordered_json{
                  {"type", "text-delta"},
                  {"delta", model.value("providerId", "") + "/" + model.value("modelId", "") + "\n"}});
              invoke.resolver.resolve(json());
            } else if (text == "huge") {
              // An answer that, with the history, is more than the bridge carries in one message.
              for (int i = 0; i < 3; ++i) {
                (void)chunks->post(nlohmann::ordered_json{{"type", "text-delta"}, {"delta", std::string(22 << 20, 'a')}});
              }
              invoke.resolver.resolve(json());
            } else if (text == "quit") {
              // The program quits during the turn: no command after it is answered.
              std::lock_guard lock(mutex_);
              quitting_ = true;
              invoke.resolver.reject("Tavrin quit before the answer was finished.");
            } else if (text == "approve") {
              // A card offering the decisions its request takes, as the runtime's command approvals do.
              nlohmann::ordered_json card = {{"type", "data-approval-request"}, {"id", "3:2"}};
              card["data"] = {{"command", "ls"},
                              {"requestId", "3:2"},
                              {"availableDecisions", nlohmann::ordered_json::array({"cancel", "accept"})}};
              (void)chunks->post(card);
              invoke.resolver.resolve(json());
            } else if (text == "ask") {
              nlohmann::ordered_json card = {{"type", "data-user-input-request"}, {"id", "5:4"}};
              nlohmann::ordered_json blue = {{"label", "Blue"}, {"description", "calm"}};
              nlohmann::ordered_json red = {{"label", "Red"}};
              nlohmann::ordered_json question = {{"id", "colour"}, {"question", "Which colour?"}};
              question["options"] = nlohmann::ordered_json::array({blue, red});
              card["data"] = {{"requestId", "5:4"}, {"questions", nlohmann::ordered_json::array({question})}};
              (void)chunks->post(card);
              invoke.resolver.resolve(json());
            } else if (text == "signed out") {
              invoke.resolver.reject(signed_out);
            } else if (text == "busy") {
              invoke.resolver.reject("This conversation is still finishing its previous turn. Try again when it has stopped.");
            } else if (text == "fail") {
              (void)chunks->post(nlohmann::ordered_json{
                  {"type", "error"}, {"errorText", json{{"cause", "The provider refused the key."}}.dump()}});
              invoke.resolver.resolve(json());
            } else {
              (void)chunks->post(nlohmann::ordered_json{{"type", "text-delta"}, {"delta", text}});
              invoke.resolver.resolve(json());
            }
            return true;
          }
          if (invoke.command == "refuse") {
            invoke.resolver.reject("Main window is unavailable");
            return true;
          }
          // Members deliberately out of key order, nested too.
          if (invoke.command == "ordered") {
            nlohmann::ordered_json result = {{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}};
            invoke.resolver.resolve(result);
            return true;
          }
          if (invoke.command == "long_failure") {
            invoke.resolver.reject(std::string(10'000, 'e'));
            return true;
          }
          if (invoke.command == "long_record") {
            invoke.resolver.reject(nlohmann::json{{"cause", "c"}, {"requests", std::string(10'000, 'r')}}.dump());
            return true;
          }
          if (invoke.command == "busy") {
            nlohmann::ordered_json failure = {{"message", "Try again."}, {"code", "busy"}};
            invoke.resolver.reject(failure);
            return true;
          }
          if (invoke.command == "lacking") {
            nlohmann::ordered_json failure = {{"code", "permission"},
                                              {"message", "Allow the recording first"},
                                              {"missing", json::array({"accessibility", "input"})}};
            invoke.resolver.reject(failure);
            return true;
          }
          if (invoke.command == "odd_failure") {
            invoke.resolver.reject(nlohmann::ordered_json{{"code", 7}});
            return true;
          }
          return false;
        })
        .on_window_event([this](const Window& window, WindowEvent& event) {
          if (event.kind() != WindowEventKind::CloseRequested) return;
          record("close requested " + window.label());
          event.prevent_close();
          (void)window.hide();
        })
        .setup([this](const AppHandle& app) -> Status {
          Menu menu{{MenuItem::item("show", "Open Tavrin"), MenuItem::separator(),
                     MenuItem::submenu("Replay Workflow", {MenuItem::item("replay-no-workflows", "No Workflows", false)}),
                     MenuItem::item("quit", "Exit")}};
          TrayIconConfig tray{"tavrin", std::nullopt, "Tavrin", menu, {}, {}, {}};
          tray.on_menu_event = [this](const AppHandle&, const MenuEvent& e) { record("menu " + e.id); };
          tray.on_tray_icon_event = [this](const AppHandle&, const TrayIconEvent& e) {
            if (e.kind == TrayIconEvent::Kind::DoubleClick && e.button == MouseButton::Left) record("icon double-click");
          };
          TAVRIN_RETURN_IF_ERROR(app.create_tray(std::move(tray)));
          return app.state<GlobalShortcuts>()->register_shortcut("Escape");
        });
    builder.command_catalog([] { return std::vector<CommandListing>{{"greet", true, "name:text ?loud:bool"}, {"planned", false},
                                                  {"submit", true, "report:{Report} ?id:uuid"},
                                                  {"tally", true, "*level:u32"}, {"save_attachment", true}};
    });
    builder.bridge_limits(limits_);
    auto app = std::move(builder).build();
    ASSERT_TRUE(app) << app.error().what();
    running_.emplace(std::move(*app));
    ASSERT_TRUE(handle().bridge_info());
  }

  const AppHandle& handle() { return running_->handle(); }
  BridgeInfo info() { return *handle().bridge_info(); }

  // The bridge's run of `command`, which the program holds unanswered while `meanwhile` runs.
  template <class F>
  test::ProgramRun run_while_held(const std::string& command, F&& meanwhile) {
    test::ProgramRun run;
    std::thread caller(
        [&] { run = test::run_program(bridge_program(), {command}, {{"XDG_RUNTIME_DIR", runtime_.path().string()}}); });
    const bool held = eventually([&] {
      std::lock_guard lock(mutex_);
      return held_.has_value();
    });
    EXPECT_TRUE(held) << command << " never reached the program";
    if (held) meanwhile();
    caller.join();
    return run;
  }

  // `--chat --thread <thread> hold`, its answer on a pipe whose read end lands in `answer`, once the program
  // holds the turn (`post_held` sends it pieces of the answer).
  Result<ChildProcess> start_held_chat(const std::string& thread, UniqueFd& answer) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe2 failed");
    answer = UniqueFd(out[0]);
    ProcessOptions options;
    options.program = bridge_program();
    options.args = {"--chat", "--thread", thread, "hold"};
    options.env = std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime_.path().string()}};
    options.stdin_mode = Stdio::null;
    options.stdout_mode = Stdio::fd;
    options.stdio_fds[1] = out[1];
    options.stderr_mode = Stdio::pipe;
    auto child = spawn_process(options);
    ::close(out[1]);
    if (!child) return child;
    if (!eventually([&] {
          std::lock_guard lock(mutex_);
          return held_turn_.has_value();
        })) {
      return fail("the chat's turn never reached the program");
    }
    return child;
  }
  bool post_held(const std::string& delta) {
    std::lock_guard lock(mutex_);
    return held_turn_->first.post(nlohmann::ordered_json{{"type", "text-delta"}, {"delta", delta}});
  }
  // A held chat of `thread` whose reader takes the answer's first line and then closes the pipe before the
  // second arrives: what the bridge said on standard error, once it has ended with status 1.
  void close_the_reader_mid_answer(const std::string& thread, std::string& said) {
    UniqueFd answer_fd;
    auto child = start_held_chat(thread, answer_fd);
    ASSERT_TRUE(child) << child.error().what();
    ASSERT_TRUE(post_held("First\n"));
    EXPECT_EQ(read_until(answer_fd.get(), "First\n"), "First\n");
    answer_fd.reset();
    ASSERT_TRUE(post_held("Second\n"));
    said = read_until(child->stderr_pipe().get());
    EXPECT_EQ(child->wait(), 1u) << said;
  }

  std::unique_ptr<BridgeClient> client(bool authenticate = true) {
    auto connected = BridgeClient::connect(info(), authenticate);
    EXPECT_TRUE(connected) << connected.error().what();
    return connected ? std::move(*connected) : nullptr;
  }

  void record(std::string what) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(what));
  }
  std::vector<std::string> log() {
    running_->on_main([] { return 0; });
    std::lock_guard lock(mutex_);
    return log_;
  }

  BridgeLimits limits_;
  TempDir runtime_;
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::optional<InvokeResolver> held_;  // the slow command's, until the test answers it
  std::optional<std::pair<InterfaceChannel, InvokeResolver>> held_turn_;  // a held turn's chunks and answer
  std::map<std::string, json> histories_;  // the chats' saved messages, by thread
  std::vector<std::string> providers_{"acme"};  // the ids list_providers answers
  bool quitting_ = false;  // after a turn of "quit": the chats' loads and saves are refused
  Runtime app_runtime_;  // the program's executor: started after the runtime folder is set, ended before it goes
  std::optional<RunningApp> running_;
};

TEST_F(BridgeTest, CommandsAreAnsweredAndEventsArrive) {
  auto c = client();
  ASSERT_TRUE(c);
  auto answer = c->call("greet", {{"name", "Ada"}});
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ(*answer, (json{{"id", 1}, {"ok", true}, {"result", {{"greeting", "Hello Ada"}}}}));
  auto event = c->next_event("greeted");
  ASSERT_TRUE(event) << event.error().what();
  EXPECT_EQ(*event, (json{{"name", "Ada"}}));

  struct Case {
    json request;
    json answer;
  };
  const Case cases[] = {
      {{{"id", "r"}, {"cmd", "refuse"}}, {{"id", "r"}, {"ok", false}, {"error", "Main window is unavailable"}}},
      {{{"id", 3}, {"cmd", "nope"}}, {{"id", 3}, {"ok", false}, {"error", "Command nope not found"}}},
      {{{"id", 4}, {"cmd", "greet"}, {"args", {1, 2}}}, {{"id", 4}, {"ok", false}, {"error", "args must be an object"}}},
      {{{"id", 5}, {"what", "?"}}, {{"id", 5}, {"ok", false}, {"error", "unknown message"}}},
      {json::array({1}), {{"id", nullptr}, {"ok", false}, {"error", "malformed message"}}},
  };
  for (const auto& c2 : cases) {
    ASSERT_TRUE(c->send(c2.request));
    auto got = c->receive_answer();
    ASSERT_TRUE(got) << c2.request.dump();
    EXPECT_EQ(*got, c2.answer);
  }
  // A refusal quotes a huge input by its beginning and its length, never whole.
  ASSERT_TRUE(c->send({{"id", 6}, {"cmd", std::string(100'000, 'a')}}));
  auto long_name = c->receive_answer();
  ASSERT_TRUE(long_name);
  const std::string error = long_name->value("error", "");
  EXPECT_TRUE(error.starts_with("Command aaaa")) << error.substr(0, 80);
  EXPECT_TRUE(error.ends_with("… (100000 bytes) not found")) << error.substr(error.size() > 80 ? error.size() - 80 : 0);
  EXPECT_LT(error.size(), 400u);
  // A command's own failure text past 1 KB goes out by its beginning and its length, within 1 KB.
  ASSERT_TRUE(c->send({{"id", 7}, {"cmd", "long_failure"}}));
  auto long_failure = c->receive_answer();
  ASSERT_TRUE(long_failure);
  const std::string cut = long_failure->value("error", "");
  EXPECT_TRUE(cut.starts_with("eeee")) << cut.substr(0, 80);
  EXPECT_TRUE(cut.ends_with("… (10000 bytes)")) << cut.substr(cut.size() > 80 ? cut.size() - 80 : 0);
  EXPECT_LE(cut.size(), 1024u);
  // A failed turn's own record goes whole, so the caller can still read it by its members.
  ASSERT_TRUE(c->send({{"id", 8}, {"cmd", "long_record"}}));
  auto record = c->receive_answer();
  ASSERT_TRUE(record);
  EXPECT_EQ(nlohmann::json::parse(record->value("error", "{}")).value("cause", ""), "c");
}

// The exact text the caller receives, member order included.
constexpr std::string_view kOrderedAnswer = R"({"id":1,"ok":true,"result":{"zeta":1,"alpha":{"y":2,"b":3}}})";
constexpr std::string_view kBusyAnswer = R"({"id":1,"ok":false,"error":{"message":"Try again.","code":"busy"}})";

TEST_F(BridgeTest, AnswersKeepTheirMembersInTheCommandsOrder) {
  auto c = client();
  ASSERT_TRUE(c);
  auto ordered = c->call_ordered("ordered");
  ASSERT_TRUE(ordered) << ordered.error().what();
  EXPECT_EQ(ordered->dump(), kOrderedAnswer);
  // A structured failure arrives as that structure, not as its JSON text.
  auto busy = c->call_ordered("busy");
  ASSERT_TRUE(busy) << busy.error().what();
  EXPECT_EQ(busy->value("ok", true), false);
  EXPECT_EQ(busy->at("error").dump(), R"({"message":"Try again.","code":"busy"})");
}

TEST_F(BridgeTest, ConnectionsWithoutTheTokenAreClosed) {
  const std::string first_messages[] = {
      json{{"id", 1}, {"cmd", "greet"}}.dump(),
      json{{"token", std::string(64, '0')}}.dump(),
      json{{"token", info().token.substr(0, 63)}}.dump(),
      "not json",
  };
  for (const auto& first : first_messages) {
    auto c = client(false);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_text(first));
    (void)c->send(json{{"id", 2}, {"cmd", "greet"}});
    EXPECT_TRUE(c->closed()) << first;
    EXPECT_FALSE(c->receive_answer(std::chrono::milliseconds(0))) << first;
  }
  EXPECT_EQ(handle().bridge_clients(), 0u);
}

// A message nested past the parser's limit, in its arguments or in its id, is refused as malformed under
// the id it named, and the connection goes on serving.
TEST_F(BridgeTest, TooDeepMessagesAreRefusedAndTheConnectionStays) {
  auto c = client();
  ASSERT_TRUE(c);
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    bool accepted;
    json refused_id = nullptr;
    std::string_view reason = "nested deeper than";
  };
  // The message is level 1; "args" level 2 with its member "x" below it; the id level 2.
  const Case cases[] = {
      {R"({"id":7,"cmd":"greet","args":{"x":)" + arrays(kMaxJsonDepth - 2) + "}}", true},
      {R"({"id":7,"cmd":"greet","args":{"x":)" + arrays(kMaxJsonDepth - 1) + "}}", false, 7},
      {R"({"id":7,"cmd":"greet","args":{"x":)" + arrays(5000) + "}}", false, 7},
      {R"({"cmd":"greet","args":{"x":)" + arrays(5000) + R"(},"id":"call-8"})", false, "call-8"},
      {R"({"cmd":"greet","id":)" + arrays(kMaxJsonDepth - 1) + "}", true},
      {R"({"cmd":"greet","id":)" + arrays(kMaxJsonDepth) + "}", false},
      {R"({"cmd":"greet","id":)" + arrays(5000) + "}", false},
      {R"({"cmd":"greet","id":9,"args":{"x":)" + arrays(5000) + "}", false},  // cut short: not JSON
      // A lone surrogate escape is no text, but the caller's id still comes back.
      {R"({"id":11,"cmd":"greet","args":{"name":"\ud800"}})", false, 11, "surrogate"},
      {R"({"cmd":"greet","args":{"name":"a\uDC00\ud83d"},"id":"s-12"})", false, "s-12", "surrogate"},
      {R"({"id":13,"cmd":"greet","args":{"name":"\ud83d\ude00"}})", true},
      {R"({"id":"\ud800","cmd":"greet"})", false, nullptr, "surrogate"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->send_text(k.text));
    auto got = c->receive_answer();
    ASSERT_TRUE(got) << k.text.size();
    if (k.accepted) {
      EXPECT_EQ(got->value("ok", false), true) << got->dump();
      continue;
    }
    EXPECT_EQ(got->at("id"), k.refused_id) << k.text.substr(0, 40);
    EXPECT_EQ(got->at("ok"), false);
    const std::string error = got->value("error", "");
    EXPECT_TRUE(error.starts_with("malformed message: invalid JSON at byte ")) << error;
    EXPECT_NE(error.find(k.reason), std::string::npos) << error;
  }
  auto answer = c->call("greet", {{"name", "Ada"}});
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ(answer->at("result"), (json{{"greeting", "Hello Ada"}}));
}

// The parsed arguments keep a repeated key's last value; the command also learns which keys its text
// repeated, from its arguments only.
TEST_F(BridgeTest, ACommandLearnsTheKeysItsArgumentsRepeated) {
  auto c = client();
  ASSERT_TRUE(c);
  const std::pair<std::string, json> cases[] = {
      {R"({"id":1,"cmd":"repeats","args":{"c":{"id":1,"id":2},"n":1,"n":2}})", json{"c/id", "n"}},
      {R"({"id":1,"cmd":"repeats","cmd":"repeats","args":{"c":{"id":1}}})", json::array()},
      {R"({"id":1,"cmd":"repeats","args":{"c":{"id":1,"id":2}},"args":{"d":[{"k":1,"k":2}]}})", json{"d/0/k"}},
  };
  for (const auto& [text, keys] : cases) {
    ASSERT_TRUE(c->send_text(text));
    auto got = c->receive_answer();
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->value("result", json()), keys) << text;
  }
}

// Two places for connections without the token, and a deadline no test reaches.
class BridgeWaitingCapTest : public BridgeTest {
 protected:
  BridgeWaitingCapTest() {
    limits_.max_unauthenticated = 2;
    limits_.token_deadline = std::chrono::minutes(10);
  }
};

TEST_F(BridgeWaitingCapTest, ANewcomerTakesThePlaceOfTheOldestConnectionWithoutTheToken) {
  auto first = client(false);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return handle().bridge_waiting_for_token() == 1; }));
  auto second = client(false);
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([&] { return handle().bridge_waiting_for_token() == 2; }));
  // The places are full: the oldest holder is closed, and the newcomer who shows the token is served.
  auto third = client(false);
  ASSERT_TRUE(third);
  EXPECT_TRUE(first->closed());
  ASSERT_TRUE(third->send(json{{"token", info().token}}));
  EXPECT_TRUE(third->call("greet"));
  EXPECT_EQ(handle().bridge_waiting_for_token(), 1u);
  EXPECT_FALSE(second->closed(std::chrono::milliseconds(0)));
  // A place given up is free again.
  second.reset();
  EXPECT_TRUE(eventually([&] { return handle().bridge_waiting_for_token() == 0; }));
}

TEST_F(BridgeTest, AnotherAccountIsTurnedAwayAtOnce) {
  TAVRIN_NEED_OTHER_ACCOUNT();
  const std::string url = "http://127.0.0.1:" + std::to_string(info().port) + std::string(kBridgePath);
  // Our own account reaches the route, which wants an upgrade.
  EXPECT_EQ(test::status_seen_by_own_account(url), "426");
  EXPECT_EQ(test::status_seen_by_other_account(url), "000");
}

// Deadlines that pass at once: whoever does not send straight away is closed.
class BridgeTokenDeadlineTest : public BridgeTest {
 protected:
  BridgeTokenDeadlineTest() { limits_.token_deadline = std::chrono::milliseconds(1); }
};
class BridgeRequestDeadlineTest : public BridgeTest {
 protected:
  BridgeRequestDeadlineTest() { limits_.request_deadline = std::chrono::milliseconds(1); }
};

TEST_F(BridgeTokenDeadlineTest, ConnectionsSilentAfterTheUpgradeAreClosed) {
  auto upgraded = client(false);
  ASSERT_TRUE(upgraded);
  EXPECT_TRUE(upgraded->closed());
  EXPECT_TRUE(eventually([&] { return handle().bridge_waiting_for_token() == 0; }));
}

TEST_F(BridgeRequestDeadlineTest, ConnectionsSilentBeforeTheUpgradeAreClosed) {
  // The server ends the connection, which reads as the end of the stream.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(info().port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval wait{10, 0};  // only a bound on a broken server; the close releases the read
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
}

TEST_F(BridgeTest, BridgeFileIsPrivateAndRemovedOnExit) {
  auto path = runtime_.path() / "Tavrin" / kBridgeFileName;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = read_bridge_file(path);
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(read->port, info().port);
  EXPECT_EQ(read->token, info().token);
  EXPECT_EQ(read->token.size(), 64u);

  handle().exit(0);
  ASSERT_TRUE(running_->wait_exit());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read_bridge_file(path).error().code(), "not_found");
}

// Before a restart the file says so, for the clients that come while the restarted program starts.
TEST_F(BridgeTest, BridgeFileSaysARestartIsUnderWay) {
  auto path = runtime_.path() / "Tavrin" / kBridgeFileName;
  handle().restart();
  ASSERT_TRUE(running_->wait_exit());
  EXPECT_EQ(read_bridge_file(path).error().code(), "restarting");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = read_file(path, 4096);
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text), (json{{"pid", ::getpid()}, {"restarting", true}}));
}

TEST_F(BridgeTest, UserActionsBecomeTheFrameworksEvents) {
  auto c = client();
  ASSERT_TRUE(c);
  const std::string huge(100'000, 'x');
  const std::string kinds =
      " (valid: deep-link <url>, inspect, shortcut <keys>, tray-icon <button>, tray-menu <item>, window <op>)";
  struct Case {
    json action;
    json answer;  // null: ok
  };
  const Case cases[] = {
      {{{"ui", "tray-menu"}, {"item", "quit"}}, nullptr},
      {{{"ui", "tray-menu"}, {"item", "replay-no-workflows"}}, "menu item replay-no-workflows is disabled"},
      // A wrong id is answered with the ids that work, and their texts (a user may type the text).
      {{{"ui", "tray-menu"}, {"item", "gone"}}, "no menu item gone; the items are show (Open Tavrin), quit (Exit)"},
      {{{"ui", "tray-icon"}, {"button", "left"}, {"double", true}}, nullptr},
      {{{"ui", "window"}, {"op", "show"}}, nullptr},
      {{{"ui", "window"}, {"op", "close"}}, nullptr},
      {{{"ui", "window"}, {"op", "close"}, {"label", "settings"}}, "window not found: settings"},
      {{{"ui", "shortcut"}, {"keys", "Escape"}}, nullptr},
      {{{"ui", "shortcut"}, {"keys", "Shift+Escape"}}, "shortcut not registered: Shift+Escape"},
      // A wrong kind or button is answered with the ones that work.
      {{{"ui", "juggle"}}, "unknown user action: juggle" + kinds},
      {{{"ui", "tray-icon"}, {"button", "fourth"}}, "unknown mouse button: fourth (valid: left, middle, right)"},
      // Outside input of any size is quoted by its beginning and its length.
      {{{"ui", "tray-menu"}, {"item", huge}},
       "no menu item " + short_excerpt(huge, kQuotedInputBytes) + "; the items are show (Open Tavrin), quit (Exit)"},
      {{{"ui", huge}}, "unknown user action: " + short_excerpt(huge, kQuotedInputBytes) + kinds},
  };
  for (const auto& action : cases) {
    auto answer = c->ui(action.action);
    ASSERT_TRUE(answer) << action.action.dump();
    if (action.answer.is_null()) {
      EXPECT_TRUE((*answer)["ok"].get<bool>()) << answer->dump();
    } else {
      EXPECT_EQ((*answer)["error"], action.answer) << action.action.dump();
    }
  }
  EXPECT_EQ(log(), (std::vector<std::string>{"menu quit", "icon double-click", "close requested main",
                                             "shortcut Escape pressed", "shortcut Escape released"}));

  // The prevented close kept the window; the handler hid it.
  auto seen = c->ui({{"ui", "inspect"}});
  ASSERT_TRUE(seen);
  const json& state = (*seen)["result"];
  ASSERT_EQ(state["windows"].size(), 1u);
  EXPECT_EQ(state["windows"][0]["label"], "main");
  EXPECT_EQ(state["windows"][0]["visible"], false);
  EXPECT_EQ(state["trays"][0]["menu"][3]["id"], "quit");
  EXPECT_EQ(state["shortcuts"], json::array({"Escape"}));
}

// Programs are built beside the test executables.
std::filesystem::path bridge_program() {
  if (std::getenv("TAVRIN_BINARY_DIR")) return test::built_program("tavrin-bridge");
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tavrin-bridge";
}

TEST_F(BridgeTest, CommandLineClientDrivesTheProgram) {
  auto program = bridge_program();
  std::map<std::string, std::optional<std::string>> env{{"XDG_RUNTIME_DIR", runtime_.path().string()}};

  auto ok = test::run_program(program, {"greet", R"({"name":"Lin"})"}, env);
  EXPECT_EQ(ok.status, 0u) << ok.err;
  EXPECT_EQ(json::parse(ok.out), (json{{"id", 1}, {"ok", true}, {"result", {{"greeting", "Hello Lin"}}}}));

  auto refused = test::run_program(program, {"refuse"}, env);
  EXPECT_EQ(refused.status, 1u);
  EXPECT_EQ(json::parse(refused.out)["error"], "Main window is unavailable");

  // An answer's text reaches the terminal as JSON with every control escaped, C1 and DEL as well as C0: no
  // escape sequence from a name or a message drives the terminal.
  auto controls = test::run_program(program, {"greet", R"({"name":"\u001b]0;t\u0007\u009b2J\u007f"})"}, env);
  EXPECT_EQ(controls.status, 0u) << controls.err;
  EXPECT_EQ(controls.out, "{\"id\":1,\"ok\":true,\"result\":{\"greeting\":\"Hello \\u001b]0;t\\u0007\\u009b2J\\u007f\"}}\n");

  auto ordered = test::run_program(program, {"ordered"}, env);
  EXPECT_EQ(ordered.status, 0u) << ordered.err;
  EXPECT_EQ(ordered.out, std::string(kOrderedAnswer) + "\n");
  auto busy = test::run_program(program, {"busy"}, env);
  EXPECT_EQ(busy.status, 1u) << busy.err;
  EXPECT_EQ(busy.out, std::string(kBusyAnswer) + "\n");

  auto clicked = test::run_program(program, {"--ui", "tray-menu", "show"}, env);
  EXPECT_EQ(clicked.status, 0u) << clicked.err;
  auto closed = test::run_program(program, {"--ui", "window", "close", "label=main"}, env);
  EXPECT_EQ(closed.status, 0u) << closed.err;
  EXPECT_EQ(log(), (std::vector<std::string>{"menu show", "close requested main"}));

  // A misspelt action is a wrong command line too, refused before it reaches the program.
  auto misspelt = test::run_program(program, {"--ui", "traymenu", "quit"}, env);
  EXPECT_EQ(misspelt.status, 2u) << misspelt.err;
  EXPECT_EQ(misspelt.out, "");
  EXPECT_TRUE(misspelt.err.starts_with("tavrin-bridge: unknown user action: traymenu (valid: deep-link <url>, inspect, "
                                       "shortcut <keys>, tray-icon <button>, tray-menu <item>, window <op>)\n"))
      << misspelt.err;

  // A menu click without its item is a command line short of a word.
  auto no_item = test::run_program(program, {"--ui", "tray-menu"}, env);
  EXPECT_EQ(no_item.status, 2u);
  EXPECT_TRUE(no_item.err.starts_with("tavrin-bridge: --ui tray-menu needs an item: tavrin-bridge --ui tray-menu "
                                      "<item> (tavrin-bridge --ui inspect lists the tray's menu)\n"))
      << no_item.err;
  auto no_op = test::run_program(program, {"--ui", "window"}, env);
  EXPECT_EQ(no_op.status, 2u);
  EXPECT_TRUE(no_op.err.starts_with("tavrin-bridge: --ui window needs an op: tavrin-bridge --ui window <op>\n"))
      << no_op.err;
  auto bad_args = test::run_program(program, {"greet", "[1]"}, env);
  EXPECT_EQ(bad_args.status, 2u);
  EXPECT_NE(bad_args.err.find("json-args must be a JSON object"), std::string::npos) << bad_args.err;
  auto broken_args = test::run_program(program, {"greet", R"({"name": Lin})"}, env);
  EXPECT_EQ(broken_args.status, 2u);
  EXPECT_NE(broken_args.err.find("json-args is not JSON: invalid JSON at byte "), std::string::npos) << broken_args.err;
  auto unknown_op = test::run_program(program, {"--ui", "window", "spin"}, env);
  EXPECT_EQ(unknown_op.status, 1u);
  EXPECT_NE((unknown_op.out + unknown_op.err)
                .find("unknown window op: spin (valid: close, focus, hide, minimize, scale <number>, show, "
                      "theme light|dark, unminimize)"),
            std::string::npos)
      << unknown_op.out << unknown_op.err;

  TempDir empty;
  auto nobody = test::run_program(program, {"greet"}, {{"XDG_RUNTIME_DIR", empty.path().string()}});
  EXPECT_EQ(nobody.status, 3u);
  EXPECT_NE(nobody.err.find("no desktop program is running"), std::string::npos) << nobody.err;

  // --events prints what is emitted until the program ends.
  test::ProgramRun events;
  ASSERT_TRUE(eventually([&] { return handle().bridge_clients() == 0; }));
  std::thread listener([&] { events = test::run_program(program, {"--events"}, env); });
  ASSERT_TRUE(eventually([&] { return handle().bridge_clients() == 1; }));
  ASSERT_TRUE(handle().emit("window-zoom-changed", {{"percent", 110}, {"max", 200}}));
  handle().exit(0);
  listener.join();
  EXPECT_EQ(events.status, 0u) << events.err;
  // Members arrive in the order the sender gave them.
  EXPECT_EQ(events.out, "{\"event\":\"window-zoom-changed\",\"payload\":{\"percent\":110,\"max\":200}}\n");
}

TEST_F(BridgeTest, CommandLineClientReadsArgumentsFromFilesAndStandardInput) {
  auto program = bridge_program();
  std::map<std::string, std::optional<std::string>> env{{"XDG_RUNTIME_DIR", runtime_.path().string()}};
  TempDir files;
  auto file = [&](const std::string& name, const std::string& text) {
    const auto path = files.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return "@" + path.string();
  };
  // Past the 128 KiB that one command-line argument may hold.
  const std::string long_name(300 * 1024, 'n');
  const std::string args_file = file("args.json", json{{"name", long_name}}.dump());
  const std::string broken_file = file("broken.json", R"({"name": Lin})");
  const std::string missing_file = "@" + (files.path() / "missing.json").string();
  const std::string folder = "@" + files.path().string();
  const std::string op_file = file("op.txt", "close\n");
  const std::string empty_file = file("empty.json", " \n");
  const std::string bom_file = file("bom.json", "\xEF\xBB\xBF{\"name\": \"Lin\"}\n");

  struct Case {
    std::vector<std::string> args;
    std::string input;
    uint32_t status;
    std::string out;  // standard output must contain this
    std::string err;  // standard error must contain this
  };
  const Case cases[] = {
      {{"greet", args_file}, "", 0, "\"greeting\":\"Hello " + long_name + "\"", ""},
      {{"greet", "-"}, R"({"name":"Lin"})", 0, R"("greeting":"Hello Lin")", ""},
      {{"greet", bom_file}, "", 0, R"("greeting":"Hello Lin")", ""},
      // The arguments reach the program as written, so it sees a member given twice.
      {{"repeats", R"({"n":1, "n":2})"}, "", 0, R"("result":["n"])", ""},
      {{"repeats", "-"}, R"({"c":{"id":1,"id":2},"d":[{"k":1,"k":2}]})", 0, R"("result":["c/id","d/0/k"])", ""},
      // The C1 controls (a terminal's eight-bit CSI) and DEL, which JSON keeps as they are, reach no terminal raw.
      {{"greet", R"({"name":"a\u009b31mb\u007f"})"}, "", 0, R"("greeting":"Hello a\u009b31mb\u007f")", ""},
      {{"greet", missing_file}, "", 2, "", "tavrin-bridge: cannot read " + missing_file + ": "},
      {{"greet", folder}, "", 2, "", "is not a regular file"},
      {{"greet", broken_file}, "", 2, "", broken_file + " is not JSON: invalid JSON at byte "},
      {{"greet", "-"}, "[1]", 2, "", "tavrin-bridge: greet: standard input must be a JSON object"},
      {{"greet", "-"}, "", 2, "", "tavrin-bridge: greet: standard input is empty: give the arguments as a JSON object"},
      {{"greet", empty_file}, "", 2, "", empty_file + " is empty: give the arguments as a JSON object ({} when"},
      {{"--ui", "window", op_file, "label=-"}, "main\n", 0, R"("ok":true)", ""},
      {{"--ui", "window", "-", "label=-"}, "close", 2, "", "standard input (-) can be read only once"},
      {{"--commands"}, "", 0,
       "greet            built          name:text ?loud:bool\nplanned          not available\nsave_attachment  built"
       "\nsubmit           built          report:{Report} ?id:uuid\n",
       ""},
      {{"--help", "greet"}, "", 0, "greet\n  arguments", ""},
      {{"--help", "greet"}, "", 0, "    name:text\n    ?loud:bool\n", ""},
      {{"--help", "planned"}, "", 0, "planned (not available in this build)\n  takes no arguments", ""},
      // A record the table names without members: where its members are to be learnt.
      {{"--help", "submit"}, "", 0,
       "  ({Report} lists no members here: the command checks them itself, and its answer to a call that\n"
       "  leaves one out names the member it misses)\n    report:{Report}\n",
       ""},
      // The mark of an optional argument that may not be null is told apart from "?".
      {{"--help", "tally"}, "", 0,
       "  (* marks an optional one too, which may be left out but not given as null)\n    *level:u32\n", ""},
      // The upload that carries a file as its body is not offered as a command without arguments.
      {{"--help", "save_attachment"}, "", 0,
       "save_attachment\n  takes a file's bytes with its thread-id, id and filename headers, as the interface sends "
       "them, which\n  tavrin-bridge cannot send; from a terminal, extract_attachment_text reads a document's text "
       "(the\n  README's Attachments shows it)\n",
       ""},
      {{"--help", "nope"}, "", 1, "", "tavrin-bridge: no command named nope (tavrin-bridge --commands lists them)\n"},
      {{"--help", "gret"}, "", 1, "", "no command named gret; did you mean greet? (tavrin-bridge --commands"},
      {{"--commands", "x"}, "", 2, "", "--commands takes no arguments"},
      {{"--help", "greet", "x"}, "", 2, "", "tavrin-bridge: --help takes one command at most\nusage: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto run = test::run_program(program, c.args, env, c.input);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
  // The window op and its label both came from outside the command line.
  EXPECT_EQ(log(), std::vector<std::string>{"close requested main"});
}

// The usage texts stay readable in an 80-column terminal: no line of --help, nor of a wrong command line's
// synopsis, is wider.
TEST_F(BridgeTest, UsageTextsFitAnEightyColumnTerminal) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"--bogus"}}) {
    SCOPED_TRACE(args.front());
    auto run = test::run_program(bridge_program(), args, {{"XDG_RUNTIME_DIR", runtime_.path().string()}});
    std::istringstream said(run.out + run.err);
    for (std::string line; std::getline(said, line);) EXPECT_LE(line.size(), 80u) << line;
  }
}

// The largest arguments a command takes (a 10 MiB file as a JSON array of byte values, some 40 MiB) reach
// the program whole; larger ones are refused before anything is sent, saying what was too large and the limit.
TEST_F(BridgeTest, CommandLineClientCarriesLargeArgumentsAndRefusesLargerOnesSayingTheLimit) {
  auto program = bridge_program();
  std::map<std::string, std::optional<std::string>> env{{"XDG_RUNTIME_DIR", runtime_.path().string()}};
  TempDir files;
  auto file = [&](const std::string& name, std::size_t bytes) {
    const auto path = files.path() / name;
    std::ofstream(path, std::ios::binary) << json{{"name", std::string(bytes, 'n')}}.dump();
    return "@" + path.string();
  };
  const std::size_t carried = 24u << 20;  // past the 16 MiB the server used to take
  auto run = test::run_program(program, {"greet", file("carried.json", carried)}, env, "");
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_NE(run.out.find("Hello " + std::string(carried, 'n') + "\""), std::string::npos) << run.out.substr(0, 200);
  EXPECT_EQ(run.err, "");

  // A file the bridge may read ({"name":"…"} at the limit), whose message with the command around it is not.
  run = test::run_program(program, {"greet", file("refused.json", kWebSocketServerMaxMessage - 11)}, env, "");
  EXPECT_EQ(run.status, 2u);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("tavrin-bridge: greet: its arguments are ")) << run.err;
  EXPECT_NE(run.err.find(" bytes as JSON, more than the 67108864 bytes (64 MiB) the bridge carries to the program\n"
                         "  send a smaller value or file\n"),
            std::string::npos)
      << run.err;
}

TEST_F(BridgeTest, CommandLineClientSaysWhichCommandFailedAndWhatToDo) {
  auto program = bridge_program();
  std::map<std::string, std::optional<std::string>> env{{"XDG_RUNTIME_DIR", runtime_.path().string()}};
  const std::string sign_in =
      "  no account is signed in: sign in (tavrin-bridge start_oauth '{\"provider\":\"google\"}', as the README's "
      "Sign in shows), then try again\n";
  auto failing = [](const std::string& text) { return json{{"text", text}}.dump(); };
  struct Case {
    std::vector<std::string> args;
    std::string err;  // standard error, whole
  };
  const Case cases[] = {
      {{"fail_with", failing("tavrin_home unavailable; can't open app db")},
       "tavrin-bridge: fail_with failed: tavrin_home unavailable; can't open app db\n" + sign_in},
      {{"fail_with", failing("Sign in before accessing personal data")},
       "tavrin-bridge: fail_with failed: Sign in before accessing personal data\n" + sign_in},
      // A completion before the link was handed over and taken says to do both.
      {{"fail_with", failing("No validated sign-in is ready to complete")},
       "tavrin-bridge: fail_with failed: No validated sign-in is ready to complete\n  hand the sign-in page's "
       "ai.tavrin:// link to Tavrin first (Tavrin '<link>') and take it (tavrin-bridge take_oauth_callback), then "
       "complete it; a sign-in already completed starts again with start_oauth, as the README's Sign in shows\n"},
      // A retry of a send a crash cut off says how to settle it.
      {{"fail_with", failing("app sqlite call: Error(\"an uncertain send needs reconciliation or explicit "
                             "duplicate-risk acknowledgement\")")},
       "tavrin-bridge: fail_with failed: app sqlite call: Error(\"an uncertain send needs reconciliation or explicit "
       "duplicate-risk acknowledgement\")\n  the message may have reached the chat already: look there, then "
       "tavrin-bridge resolve_channel_delivery with \"resolution\" \"confirmed\" if it arrived, \"skip\" to give "
       "it up, or \"resend\" to send it again (it may then arrive twice)\n"},
      {{"chat_list_threads"},
       "tavrin-bridge: chat_list_threads failed: Command chat_list_threads not found\n"
       "  tavrin-bridge --commands lists the commands this program has\n"},
      // A name within two edits of a listed command is taken for a slip.
      {{"gret"},
       "tavrin-bridge: gret failed: Command gret not found\n"
       "  did you mean greet? (tavrin-bridge --commands lists the commands this program has)\n"},
      {{"planed_x"},
       "tavrin-bridge: planed_x failed: Command planed_x not found\n"
       "  tavrin-bridge --commands lists the commands this program has\n"},
      {{"fail_with", failing("invalid args `vault` for command `fail_with`: invalid type: integer `1`, expected a string")},
       "tavrin-bridge: fail_with failed: invalid args `vault` for command `fail_with`: invalid type: integer `1`, "
       "expected a string\n  tavrin-bridge --help fail_with lists its arguments\n"},
      // A lower layer's text stays whole; the hint is the system's own reading of it (unwrapped from the
      // database thread's wrapper), without the context the first line has given.
      {{"fail_with", failing("request failed: GET http://127.0.0.1:1: Failed to connect to 127.0.0.1 port 1 after 0 ms")},
       "tavrin-bridge: fail_with failed: request failed: GET http://127.0.0.1:1: Failed to connect to 127.0.0.1 port 1 "
       "after 0 ms\n  127.0.0.1 refused the connection. Check your internet connection and that 127.0.0.1 is the "
       "right address, then try again.\n"},
      {{"fail_with", failing("app sqlite call: Error(\"no such thread\")")},
       "tavrin-bridge: fail_with failed: app sqlite call: Error(\"no such thread\")\n  no such thread\n"},
      // An earlier version's data that cannot be moved into the profile, or is damaged: what to do with it.
      {{"fail_with", failing("Cannot move /d/Tavrin/strategies.json: /d/Tavrin/profiles/u/strategies.json already "
                             "exists")},
       "tavrin-bridge: fail_with failed: Cannot move /d/Tavrin/strategies.json: /d/Tavrin/profiles/u/strategies.json "
       "already exists\n  Tavrin is moving an earlier version's data into the account's profile, and both places "
       "hold that name: keep the one you want, move the other out of Tavrin's folders, then start Tavrin again, "
       "which goes on with the move\n"},
      {{"fail_with", failing("Could not move /d/Tavrin/data to /e/Tavrin/profiles/u/data: Invalid cross-device link")},
       "tavrin-bridge: fail_with failed: Could not move /d/Tavrin/data to /e/Tavrin/profiles/u/data: Invalid "
       "cross-device link\n  Tavrin is moving an earlier version's data into the account's profile and could not "
       "move that entry (a move across file systems, or a folder it may not write): move it to the place named by "
       "hand, then start Tavrin again, which goes on with the move\n"},
      {{"fail_with", failing("/d/Tavrin/control/data-owner.json: invalid JSON at byte 0")},
       "tavrin-bridge: fail_with failed: /d/Tavrin/control/data-owner.json: invalid JSON at byte 0\n  that file "
       "records the move of an earlier version's data into the account's profile, and it is damaged: remove it, "
       "then start Tavrin again, which redoes what is left of the move\n"},
      {{"fail_with", failing("open app sqlite /d/Tavrin/data/app.sqlite: Database encryption migration failed; data "
                             "preserved: Legacy SQLite database is corrupt")},
       "tavrin-bridge: fail_with failed: open app sqlite /d/Tavrin/data/app.sqlite: Database encryption migration "
       "failed; data preserved: Legacy SQLite database is corrupt\n  the database an earlier version left is "
       "damaged, and Tavrin left it as it was: restore it from a backup, or move it out of Tavrin's folders "
       "(keeping it) to start with an empty one, then start Tavrin again\n"},
      // A lookup that found nothing says that the id given names nothing.
      {{"fail_with", failing("app sqlite call: Error(\"Query returned no rows\")")},
       "tavrin-bridge: fail_with failed: app sqlite call: Error(\"Query returned no rows\")\n  nothing is stored under "
       "the id given: check the id (tavrin-bridge --help fail_with lists the arguments)\n"},
      // A Google grant that Google refuses is mended only by connecting again.
      {{"fail_with", failing("Radar could not sync: Token refresh failed: invalid_grant; Google API error 401: Request "
                             "had invalid authentication credentials.")},
       "tavrin-bridge: fail_with failed: Radar could not sync: Token refresh failed: invalid_grant; Google API error "
       "401: Request had invalid authentication credentials.\n  Google no longer accepts Tavrin's saved access: "
       "connect the service again (tavrin-bridge connect_google '{\"service\":\"gmail\"}', or calendar or drive)\n"},
      // A draft left open, by a quit in the middle of a recording say, is found and dropped by its id.
      {{"fail_with", failing("Finish or discard your existing recording draft first")},
       "tavrin-bridge: fail_with failed: Finish or discard your existing recording draft first\n  tavrin-bridge "
       "get_recording_draft shows that draft (its id and revision): keep it with save_recording_draft, or drop it "
       "with tavrin-bridge discard_recording_draft '{\"id\":\"<id>\"}'\n"},
      // The upload of an attachment, called from a terminal, says what reads a document there instead.
      {{"fail_with", failing("save_attachment: missing or invalid 'thread-id' header")},
       "tavrin-bridge: fail_with failed: save_attachment: missing or invalid 'thread-id' header\n  save_attachment "
       "takes a file's bytes with its thread-id, id and filename headers, as the interface sends them, which "
       "tavrin-bridge cannot send; from a terminal, extract_attachment_text reads a document's text (the README's "
       "Attachments shows it)\n"},
      // An imported workflow refused before its review says how it is reviewed and approved.
      {{"fail_with", failing("permission denied: Review and approve this imported workflow before running it")},
       "tavrin-bridge: fail_with failed: permission denied: Review and approve this imported workflow before running "
       "it\n  review its steps (tavrin-bridge read_workflow_sidecar '{\"name\":\"<name>\"}'), then approve it with "
       "tavrin-bridge acknowledge_workflow_import '{\"name\":\"<name>\"}' and try again\n"},
      // A skill's path, relative to the shell, is not the program's.
      {{"fail_with", failing("Import path does not exist")},
       "tavrin-bridge: fail_with failed: Import path does not exist\n  check the path, and give it in full: the "
       "program does not look a relative one up from this shell's folder\n"},
      // The desktop held by a recording or a replay says what holds it and how it is let go, also where the
      // refusal comes wrapped, as a replay's does.
      {{"fail_with", failing("agent error: Desktop busy: another automation is using the screen")},
       "tavrin-bridge: fail_with failed: agent error: Desktop busy: another automation is using the screen\n  a "
       "recording, a replay or the agent's computer use holds the desktop: wait for it to end, or end it "
       "(tavrin-bridge stop_recording for a recording; stop_replay for a replay, which workflow_replay_snapshots "
       "lists; Escape for computer use), then try again\n"},
      {{"fail_with", failing("Another Time Machine operation is in progress.")},
       "tavrin-bridge: fail_with failed: Another Time Machine operation is in progress.\n  another Time machine "
       "export is running (tavrin-bridge get_timeline_export_status shows it), or its data is being deleted: let "
       "that end, or dismiss the export's save dialog, then try again\n"},
      // A word out of a fixed set is answered with the set.
      {{"fail_with", failing("Unknown delivery resolution")},
       "tavrin-bridge: fail_with failed: Unknown delivery resolution\n  \"resolution\" is one of \"confirmed\" (the "
       "message arrived), \"skip\" (give it up) or \"resend\" (send it again; it may then arrive twice)\n"},
      {{"fail_with", failing("unknown Google service: Gmail")},
       "tavrin-bridge: fail_with failed: unknown Google service: Gmail\n  the services are gmail, calendar and drive\n"},
      {{"fail_with", failing("unknown to-do action: finish")},
       "tavrin-bridge: fail_with failed: unknown to-do action: finish\n  the actions are accept, dismiss, done, undone, "
       "snooze, unsnooze and delete\n"},
      {{"fail_with", failing("invalid dismiss reason")},
       "tavrin-bridge: fail_with failed: invalid dismiss reason\n  the reasons are not_a_task, not_mine, already_done "
       "and never_from_sender\n"},
      {{"fail_with", failing("unknown repeat kind: fortnightly")},
       "tavrin-bridge: fail_with failed: unknown repeat kind: fortnightly\n  \"repeat\" is one of manual, hourly, daily, "
       "weekdays, weekly or custom (with \"cron\")\n"},
      {{"fail_with", failing("unknown delivery target: Telegram")},
       "tavrin-bridge: fail_with failed: unknown delivery target: Telegram\n  \"delivery\" is new_chat or telegram\n"},
      {{"fail_with", failing("invalid timezone Europe/Pariss: failed to parse timezone")},
       "tavrin-bridge: fail_with failed: invalid timezone Europe/Pariss: failed to parse timezone\n  \"timezone\" is a "
       "zone's IANA name, such as Europe/Paris or Asia/Kolkata (timedatectl list-timezones lists them)\n"},
      {{"fail_with", failing("Unsupported UI locale")},
       "tavrin-bridge: fail_with failed: Unsupported UI locale\n  the UI locales are en, zh-CN, zh-TW, zh-HK, ja, es, "
       "pt-BR, fr, de, ko and it, written as here\n"},
      {{"fail_with", failing("The submission ID is invalid")},
       "tavrin-bridge: fail_with failed: The submission ID is invalid\n  \"requestId\" is a UUID of your choosing "
       "(cat /proc/sys/kernel/random/uuid makes one); give the same one again to retry the same message\n"},
      {{"fail_with", failing("Unknown execution policy")},
       "tavrin-bridge: fail_with failed: Unknown execution policy\n  \"executionPolicy\" is one of immediate (at once), "
       "ask (after your approval) or away (when the desktop is free)\n"},
      {{"fail_with", failing("state changed under us")},
       "tavrin-bridge: fail_with failed: state changed under us\n  the to-do is not in a state that action applies to "
       "(done already, say), or it changed meanwhile: see it with tavrin-bridge radar_list_todos, then try again\n"},
      // A desktop message to a channel says how to agree to its sharing.
      {{"fail_with", failing("app sqlite call: Error(\"acknowledge sharing with this destination before sending\")")},
       "tavrin-bridge: fail_with failed: app sqlite call: Error(\"acknowledge sharing with this destination before "
       "sending\")\n  the message goes to the channel's chat, where others may read it: to send it, add "
       "\"acknowledgeMirroring\":true to the arguments\n"},
      // A turn's record by its cause; an error that is an object by its message and what it lacks, else as
      // JSON.
      {{"fail_with", failing(R"({"cause":"The provider is down.","failure":"502"})")},
       "tavrin-bridge: fail_with failed: The provider is down.\n"},
      // A gateway port another profile's Tavrin holds says how to run beside it.
      {{"fail_with", failing(R"({"cause":"Tavrin could not start its chat connection because local port 41100 is )"
                             R"(already in use. Quit other Tavrin instances, then reopen Tavrin and retry."})")},
       "tavrin-bridge: fail_with failed: Tavrin could not start its chat connection because local port 41100 is "
       "already in use. Quit other Tavrin instances, then reopen Tavrin and retry.\n  another program holds that "
       "port, such as the Tavrin of another profile: to run beside it, quit this Tavrin and start it again with "
       "TAVRIN_ROUTING_PORT set to a free port\n"},
      // A feedback report's bare codes say what to do about the report.
      {{"feedback_submit", failing("feedback_unconfirmed")},
       "tavrin-bridge: feedback_submit failed: feedback_unconfirmed\n  whether the report arrived is not known: "
       "sending the same report again is safe (its submission_id is received once)\n"},
      {{"feedback_submit", failing("feedback_conflict")},
       "tavrin-bridge: feedback_submit failed: feedback_conflict\n  this submission_id was sent before with other "
       "content: give the edited report a new submission_id (a version 4 UUID)\n"},
      {{"busy"}, "tavrin-bridge: busy failed: Try again.\n"},
      {{"lacking"}, "tavrin-bridge: lacking failed: Allow the recording first (missing: accessibility, input)\n"},
      {{"odd_failure"}, R"(tavrin-bridge: odd_failure failed: {"code":7})" "\n"},
      {{"--ui", "tray-menu", "nothing"},
       "tavrin-bridge: --ui tray-menu failed: no menu item nothing; the items are show (Open Tavrin), quit (Exit)\n"},
      // A wrong argument names the command and where its arguments are, without the whole synopsis.
      {{"greet", "[1]"},
       "tavrin-bridge: greet: json-args must be a JSON object\n  tavrin-bridge --help greet lists its arguments\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto run = test::run_program(program, c.args, env);
    EXPECT_EQ(run.err, c.err);
    if (c.args[0] == "greet") {
      EXPECT_EQ(run.status, 2u);
      continue;
    }
    EXPECT_EQ(run.status, 1u);
    // The answer itself stays on standard output as the program sent it.
    const json answer = json::parse(run.out);
    EXPECT_EQ(answer["ok"], false) << run.out;
    if (c.args[0] == "fail_with") {
      EXPECT_EQ(answer["error"], json::parse(c.args[1])["text"]);
    }
  }
  auto broken = test::run_program(program, {"greet", "{bad"}, env);
  EXPECT_EQ(broken.status, 2u);
  EXPECT_TRUE(broken.err.starts_with("tavrin-bridge: greet: json-args is not JSON: invalid JSON at byte 1")) << broken.err;
  EXPECT_TRUE(broken.err.ends_with("\n  tavrin-bridge --help greet lists its arguments\n")) << broken.err;
}

// A replay answers its outcome whole or not: one that did not run whole is no success of the workflow, and
// the exit code and standard error say so.
TEST_F(BridgeTest, CommandLineClientSaysAReplayThatDidNotRunWholeFailed) {
  std::map<std::string, std::optional<std::string>> env{{"XDG_RUNTIME_DIR", runtime_.path().string()}};
  struct Case {
    std::string outcome;
    unsigned status;
    std::string err;
  };
  const Case cases[] = {
      {R"({"summary":"Replayed workflow 'w'.","status":"success","runMode":"exact","stepCount":3,)"
       R"("completedStepCount":3,"skippedStepCount":0})",
       0, ""},
      {R"({"summary":"needs attention","status":"partial","runMode":"exact","stepCount":3,"completedStepCount":0,)"
       R"("skippedStepCount":3})",
       1,
       "tavrin-bridge: replay_workflow: the replay did not run whole (status \"partial\", 0 of 3 steps ran); its "
       "summary above says what to check\n"},
      {R"({"summary":"Replay stopped.","status":"cancelled","runMode":"exact","stepCount":9,"completedStepCount":3,)"
       R"("skippedStepCount":0})",
       1, "tavrin-bridge: replay_workflow: the replay was stopped before its end (3 of 9 steps ran)\n"},
      {R"({"summary":"Batched workflow 'w' over 50 item(s).","status":"partial","runMode":"batch",)"
       R"("completedStepCount":50})",
       1,
       "tavrin-bridge: replay_workflow: the replay did not run whole (status \"partial\", 50 steps ran); its summary "
       "above says what to check\n"},
      {R"({"summary":"?","status":"unknown","runMode":"batch"})", 1,
       "tavrin-bridge: replay_workflow: the replay did not run whole (status \"unknown\", its steps are not "
       "counted); its summary above says what to check\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    auto run = test::run_program(bridge_program(), {"replay_workflow", json{{"name", "w"}, {"context", c.outcome}}.dump()},
                                 env);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, R"({"id":1,"ok":true,"result":)" + c.outcome + "}\n");
  }
}

TEST_F(BridgeTest, CommandLineClientSaysWhatToDoWhenTheBridgeFileLeadsNowhere) {
  auto program = bridge_program();
  struct Case {
    std::string name;
    std::optional<std::string> file;  // bridge.json's text; none for no file
    std::string err;                  // standard error, with <file> for the file's path
  };
  const std::string token(64, 'a');
  const Case cases[] = {
      {"none", std::nullopt,
       "tavrin-bridge: no desktop program is running\n  start it with Tavrin (scripts/run in a checkout), then try again\n"},
      {"invalid", "garbage",
       "tavrin-bridge: invalid bridge file <file>\n  if no Tavrin is running, remove the file; a Tavrin that starts "
       "writes it anew\n"},
      // Port 1 is never a bridge's: what a program that ended without removing its file leaves.
      {"stale", R"({"pid":1,"port":1,"token":")" + token + R"("})",
       "tavrin-bridge: cannot reach the desktop program: connect 127.0.0.1:1: Connection refused\n  <file> names a "
       "program that does not answer: if Tavrin has ended, start it again (it replaces the file)\n"},
      // Past the largest process id there is: a writer that has ended, as a killed program leaves it.
      {"ended", R"({"pid":4194305,"port":1,"token":")" + token + R"("})",
       "tavrin-bridge: no desktop program is running: the one that wrote <file> (process 4194305) has ended\n  start "
       "it with Tavrin (scripts/run in a checkout), then try again; it replaces the file\n"},
      {"ended restarting", R"({"pid":4194305,"restarting":true})",
       "tavrin-bridge: no desktop program is running: the one that wrote <file> (process 4194305) ended while "
       "restarting\n  start it with Tavrin (scripts/run in a checkout), then try again; it replaces the file\n"},
      // This test's own process: a restart that never comes back, waited for 1 ms here.
      {"restart never back", R"({"pid":)" + std::to_string(::getpid()) + R"(,"restarting":true})",
       "tavrin-bridge: the desktop program began a restart and has not come back within 0 s\n  its log (tavrin.log) "
       "says what holds it; if it does not come back, end it and start Tavrin again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir runtime;
    const auto file = runtime.path() / "Tavrin" / "bridge.json";
    if (c.file) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << *c.file;
    }
    auto run = test::run_program(program, {"get_window_zoom"},
                                 {{"XDG_RUNTIME_DIR", runtime.path().string()},
                                  {"TAVRIN_TIMINGS", R"({"bridge_restart_poll_ms":1,"bridge_restart_limit_ms":1})"}});
    EXPECT_EQ(run.status, 3u);
    std::string expected = c.err;
    if (auto at = expected.find("<file>"); at != std::string::npos) expected.replace(at, 6, file.string());
    EXPECT_EQ(run.err, expected);
    EXPECT_EQ(run.out, "");
  }
}

// A client that finds the program restarting waits for the file the restarted program writes, then goes on.
TEST_F(BridgeTest, CommandLineClientWaitsForARestartedProgram) {
  const auto file = runtime_.path() / "Tavrin" / "bridge.json";
  auto listening = read_file(file, 4096);
  ASSERT_TRUE(listening);
  const auto aside = file.parent_path() / "bridge.json.listening";
  std::ofstream(aside) << *listening;
  std::ofstream(file, std::ios::trunc) << R"({"pid":)" << ::getpid() << R"(,"restarting":true})";
  // The client's first read of the restarting file is the signal to put the listening one back.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);
  test::ProgramRun run;
  std::thread caller([&] {
    run = test::run_program(bridge_program(), {"greet", R"({"name":"again"})"},
                            {{"XDG_RUNTIME_DIR", runtime_.path().string()},
                             {"TAVRIN_TIMINGS", R"({"bridge_restart_poll_ms":1})"}});
  });
  pollfd opened{watch, POLLIN, 0};
  EXPECT_EQ(::poll(&opened, 1, 60'000), 1);  // a bound on a hang, not a timing
  ::close(watch);
  std::filesystem::rename(aside, file);
  caller.join();
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(json::parse(run.out)["result"], (json{{"greeting", "Hello again"}})) << run.out;
}

// The file names the running program, but as another user's: the client does not connect.
TEST_F(BridgeTest, CommandLineClientRefusesAnotherUsersBridgeFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  const auto file = runtime_.path() / "Tavrin" / "bridge.json";
  ASSERT_EQ(::chown(file.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  auto run = test::run_program(bridge_program(), {"greet"}, {{"XDG_RUNTIME_DIR", runtime_.path().string()}});
  ASSERT_EQ(::chown(file.c_str(), 0, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(run.status, 3u);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "tavrin-bridge: " + file.string() +
                         " belongs to user 65534, not to you (user 0), so the bridge does not connect to the program "
                         "it names\n  start Tavrin as yourself, or point XDG_RUNTIME_DIR at your own runtime folder\n");
}

// Run as another account, whose XDG_RUNTIME_DIR is still this one's closed folder: the client says whose it is.
TEST_F(BridgeTest, CommandLineClientSaysARuntimeFolderClosedToItIsAnotherUsers) {
  TAVRIN_NEED_OTHER_ACCOUNT();
  ASSERT_EQ(::chmod(runtime_.path().c_str(), 0700), 0);
  const auto file = runtime_.path() / "Tavrin" / "bridge.json";
  // The other account may not enter the checkout (a fresh clone sits in a folder closed to others): it runs
  // the bridge, and the libraries it loads from the build, from a folder it can read.
  namespace fs = std::filesystem;
  TempDir open;
  const fs::perms readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(open.path(), readable);
  const auto place = [](const fs::path& from, const fs::path& to) {
    std::error_code linked;
    fs::create_hard_link(from, to, linked);
    if (linked) fs::copy_file(from, to);
  };
  place(bridge_program(), open.path() / "tavrin-bridge");
  const fs::path libraries = bridge_program().parent_path().parent_path() / "lib";
  if (fs::is_directory(libraries)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(libraries)) {
      if (entry.is_regular_file()) place(entry.path(), open.path() / entry.path().filename());
    }
  }
  // A sanitized build's reports go to a folder that account can write (the test's own is closed to it),
  // and are looked for there afterwards.
  const fs::path reports = open.path() / "reports";
  fs::create_directory(reports);
  fs::permissions(reports, fs::perms::all);
  std::vector<std::string> args{"env", "LD_LIBRARY_PATH=" + open.path().string(),
                                "XDG_RUNTIME_DIR=" + runtime_.path().string()};
  for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* given = std::getenv(variable);
    if (given == nullptr) continue;
    std::string options = std::string(given) + ":log_path=" + (reports / "report").string();
    // A suppressions file of the checkout is as closed to that account as the rest: it gets a copy.
    const std::string_view text(given);
    if (const auto at = text.find("suppressions="); at != std::string_view::npos) {
      const auto start = at + std::string_view("suppressions=").size();
      const fs::path file(std::string(text.substr(start, text.find_first_of(": ,", start) - start)));
      const fs::path copy = open.path() / (std::string(variable) + "-" + file.filename().string());
      std::error_code copied;
      fs::copy_file(file, copy, copied);
      if (!copied) {
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        options += ":suppressions=" + copy.string();
      }
    }
    args.push_back(std::string(variable) + "=" + options);
  }
  args.push_back((open.path() / "tavrin-bridge").string());
  args.push_back("greet");
  auto run = test::run_as_other_account(args);
  EXPECT_TRUE(fs::is_empty(reports)) << "the bridge run as the other account left sanitizer reports in " << reports;
  EXPECT_EQ(run.status, 3u) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "tavrin-bridge: " + file.string() + " is in a folder closed to you (user " +
                         std::to_string(test::other_account_uid()) +
                         "), another user's, so the bridge cannot reach a program of yours there\n  start Tavrin as "
                         "yourself, or point XDG_RUNTIME_DIR at your own runtime folder\n");
}

// Everything a descriptor gives until its writers are gone (a terminal's other end answers EIO then) or
// `until` is in what it read.
std::string read_until(int fd, const std::string& until) {
  std::string text;
  char buffer[4096];
  while (until.empty() || text.find(until) == std::string::npos) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 60'000) <= 0) break;  // a bound on a hang, not a timing
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The bridge asking the fixture's slow command with its standard error on a terminal, whose other side
// `terminal` gets; its notice comes at once.
// `columns` 0 is a terminal that gives no width.
Result<ChildProcess> slow_command_on_a_terminal(const std::filesystem::path& runtime, UniqueFd& terminal,
                                                unsigned short columns = 0) {
  int ours = -1, side = -1;
  winsize size{};
  size.ws_col = columns;
  size.ws_row = columns == 0 ? 0 : 24;
  if (::openpty(&ours, &side, nullptr, nullptr, &size) != 0) return fail("openpty failed");
  terminal = UniqueFd(ours);
  ProcessOptions options;
  options.program = bridge_program();
  options.args = {"slow"};
  options.env = std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime.string()},
                                                   {"TAVRIN_TIMINGS", R"({"bridge_wait_notice_ms":1})"}};
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::fd;
  options.stdio_fds[2] = side;
  auto child = spawn_process(options);
  ::close(side);
  return child;
}

// A slow answer is awaited in one line that a terminal rewrites and blanks once the answer comes; a pipe
// gets nothing of it.
TEST_F(BridgeTest, CommandLineClientShowsOnATerminalThatItWaits) {
  UniqueFd terminal_fd;
  auto child = slow_command_on_a_terminal(runtime_.path(), terminal_fd);
  ASSERT_TRUE(child) << child.error().what();
  const int terminal = terminal_fd.get();
  const std::string notice = "(waiting for slow: 0s; Ctrl-C stops waiting, not the command)";
  std::string said = read_until(terminal, notice);
  ASSERT_NE(said.find("\r" + notice), std::string::npos) << said;
  // The notice may come before the program has taken the command.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return held_.has_value();
  }));
  {
    std::lock_guard lock(mutex_);
    held_->resolve(json{{"done", true}});
  }
  said += read_until(terminal);
  EXPECT_EQ(child->wait(), 0u) << said;
  EXPECT_EQ(read_until(child->stdout_pipe().get()), "{\"id\":1,\"ok\":true,\"result\":{\"done\":true}}\n");
  // The last notice is blanked before the answer, and nothing else is said.
  const std::size_t last = said.rfind("\r(waiting for slow: ");
  ASSERT_NE(last, std::string::npos);
  const std::size_t width = said.find('\r', last + 1) - last - 1;
  EXPECT_EQ(said.substr(last + 1 + width), "\r" + std::string(width, ' ') + "\r") << said;

  {
    std::lock_guard lock(mutex_);
    held_.reset();
  }
  test::ProgramRun piped;
  std::thread caller([&] {
    piped = test::run_program(bridge_program(), {"slow"},
                              {{"XDG_RUNTIME_DIR", runtime_.path().string()},
                               {"TAVRIN_TIMINGS", R"({"bridge_wait_notice_ms":1})"}});
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return held_.has_value();
  }));
  {
    std::lock_guard lock(mutex_);
    held_->resolve(json{{"done", true}});
  }
  caller.join();
  EXPECT_EQ(piped.status, 0u);
  EXPECT_EQ(piped.err, "");
}

// On a terminal narrower than the notice, the notice is cut to one row, marked so, and rewritten in place:
// wrapped, each rewrite would leave a row behind.
TEST_F(BridgeTest, CommandLineClientFitsItsWaitingLineToANarrowTerminal) {
  UniqueFd terminal_fd;
  auto child = slow_command_on_a_terminal(runtime_.path(), terminal_fd, 30);
  ASSERT_TRUE(child) << child.error().what();
  const int terminal = terminal_fd.get();
  std::string said = read_until(terminal, "\r(waiting for slow: ");
  said += read_until(terminal, "\r(waiting for slow: ");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return held_.has_value();
  }));
  {
    std::lock_guard lock(mutex_);
    held_->resolve(json{{"done", true}});
    held_.reset();
  }
  said += read_until(terminal);
  EXPECT_EQ(child->wait(), 0u) << said;
  EXPECT_EQ(said.find("stops"), std::string::npos) << said;
  EXPECT_NE(said.find("\r(waiting for slow: 0s; Ctrl-…\r"), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with("\r" + std::string(29, ' ') + "\r")) << said;
}

// The program's events reach every connection, but they are no answer to the command: its waiting line stays
// and goes on counting, as a replay that emits one per step is waited for, and is blanked once, by the answer.
TEST_F(BridgeTest, CommandLineClientKeepsItsWaitingLineThroughTheProgramsEvents) {
  UniqueFd terminal_fd;
  auto child = slow_command_on_a_terminal(runtime_.path(), terminal_fd);
  ASSERT_TRUE(child) << child.error().what();
  const int terminal = terminal_fd.get();
  const std::string notice = "(waiting for slow: ";
  std::string said = read_until(terminal, notice);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return held_.has_value();
  }));
  ASSERT_TRUE(handle().emit("window-zoom-changed", {{"percent", 110}, {"max", 200}}));
  // Many notices after the event, which has come by then.
  for (int seen = 0; seen < 50; ++seen) said += read_until(terminal, notice);
  {
    std::lock_guard lock(mutex_);
    held_->resolve(json{{"done", true}});
    held_.reset();
  }
  said += read_until(terminal);
  EXPECT_EQ(child->wait(), 0u) << said;
  EXPECT_EQ(read_until(child->stdout_pipe().get()), "{\"id\":1,\"ok\":true,\"result\":{\"done\":true}}\n");
  const std::regex blank("\r +\r");
  const auto blanks = std::distance(std::sregex_iterator(said.begin(), said.end(), blank), std::sregex_iterator());
  EXPECT_EQ(blanks, 1) << said;
  EXPECT_TRUE(std::regex_search(said, std::regex("\r +\r$"))) << said;
}

// A Ctrl-C while a slow answer is awaited on a terminal ends the notice's line and says that the command goes
// on; the bridge then ends by the signal, as a shell's loop around it expects.
TEST_F(BridgeTest, CommandLineClientStoppedWhileWaitingSaysSoOnALineOfItsOwn) {
  UniqueFd terminal_fd;
  auto child = slow_command_on_a_terminal(runtime_.path(), terminal_fd);
  ASSERT_TRUE(child) << child.error().what();
  const int terminal = terminal_fd.get();
  std::string said = read_until(terminal, "(waiting for slow: 0s; Ctrl-C stops waiting, not the command)");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return held_.has_value();
  }));
  ASSERT_TRUE(child->kill(SIGINT));
  said += read_until(terminal);
  EXPECT_EQ(child->wait(), kSignalledBit | SIGINT) << said;
  EXPECT_EQ(read_until(child->stdout_pipe().get()), "");
  const std::string stopped = "tavrin-bridge: stopped waiting for slow; it goes on in the program";
  const std::size_t at = said.find(stopped);
  ASSERT_NE(at, std::string::npos) << said;
  ASSERT_GT(at, 0u);
  EXPECT_EQ(said[at - 1], '\n') << said;
  EXPECT_EQ(said.substr(at + stopped.size()).find_first_not_of("\r\n"), std::string::npos) << said;
  std::lock_guard lock(mutex_);
  held_.reset();
}

TEST_F(BridgeTest, CommandLineClientSaysWhatToDoWhenTheProgramQuitsBeforeAnswering) {
  const test::ProgramRun run = run_while_held("slow", [&] { handle().exit(0); });
  EXPECT_EQ(run.status, 3u);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "tavrin-bridge: the desktop program closed the connection before answering\n"
            "  it may have quit meanwhile: its log (tavrin.log) says why; start it again if none runs\n");
}

// A restart in place of the answer is the success of a command that restarts the program once it has done
// its work; of any other command it leaves the outcome unknown, and the bridge says so (the next test).
TEST_F(BridgeTest, CommandLineClientTakesTheRestartThatEndsADeletionForItsSuccess) {
  const test::ProgramRun deleted = run_while_held("delete_timeline_data", [&] { handle().restart(); });
  EXPECT_EQ(deleted.status, 0u) << deleted.err;
  EXPECT_EQ(deleted.out, "");
  EXPECT_EQ(deleted.err,
            "tavrin-bridge: delete_timeline_data succeeded: the desktop program restarts, as it does after this "
            "command, so it gives no answer\n");
  std::lock_guard lock(mutex_);
  held_.reset();
}

TEST_F(BridgeTest, CommandLineClientSaysAnUnansweredCommandsOutcomeIsUnknownAfterARestart) {
  const test::ProgramRun run = run_while_held("slow", [&] { handle().restart(); });
  EXPECT_EQ(run.status, 3u);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "tavrin-bridge: the desktop program began a restart before answering (a sign-in, a sign-out, a "
            "credential reset and a Time machine data deletion restart it)\n  whether the command took effect is "
            "not known: look once the program is back (the bridge waits for it), and ask again if not\n");
  std::lock_guard lock(mutex_);
  held_.reset();
}

TEST_F(BridgeTest, CommandLineClientHelpNeedsNoProgram) {
  TempDir empty;
  for (const char* flag : {"--help", "-h"}) {
    auto run = test::run_program(bridge_program(), {flag}, {{"XDG_RUNTIME_DIR", empty.path().string()}});
    EXPECT_EQ(run.status, 0u) << run.err;
    EXPECT_TRUE(run.out.starts_with("usage: tavrin-bridge <command> [json-args | @file | -]\n")) << run.out;
    for (const char* part : {"--ui <kind>", "--events", "--commands", "Exit codes: 0"}) {
      EXPECT_NE(run.out.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(run.err, "");
  }
}

// The chat form's answer is the turn's text alone, whatever it says meanwhile of how long it waits: a
// notice between two pieces of a line leaves the line whole.
TEST_F(BridgeTest, ChatFormKeepsTheAnswersLinesWholeWhileItWaits) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd said_fd(out[0]);
  ProcessOptions options;
  options.program = bridge_program();
  options.args = {"--chat", "--thread", "t1", "--model", "acme/m", "hold"};
  options.env = std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime_.path().string()},
                                                   {"TAVRIN_TIMINGS", R"({"bridge_chat_notice_ms":1})"}};
  options.stdin_mode = Stdio::null;
  // Both streams into one pipe, in the order the bridge wrote them.
  options.stdout_mode = Stdio::fd;
  options.stderr_mode = Stdio::fd;
  options.stdio_fds[1] = out[1];
  options.stdio_fds[2] = out[1];
  auto child = spawn_process(options);
  ::close(out[1]);
  ASSERT_TRUE(child) << child.error().what();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return held_turn_.has_value();
  }));
  ASSERT_TRUE(post_held("Hel"));
  std::string said = read_until(said_fd.get(), "Hel");
  while (said.find("(waiting for acme/m", said.find("Hel")) == std::string::npos) {
    const std::string more = read_until(said_fd.get(), "(waiting for acme/m");
    ASSERT_FALSE(more.empty()) << said;
    said += more;
  }
  ASSERT_TRUE(post_held("lo\n"));
  {
    std::lock_guard lock(mutex_);
    held_turn_->second.resolve(json());
  }
  said += read_until(said_fd.get());
  EXPECT_EQ(child->wait(), 0u) << said;
  EXPECT_EQ(std::regex_replace(said, std::regex(R"(\(waiting for acme/m to answer: \d+s\)\n)"), ""), "Hello\n") << said;
}

// A turn that ended on its own just as the reader went is not reported as one still running to be stopped.
TEST_F(BridgeTest, ChatFormSaysATurnThatEndedAsItsReaderWentIsOver) {
  std::string said;
  ASSERT_NO_FATAL_FAILURE(close_the_reader_mid_answer("t-ended", said));
  EXPECT_EQ(said,
            "tavrin-bridge: the answer's reader closed standard output before the answer ended; the turn had "
            "already ended.\n");
  std::lock_guard lock(mutex_);
  held_turn_.reset();
}

// A reader that closes the answer's pipe (a pager quit, `head` had its lines) interrupts the turn, which keeps
// what came of the answer; the bridge is not ended by the broken pipe, leaving the turn to run on unseen.
TEST_F(BridgeTest, ChatFormInterruptsTheTurnWhenItsReaderGoes) {
  std::string said;
  ASSERT_NO_FATAL_FAILURE(close_the_reader_mid_answer("t1", said));
  EXPECT_EQ(said,
            "tavrin-bridge: the answer's reader closed standard output before the answer ended; the turn was "
            "interrupted.\n");
  EXPECT_EQ(log(), std::vector<std::string>{"cancel t1"});
  std::lock_guard lock(mutex_);
  held_turn_.reset();
  const json history = histories_["t1"];
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(history[0]["parts"], json::array({json{{"text", "hold"}, {"type", "text"}}}));
  EXPECT_EQ(history[1]["parts"], json::array({json{{"text", "First\nSecond\n"}, {"type", "text"}}}));
}

// A chat whose history has grown past what the bridge carries cannot be saved: the user is told to go on in a
// new chat, not to send a smaller value.
TEST_F(BridgeTest, ChatFormSaysAChatTooLargeToKeepGoesOnInANewOne) {
  auto run = test::run_program(bridge_program(), {"--chat", "--thread", "t1", "huge"},
                               {{"XDG_RUNTIME_DIR", runtime_.path().string()}});
  EXPECT_EQ(run.status, 1u);
  EXPECT_EQ(run.out.size(), std::size_t{66} << 20 | 1) << "the answer, and its line end";
  // A slow machine (a sanitizer build) may see the bridge's waiting line before the huge answer is in.
  EXPECT_EQ(std::regex_replace(run.err, std::regex(R"(\(waiting for acme/m to answer: \d+s\)\n)"), ""),
            "tavrin-bridge: the answer above was not kept in the chat's history: the chat's history with this turn "
            "is more than the 64 MiB the bridge carries to the program, so no further turn of it can be kept; go on "
            "in a new chat (tavrin-bridge --chat '...')\n");
}

// An approval is shown with the command that answers it, offering the decisions its card lists: one the
// request does not take would only be refused.
TEST_F(BridgeTest, ChatFormOffersTheDecisionsAnApprovalTakes) {
  auto run = test::run_program(bridge_program(), {"--chat", "--thread", "t1", "approve"},
                               {{"XDG_RUNTIME_DIR", runtime_.path().string()}});
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(run.err,
            "the agent asks for your approval to run: ls\n"
            "  answer with: tavrin-bridge respond_to_approval '{\"requestId\":\"3:2\",\"decision\":\"accept\"}' (or "
            "\"cancel\")\n");
}

// A question is shown as text, with a command that answers it as it stands, the first option for the answer.
TEST_F(BridgeTest, ChatFormShowsAQuestionWithTheCommandThatAnswersIt) {
  auto run = test::run_program(bridge_program(), {"--chat", "--thread", "t1", "ask"},
                               {{"XDG_RUNTIME_DIR", runtime_.path().string()}});
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(run.err,
            "the agent asks you: Which colour? (Blue: calm; Red)\n"
            "  answer with: tavrin-bridge respond_to_user_input "
            "'{\"answers\":{\"answers\":{\"colour\":{\"answers\":[\"Blue\"]}}},\"requestId\":\"5:4\"}' (in each "
            "question's answers, the labels you choose or your own words)\n");
}

// However many providers are kept, the refusal of an unknown one stays one readable line.
TEST_F(BridgeTest, ChatFormNamesAFewOfManyKnownProviders) {
  {
    std::lock_guard lock(mutex_);
    providers_.clear();
    for (int i = 1; i <= 25; ++i) providers_.push_back("p" + std::to_string(i));
  }
  auto run = test::run_program(bridge_program(), {"--chat", "--model", "other/m", "Hello"},
                               {{"XDG_RUNTIME_DIR", runtime_.path().string()}});
  EXPECT_EQ(run.status, 2u) << run.err;
  EXPECT_EQ(run.err,
            "tavrin-bridge: no provider named other (the known ones: p1, p2, p3, p4, p5, p6, p7, p8, p9, p10 and 15 "
            "more: tavrin-bridge list_providers lists them); give --model <provider>/<model> with one of them, or add "
            "one with upsert_provider\n");
}

// What the chat form says when a turn does not answer as asked, and its exit codes: the last line is where to
// go on from.
TEST_F(BridgeTest, ChatFormSaysWhyATurnEndedAndWhereToGoOn) {
  const std::string go_on = R"(\(chat [0-9a-f-]{36}; go on with: tavrin-bridge --chat --thread [0-9a-f-]{36} --model acme/m '\.\.\.'\)\n)";
  const std::string signed_out =
      R"(tavrin-bridge: no account is signed in to Tavrin, and a chat needs one: sign in \(tavrin-bridge start_oauth )"
      R"('\{"provider":"google"\}', as the README's Sign in shows\), then ask again\n)";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string timings;
    std::uint32_t status;
    std::string out;
    std::string err;  // a pattern of standard error, whole
  };
  const Case cases[] = {
      {"answered", {"--model", "acme/m", "Hello"}, "", 0, "Hello\n", go_on},
      // A name a shell would split comes back quoted, so the line can be pasted as it stands.
      {"model_name_with_a_space",
       {"--model", "acme/Ada's model", "Hello"},
       "",
       0,
       "Hello\n",
       R"(\(chat [0-9a-f-]{36}; go on with: tavrin-bridge --chat --thread [0-9a-f-]{36} --model 'acme/Ada'\\''s model' '\.\.\.'\)\n)"},
      // An answer cannot drive the terminal (a title, a colour, the clipboard); its tabs and lines stay.
      {"answer_with_escapes", {"--model", "acme/m", "a\x1b]52;c;eA==\x07\tb\x1b[31m\r\xc2\x9b" "c\nd"}, "", 0,
       "a\\u001b]52;c;eA==\\u0007\tb\\u001b[31m\\u000d\\u009bc\nd\n", go_on},
      {"failed", {"--model", "acme/m", "fail"}, "", 1, "", "tavrin-bridge: The provider refused the key\\.\n" + go_on},
      // Signed out, a new chat and one gone on with both say so first, and how to sign in, not what the
      // program could not open.
      {"signed_out_new_chat", {"--model", "acme/m", "signed out"}, "", 1, "", signed_out},
      {"signed_out_going_on", {"--thread", "t1", "signed out"}, "", 1, "", signed_out},
      {"silent",
       {"--thread", "t1", "--model", "acme/m", "hold"},
       R"({"bridge_chat_notice_ms":1,"bridge_chat_answer_limit_ms":1})",
       1,
       "",
       "(\\(waiting for acme/m to answer: 0s\\)\n)*tavrin-bridge: acme/m has not answered in 0 s, so this stopped "
       "waiting and the turn was interrupted\\. Check that the provider is running and reachable, then ask again, or "
       "ask with another --model\\.\n"},
      // The model's text reaches the terminal with its line breaks and tabs, its other controls shown: an
      // escape sequence does not retitle the terminal nor a carriage return overwrite the line.
      {"controls",
       {"--thread", "t1", "\x1b]0;owned\x07Hi\tthere\rover\x7f\xc2\x9b" "2J\nnext\r\nlast"},
       "",
       0,
       "\\u001b]0;owned\\u0007Hi\tthere\\u000dover\\u007f\\u009b2J\nnext\r\nlast\n",
       ""},
      // Going on with a chat takes the model it keeps; another one is refused, not named for its answer.
      {"own_model", {"--thread", "t1", "which"}, "", 0, "acme/m\n", ""},
      {"other_model", {"--thread", "t1", "--model", "acme/other", "which"}, "", 2, "",
       "tavrin-bridge: chat t1 answers with its own model, acme/m, not acme/other: leave --model out to go on with "
       "it, or change the chat's model with chat_upsert_thread\n"},
      // A chat that is not stored is refused before its turn, and nothing is kept under its id.
      {"unknown_thread", {"--thread", "t9", "Hello"}, "", 2, "",
       "tavrin-bridge: no chat t9 is stored \\(tavrin-bridge chat_load_all lists the chats\\): check the id, or "
       "leave --thread out to start a new chat\n"},
      // Nor is a chat whose provider was deleted since: another provider would answer it unsaid.
      {"stored_provider_gone", {"--thread", "t2", "Hello"}, "", 2, "",
       "tavrin-bridge: chat t2 answers with gone/m, but no provider named gone is kept now \\(the known ones: "
       "acme\\); change the chat's model with chat_upsert_thread, or leave --thread out to start a new chat\n"},
      {"unknown_provider", {"--model", "other/m", "Hello"}, "", 2, "",
       "tavrin-bridge: no provider named other \\(the known ones: acme\\); give --model <provider>/<model> with one "
       "of them, or add one with upsert_provider\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--chat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::optional<std::string>> env{{"XDG_RUNTIME_DIR", runtime_.path().string()}};
    if (!c.timings.empty()) env["TAVRIN_TIMINGS"] = c.timings;
    auto run = test::run_program(bridge_program(), args, env);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err))) << run.err;
  }
  // The turn it gave up on was interrupted.
  EXPECT_EQ(log(), std::vector<std::string>{"cancel t1"});
  std::lock_guard lock(mutex_);
  EXPECT_EQ(histories_.count("t9"), 0u);
  EXPECT_EQ(histories_.count("t2"), 0u);
}

// A chat had from a terminal is kept in the chat's history, each turn after the ones before it (a failed one
// with its question), so the desktop's chat view shows it too.
TEST_F(BridgeTest, ChatFormKeepsEachTurnInTheChatsHistory) {
  std::map<std::string, std::optional<std::string>> env{{"XDG_RUNTIME_DIR", runtime_.path().string()}};
  for (const char* text : {"Hello", "Again"}) {
    auto run = test::run_program(bridge_program(), {"--chat", "--thread", "t1", text}, env);
    EXPECT_EQ(run.status, 0u) << run.err;
  }
  json history;
  {
    std::lock_guard lock(mutex_);
    history = histories_["t1"];
  }
  ASSERT_TRUE(history.is_array()) << history.dump();
  ASSERT_EQ(history.size(), 4u) << history.dump();
  const std::pair<const char*, const char*> expected[] = {
      {"user", "Hello"}, {"assistant", "Hello"}, {"user", "Again"}, {"assistant", "Again"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(history[i].value("role", ""), expected[i].first);
    EXPECT_EQ(history[i]["parts"], json::array({json{{"text", expected[i].second}, {"type", "text"}}}));
    EXPECT_EQ(history[i].value("id", "").size(), 36u);
  }
  // A turn that failed keeps its question, so going on with the chat does not lose it.
  auto failed = test::run_program(bridge_program(), {"--chat", "--thread", "t1", "fail"}, env);
  EXPECT_EQ(failed.status, 1u);
  EXPECT_EQ(failed.err, "tavrin-bridge: The provider refused the key.\n");
  {
    std::lock_guard lock(mutex_);
    history = histories_["t1"];
  }
  ASSERT_EQ(history.size(), 5u) << history.dump();
  EXPECT_EQ(history[4].value("role", ""), "user");
  EXPECT_EQ(history[4]["parts"], json::array({json{{"text", "fail"}, {"type", "text"}}}));
  // A send refused before its turn began keeps nothing: the user is told to ask again.
  auto refused = test::run_program(bridge_program(), {"--chat", "--thread", "t1", "busy"}, env);
  EXPECT_EQ(refused.status, 1u);
  EXPECT_EQ(refused.err,
            "tavrin-bridge: This conversation is still finishing its previous turn. Try again when it has stopped.\n");
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(histories_["t1"].size(), 5u) << histories_["t1"].dump();
  }
  // A save that fails is said, and the exit code says so, though the answer was printed.
  auto unkept = test::run_program(bridge_program(), {"--chat", "--thread", "t1", "unkept"}, env);
  EXPECT_EQ(unkept.status, 1u);
  EXPECT_EQ(unkept.out, "unkept\n");
  EXPECT_EQ(unkept.err, "tavrin-bridge: the answer above was not kept in the chat's history: The chat could not be saved\n");
  // The database's own words for a full disk come with what to do about it.
  auto full = test::run_program(bridge_program(), {"--chat", "--thread", "t1", "unkept on a full disk"}, env);
  EXPECT_EQ(full.status, 1u);
  EXPECT_EQ(full.err,
            "tavrin-bridge: the answer above was not kept in the chat's history: app sqlite call: "
            "Error(\"database or disk is full\")\n  The disk is full; free some space and try again.\n");
  // A question from a pipe is asked, and kept, without the line feed that ends the pipe's last line.
  auto piped = test::run_program(bridge_program(), {"--chat", "--thread", "t1", "-"}, env, "Piped\n");
  EXPECT_EQ(piped.status, 0u) << piped.err;
  EXPECT_EQ(piped.out, "Piped\n");
  {
    std::lock_guard lock(mutex_);
    history = histories_["t1"];
  }
  ASSERT_EQ(history.size(), 7u) << history.dump();
  EXPECT_EQ(history[5]["parts"], json::array({json{{"text", "Piped"}, {"type", "text"}}}));
  // A new chat keeps its question before its turn, so a program quitting during the turn does not lose it.
  auto cut = test::run_program(bridge_program(), {"--chat", "--model", "acme/m", "quit"}, env);
  EXPECT_EQ(cut.status, 1u);
  EXPECT_TRUE(cut.err.starts_with("tavrin-bridge: Tavrin quit before the answer was finished.\n(chat ")) << cut.err;
  std::lock_guard lock(mutex_);
  ASSERT_EQ(histories_.size(), 2u);
  const json kept = std::next(histories_.begin())->first == "t1" ? histories_.begin()->second
                                                                  : std::next(histories_.begin())->second;
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0].value("role", ""), "user");
  EXPECT_EQ(kept[0]["parts"], json::array({json{{"text", "quit"}, {"type", "text"}}}));
}

// A chat deleted while its answer came keeps none of the turn: the history saved after the answer, which finds
// no chat to belong to, goes again, and the exit code and standard error say the turn was not kept.
TEST_F(BridgeTest, ChatFormKeepsNothingOfAChatDeletedWhileItAnswered) {
  std::map<std::string, std::optional<std::string>> env{{"XDG_RUNTIME_DIR", runtime_.path().string()}};
  auto run = test::run_program(bridge_program(), {"--chat", "--thread", "t1", "deleted"}, env);
  EXPECT_EQ(run.status, 1u);
  EXPECT_EQ(run.out, "deleted\n");
  EXPECT_EQ(run.err,
            "tavrin-bridge: chat t1 was deleted while it answered, so the answer above is not kept in any chat's "
            "history\n");
  EXPECT_EQ(log(), std::vector<std::string>{"delete t1"});
  std::lock_guard lock(mutex_);
  EXPECT_EQ(histories_.count("t1"), 0u);
}

TEST_F(BridgeTest, ChannelMessagesReachTheCallerUntilTheAnswer) {
  auto c = client();
  ASSERT_TRUE(c);
  auto answer = c->call("stream", {{"onChunk", {{"__channel", 7}}}});
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ((*answer)["result"], true);
  for (const char* delta : {"Hel", "lo"}) {
    auto message = c->next_channel_message(7);
    ASSERT_TRUE(message) << message.error().what();
    EXPECT_EQ(message->dump(), nlohmann::ordered_json({{"type", "text-delta"}, {"delta", delta}}).dump());
  }
  EXPECT_TRUE(eventually([&] { return log() == std::vector<std::string>{"closed after answer"}; }));
  auto unrouted = c->call("stream", {{"onChunk", {{"__channel", "x"}}}});
  ASSERT_TRUE(unrouted);
  EXPECT_EQ((*unrouted)["error"], "no channel") << "only an integer channel is routed";
}

}  // namespace
}  // namespace tavrin::platform::framework
