// Time machine capture in the running program on an X server of the test's own (Xvfb with openbox): once
// started over tavrin-bridge, a terminal showing a word and a contact line becomes a sealed frame whose
// stored text has the address and the number masked, and whose picture recall_screenshot gives back with
// that line painted over; with a cloud model scripted behind the routing server, the frames become an
// activity card that the user can rename; and the real agent runtime, told by a scripted model to search
// the screen, gets the captured frame's masked text.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/codex_test_support.hpp"
#include "core/files.hpp"
#include "core/time.hpp"
#include "cua/ocr/vision.hpp"
#include "e2e/chat_harness.hpp"
#include "e2e/desktop_program.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/scripted_responses.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/xvfb.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kContact = "Contact: alice.smith@example.com or call 415-555-2671";
// The line is painted over in the picture; its text loses only what it hid.
constexpr const char* kStored = "[EMAIL] or call [PHONE]";

// The X server and its window manager, up before the program starts so that its environment names them.
struct XDesktop {
  XDesktop() {
    if (test::Xvfb::missing()) return;
    server.emplace("1024x768x24");
    if (server->display().empty()) return;
    platform::ProcessOptions options{.program = "/usr/bin/openbox", .args = {"--sm-disable"},
                                     .env = std::map<std::string, std::string>{{"DISPLAY", server->display()},
                                                                               {"HOME", "/nonexistent"}}};
    options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::Stdio::null;
    if (auto child = platform::spawn_process(options)) window_manager.emplace(std::move(*child));
  }
  std::string display() const { return server ? server->display() : std::string(); }

  std::optional<test::Xvfb> server;
  std::optional<platform::ChildProcess> window_manager;
};

// The program on that X server, its timings shortened by `timings`.
class XDesktopTest : private XDesktop, public SignedInDesktopTest {
 protected:
  // With `runtime`, that agent runtime instead of the program's own.
  XDesktopTest(std::string name, std::string timings, const std::optional<fs::path>& runtime = std::nullopt)
      : SignedInDesktopTest(std::move(name), environment(display(), std::move(timings), runtime)) {}

  static std::map<std::string, std::string> environment(const std::string& display, std::string timings,
                                                        const std::optional<fs::path>& runtime) {
    std::map<std::string, std::string> env{
        {"DISPLAY", display}, {"TAVRIN_RECALL_CAPTURE_MIN_MS", "0"}, {"TAVRIN_TIMINGS", std::move(timings)}};
    if (runtime) env["TAVRIN_CODEX_APP_SERVER"] = runtime->string();
    return env;
  }

  void SetUp() override {
    TAVRIN_NEED_PROGRAMS({"Xvfb", "xvfb"}, {"openbox", "openbox"}, {"xterm", "xterm"}, {"xprop", "x11-utils"});
    ASSERT_FALSE(display().empty());
    ASSERT_TRUE(window_manager);
    SignedInDesktopTest::SetUp();
  }
  void TearDown() override {
    terminal_.reset();
    SignedInDesktopTest::TearDown();
  }

  json result(const std::vector<std::string>& args) {
    json answer = bridge(args);
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("result", json());
  }

  // A terminal showing a word and the contact line, up once the window manager made it the active window: a
  // frame taken before that names no application, and capture does not read an unchanged screen again.
  bool open_contact_terminal() {
    platform::ProcessOptions options{
        .program = "/usr/bin/xterm",
        .args = {"-geometry", "70x6+0+0", "-fa", "DejaVu Sans Mono", "-fs", "16", "-bg", "white", "-fg", "black", "-e",
                 "sh", "-c", std::string("printf 'Zanzibar\\n") + kContact + "\\n'; exec sleep 100000"},
        .env = env_};
    options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::Stdio::null;
    auto child = platform::spawn_process(options);
    if (!child) {
      ADD_FAILURE() << child.error().what();
      return false;
    }
    terminal_.emplace(std::move(*child));
    const auto x_property = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "xprop");
      return test::run_program("/usr/bin/env", args, {{"DISPLAY", display()}}).out;
    };
    const bool active = test::eventually([&] {
      const std::string root = x_property({"-root", "_NET_ACTIVE_WINDOW"});
      const std::size_t at = root.find("0x");
      if (at == std::string::npos) return false;
      const std::string id = root.substr(at, root.find_first_of(", \n", at) - at);
      return x_property({"-id", id, "WM_CLASS"}).find("\"XTerm\"") != std::string::npos;
    });
    if (!active) ADD_FAILURE() << "the terminal never became the active window";
    return active;
  }
  // The frame that holds the terminal's word and contact line once capture took it.
  json contact_line_frame() {
    // Idle ticks capture the screen until a frame holds the terminal's text.
    json hit;
    const bool seen = test::eventually([&] {
      for (const json& frame : frames()) {
        const std::string text = frame.value("full_text", json()).is_string() ? frame["full_text"].get<std::string>() : "";
        if (text.find(kStored) != std::string::npos && text.find("Zanzibar") != std::string::npos) {
          hit = frame;
          return true;
        }
      }
      return false;
    });
    if (!seen) ADD_FAILURE() << "no frame holds the terminal's text: " << frames().dump();
    return hit;
  }
  // The newest frames as recall_timeline answers them.
  json frames() { return result({"recall_timeline", R"({"limit":500})"}); }

  std::optional<platform::ChildProcess> terminal_;
};

class TimeMachineCapture : public XDesktopTest {
 protected:
  TimeMachineCapture() : XDesktopTest("timemachine-e2e", R"({"captureIdleTickMs":200})") {}
};

TEST_F(TimeMachineCapture, ATerminalsContactLineIsStoredSealedAndMaskedAndItsPictureReadsBack) {
  EXPECT_EQ(result({"is_recall_capture_active"}), false);
  ASSERT_TRUE(open_contact_terminal());
  ASSERT_EQ(result({"start_recall_capture"}), nullptr);
  EXPECT_EQ(result({"is_recall_capture_active"}), true);

  const json hit = contact_line_frame();
  ASSERT_FALSE(hit.is_null());
  for (const json& frame : frames()) {
    EXPECT_EQ(frame.dump().find("alice.smith"), std::string::npos) << frame.dump();
    EXPECT_EQ(frame.dump().find("2671"), std::string::npos) << frame.dump();
  }
  EXPECT_EQ(hit.value("app_name", json()), "xterm");

  const fs::path file = hit.at("snapshot_path").get<std::string>();
  const fs::path frames_root = profile() / "timeline" / "data" / "local-machine" / "frames";
  EXPECT_EQ(file.parent_path().parent_path(), frames_root);
  EXPECT_TRUE(file.filename().string().ends_with(".jpg"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto sealed = read_file(file);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("TAVRIN-ENCRYPTED-FILE-2\n"));
  EXPECT_EQ(sealed->find("Zanzibar"), std::string::npos);

  const json image = result({"recall_screenshot", json{{"id", hit.at("id")}}.dump()});
  ASSERT_TRUE(image.is_array());
  ASSERT_GT(image.size(), 100u);
  EXPECT_EQ(image[0], 0xFF);
  EXPECT_EQ(image[1], 0xD8);
  // The picture keeps the word and has the contact line painted over.
  std::string jpeg;
  for (const json& byte : image) jpeg += static_cast<char>(byte.get<int>());
  auto seen = cua::ocr::ocr_encoded_image_text(jpeg);
  ASSERT_TRUE(seen && *seen);
  EXPECT_NE(seen->value().find("Zanzibar"), std::string::npos) << seen->value();
  EXPECT_EQ(seen->value().find("alice"), std::string::npos) << seen->value();
  EXPECT_EQ(seen->value().find("555"), std::string::npos) << seen->value();

  // A pause with an end that is no RFC 3339 time has none; stopping capture lifts it.
  const json status = result({"set_capture_paused", R"({"paused":true,"until":"2030-01-01"})"});
  EXPECT_EQ(status.value("paused", false), true) << status.dump();
  EXPECT_EQ(status.value("pause_until", json("?")), nullptr) << status.dump();
  ASSERT_EQ(result({"stop_recall_capture"}), nullptr);
  EXPECT_EQ(result({"is_recall_capture_active"}), false);
  const auto pause_file = read_file(profile() / "data" / "timeline-pause.json");
  ASSERT_TRUE(pause_file);
  EXPECT_EQ(json::parse(*pause_file).value("paused", true), false) << *pause_file;
}


// The activity job on short timings: a pass every few hundred milliseconds over frames older than half a
// second, its model the scripted one behind the routing server.
class TimeMachineActivities : public XDesktopTest {
 protected:
  TimeMachineActivities()
      : XDesktopTest("activities-e2e", R"({"captureIdleTickMs":200,"activityJobTickMs":100,)"
                                       R"("activityIntervalMs":300,"activitySettleMs":500})") {}
};

TEST_F(TimeMachineActivities, CapturedFramesBecomeACardTheUserCanRename) {
  // A model that gives every observation of the batch it is sent to one card.
  test::FakeHttpServer model;
  model.on("POST", "/v1/chat/completions", [](const test::RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    std::size_t observations = 1;
    if (!body.is_discarded() && body.contains("messages") && body["messages"].size() > 1) {
      const json payload = json::parse(body["messages"][1].value("content", ""), nullptr, false);
      if (!payload.is_discarded()) observations = std::max<std::size_t>(1, payload.value("observations", json::array()).size());
    }
    const std::string content =
        json{{"activities", {{{"first_observation", 0}, {"last_observation", observations - 1},
                              {"title", "Reading the contact note"},
                              {"summary", "Looked at a contact line in a terminal."}}}}}
            .dump();
    const json message = {{"role", "assistant"}, {"content", content}};
    if (body.value("stream", false)) {
      const json chunk = {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 0}, {"model", "up-model"},
                          {"choices", {{{"index", 0}, {"delta", message}, {"finish_reason", "stop"}}}}};
      return test::FakeReply{.status = 200,
                             .headers = {{"Content-Type", "text/event-stream"}},
                             .chunks = {"data: " + chunk.dump() + "\n\n", "data: [DONE]\n\n"}};
    }
    const json completion = {{"id", "c1"}, {"object", "chat.completion"}, {"created", 0}, {"model", "up-model"},
                             {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}}}};
    return test::FakeReply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = completion.dump()};
  });
  ASSERT_EQ(bridge({"upsert_provider", acme_provider(model.url("/v1")).dump()}).value("ok", false), true);
  ASSERT_EQ(result({"set_timeline_recap_mode", R"({"mode":"cloud","cloudTarget":"acme:up-model"})"}), "cloud");
  ASSERT_EQ(result({"set_activity_summaries_enabled", R"({"enabled":true})"}), true);
  // Started from the tray, as a user would: the interface hears of it and the desktop says so.
  ASSERT_EQ(bridge({"--ui", "tray-menu", "timeline-start"}).value("ok", false), true) << bridge({"--ui", "inspect"}).dump();
  EXPECT_TRUE(test::eventually([&] {
    const json shown = bridge({"--ui", "inspect"}).value("result", json());
    for (const json& notification : shown.value("notifications", json::array())) {
      if (notification.value("body", "") == "Time machine recording started.") return true;
    }
    return false;
  })) << bridge({"--ui", "inspect"}).dump();
  EXPECT_EQ(result({"is_recall_capture_active"}), true);
  platform::ProcessOptions options{
      .program = "/usr/bin/xterm",
      .args = {"-geometry", "70x6+0+0", "-e", "sh", "-c", "printf 'Zanzibar notes\\n'; exec sleep 100000"},
      .env = env_};
  options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn_process(options);
  ASSERT_TRUE(child) << child.error().what();
  terminal_.emplace(std::move(*child));

  json card;
  auto today = [&] {
    const std::int64_t now = now_epoch_ms();
    return json{{"start", format_rfc3339(now - 86'400'000)}, {"end", format_rfc3339(now + 60'000)}};
  };
  ASSERT_TRUE(test::eventually([&] {
    for (const json& c : result({"recall_activities", today().dump()})) {
      if (c.value("title", "") == "Reading the contact note") card = c;
    }
    return !card.is_null();
  })) << result({"recall_activities", today().dump()}).dump();
  ASSERT_FALSE(model.requests().empty());
  EXPECT_NE(model.requests().at(0).body.find("Reconstruct the user's work sessions"), std::string::npos);
  EXPECT_EQ(card.value("summary", ""), "Looked at a contact line in a terminal.");
  EXPECT_FALSE(card.at("source_frame_ids").empty());
  EXPECT_EQ(card.value("title_edited", true), false);
  const json status = result({"get_activity_summary_status"});
  EXPECT_EQ(status.value("enabled", false), true) << status.dump();

  const json renamed =
      result({"recall_rename_activity", json{{"id", card.at("id")}, {"title", "  My own title "}}.dump()});
  EXPECT_EQ(renamed.value("title", ""), "My own title");
  EXPECT_EQ(renamed.value("title_edited", false), true);
  struct Refusal {
    std::string command;
    json args;
    std::string error;
  };
  const Refusal refusals[] = {
      {"recall_rename_activity", {{"id", card.at("id")}, {"title", "   "}},
       "Activity titles must contain between 1 and 160 characters"},
      {"recall_rename_activity", {{"id", 987654}, {"title", "x"}}, "This activity is no longer available"},
      {"recall_activities", {{"start", "2026-01-01T00:00:00Z"}, {"end", "2026-02-03T00:00:01Z"}},
       "Choose an activity range of up to 32 days"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(bridge({r.command, r.args.dump()}).value("error", ""), r.error) << r.command;
  }
  ASSERT_EQ(result({"stop_recall_capture"}), nullptr);
}

// The program with the pinned agent runtime as its agent runtime, its model scripted.
class TimeMachineAgent : public XDesktopTest {
 protected:
  TimeMachineAgent() : XDesktopTest("recall-agent-e2e", R"({"captureIdleTickMs":200})", pinned_runtime()) {}
  void SetUp() override {
    if (auto package = codex::test_support::pinned_runtime_package(); !package) TAVRIN_PEER_MISSING(package.error().what());
    XDesktopTest::SetUp();
  }
  static std::optional<fs::path> pinned_runtime() {
    auto package = codex::test_support::pinned_runtime_package();
    if (!package) return std::nullopt;
    return codex::test_support::pinned_runtime_executable(*package);
  }
  test::ScriptedResponses model_;
};

TEST_F(TimeMachineAgent, TheAgentFindsTheCapturedScreenTextThroughTheRealRuntime) {
  ASSERT_TRUE(open_contact_terminal());
  ASSERT_EQ(result({"start_recall_capture"}), nullptr);
  const json hit = contact_line_frame();
  ASSERT_FALSE(hit.is_null());

  ASSERT_EQ(bridge({"upsert_provider", acme_provider(model_.base_url()).dump()}).value("ok", false), true);
  const json choice = {{"kind", "model"}, {"providerId", kProviderId}, {"modelId", kProviderModel}};
  const json thread = {{"id", "recall"}, {"agentId", "default"}, {"title", "Screen"}, {"createdAt", 0},
                       {"lastMessageAt", 0}, {"pinned", false}, {"approvalModeId", "full-access"}, {"model", choice}};
  ASSERT_EQ(bridge({"chat_upsert_thread", thread.dump()}).value("ok", false), true);
  model_.push(test::ScriptedResponses::namespaced_call("mcp__tavrin", "tavrin_recall_screen", {{"query", "Zanzibar"}},
                                                       "call_screen"));
  model_.push(test::ScriptedResponses::text("You were reading a contact note."));
  const json send = {{"threadId", "recall"}, {"model", choice},
                     {"messages", json::array({{{"role", "user"}, {"content", "What was on my screen about Zanzibar?"}}})},
                     {"onChunk", {{"__channel", 1}}}};
  const json answer = bridge({"send_message", send.dump()});
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();

  const auto bodies = model_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string output = function_call_output(bodies[1], "call_screen");
  EXPECT_NE(output.find("Zanzibar"), std::string::npos) << output;
  EXPECT_NE(output.find("[EMAIL]"), std::string::npos) << output;
  EXPECT_EQ(output.find("alice.smith"), std::string::npos) << output;
  EXPECT_EQ(output.find("Error"), std::string::npos) << output;
  ASSERT_EQ(result({"stop_recall_capture"}), nullptr);
}

}  // namespace
}  // namespace tavrin::e2e
