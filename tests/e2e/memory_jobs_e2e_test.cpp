// The memory background jobs in the desktop program itself, driven with tavrin-bridge: the digest as a
// turn of the real pinned agent runtime against a scripted model (held while a second trigger is
// refused, then ended), and the Time machine recap commands over the settings, an installed on-device
// model and the configured targets, down to a recap of a day without activity.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/codex_test_support.hpp"
#include "core/files.hpp"
#include "e2e/chat_harness.hpp"
#include "e2e/desktop_program.hpp"
#include "fakes/scripted_responses.hpp"
#include "models/chat_models.hpp"
#include "platform/process.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/stored_session.hpp"

namespace tavrin::e2e {
namespace memory_jobs_e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScriptedResponses;

constexpr const char* kJobsAccount = "u1";
constexpr const char* kDigestBusy = "This conversation is still finishing its previous turn. Try again when it has stopped.";

class MemoryJobsDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = make_private_root("memory-jobs-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, kJobsAccount));
  }

  void TearDown() override {
    if (desktop_) {
      (void)bridge({"--ui", "tray-menu", "quit"});
      if (!desktop_->wait_for(kArrivalLimit)) (void)desktop_->kill(SIGKILL);
      desktop_.reset();
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void start(const std::optional<fs::path>& runtime = std::nullopt) {
    env_ = desktop_environment(root_, runtime);
    err_ = root_ / "desktop.err";
    auto child = start_desktop_program(root_, env_, err_);
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  }

  json bridge(const std::vector<std::string>& args) { return bridge_answer(root_, args); }
  // `tavrin-bridge <args>` left running; its answer is read with `answer_of`.
  platform::ChildProcess bridge_in_background(const std::vector<std::string>& args) {
    platform::ProcessOptions options{.program = test::built_program("tavrin-bridge"), .args = args, .env = env_};
    options.stdout_mode = platform::Stdio::pipe;
    auto child = platform::spawn_process(options);
    EXPECT_TRUE(child) << child.error().what();
    return std::move(*child);
  }
  static Result<json> answer_of(platform::ChildProcess& child) {
    std::string pending;
    while (true) {
      TAVRIN_ASSIGN_OR_RETURN(std::string line, test::read_line(child.stdout_pipe().get(), pending));
      json parsed = json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && parsed.contains("ok")) {
        (void)child.wait_for(kArrivalLimit);
        return parsed;
      }
    }
  }
  // What the program said: its standard error and its log file, where the jobs' notes go.
  std::string log() const {
    return read_file(err_).value_or("") + read_file(profile() / "logs" / "tavrin.log").value_or("");
  }
  fs::path profile() const { return root_ / "data" / "Tavrin" / "profiles" / kJobsAccount; }

  fs::path root_;
  fs::path err_;
  std::map<std::string, std::string> env_;
  std::optional<platform::ChildProcess> desktop_;
};

TEST_F(MemoryJobsDesktop, TheDigestIsOneTurnOnItsThreadAndASecondTriggerMeanwhileIsBusy) {
  auto package = codex::test_support::pinned_runtime_package();
  if (!package) TAVRIN_PEER_MISSING(package.error().what());
  ScriptedResponses model;
  ASSERT_NO_FATAL_FAILURE(start(codex::test_support::pinned_runtime_executable(*package)));
  ASSERT_EQ(bridge({"upsert_provider", acme_provider(model.base_url()).dump()}).value("ok", false), true);
  // The digest names no model: the home's default strategy routes it, here to the scripted model.
  const json target = {{"provider_id", "acme"}, {"model_id", "up-model"}};
  const json strategy = {{"id", "auto"}, {"display_name", "Auto"}, {"fast", target}, {"strong", target}, {"threshold", 3}};
  ASSERT_EQ(bridge({"upsert_strategy", json{{"strategy", strategy}}.dump()}).value("ok", false), true);

  auto gate = std::make_shared<test::FakeGate>();
  model.push(ScriptedResponses::held(gate));
  model.set_fallback(ScriptedResponses::text(""));
  platform::ChildProcess first = bridge_in_background({"memory_trigger_digest"});
  if (!model.wait_for_requests(1)) {
    auto answered = answer_of(first);
    FAIL() << "the model got no request: " << (answered ? answered->dump() : answered.error().what()) << "\n" << log();
  }

  // While the turn is held, another digest on the same thread is refused at once.
  json second = bridge({"memory_trigger_digest"});
  EXPECT_EQ(second["error"], kDigestBusy) << second.dump();

  const std::string request = model.bodies().at(0).dump();
  EXPECT_NE(request.find("$tavrin-memory Process new log events, write or update wiki pages"), std::string::npos)
      << request;
  // The skill travels with the turn: its text reaches the model.
  EXPECT_NE(request.find("Iron laws"), std::string::npos) << request;
  gate->open();
  auto ended = answer_of(first);
  ASSERT_TRUE(ended) << ended.error().what() << log();

  // The skill the turn ran with is the built-in one, CR LF lines and all.
  auto skill = read_file(profile() / "codex" / "skills" / "tavrin" / "tavrin-memory" / "SKILL.md");
  ASSERT_TRUE(skill) << skill.error().what();
  EXPECT_TRUE(skill->starts_with("---\r\nname: tavrin-memory\r\n")) << *skill;
  for (std::size_t at = skill->find('\n'); at != std::string::npos; at = skill->find('\n', at + 1)) {
    ASSERT_TRUE(at > 0 && (*skill)[at - 1] == '\r') << "a bare line feed at byte " << at;
  }
  EXPECT_TRUE(skill->ends_with("read-only.\r\n"));

  // The next digest resumes the same thread and ends with the model's (silent) answer.
  const std::size_t before = model.requests().size();
  json third = bridge({"memory_trigger_digest"});
  EXPECT_EQ(third["ok"], true) << third.dump() << log();
  EXPECT_GT(model.requests().size(), before);
}

TEST_F(MemoryJobsDesktop, TheRecapCommandsFollowSettingsModelsAndTargets) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(bridge({"upsert_provider", acme_provider("http://127.0.0.1:9/v1").dump()}).value("ok", false), true);
  const models::LocalModelSpec model = models::builtin_chat_models().front();
  const fs::path model_file = root_ / "data" / "Tavrin" / "models" / model.subdir / model.chat_filename;

  auto set = [](std::vector<std::string> args) {
    json out = {{"mode", args[0]}};
    if (args.size() > 1) out["cloudTarget"] = args[1];
    return out;
  };
  struct Step {
    const char* what;
    std::vector<std::string> command;
    json result;  // an error text as {"error": text}
  } steps[] = {
      {"the default mode", {"get_timeline_recap_mode"}, "local"},
      {"no target yet", {"get_timeline_recap_cloud_target"}, nullptr},
      {"no model installed", {"is_local_timeline_recap_available"}, false},
      {"local needs a model", {"set_timeline_recap_mode", set({"local"}).dump()},
       {{"error", "Install an on-device chat model before enabling local Time machine recaps."}}},
      {"cloud needs a target", {"set_timeline_recap_mode", set({"cloud"}).dump()},
       {{"error", "Choose a cloud model in Time Machine setup before enabling cloud recaps."}}},
      {"the maker cloud needs a signed-in account", {"set_timeline_recap_mode", set({"cloud", "tavrin:auto"}).dump()},
       {{"error", "The selected cloud provider is unavailable. Connect it or choose another model in Time Machine setup."}}},
      {"a strategy is no model", {"set_timeline_recap_mode", set({"cloud", "strategy:auto"}).dump()},
       {{"error", "Choose a specific cloud provider and model for daily recaps."}}},
      {"a configured provider", {"set_timeline_recap_mode", set({"cloud", "acme:up-model"}).dump()}, "cloud"},
      {"the stored target", {"get_timeline_recap_cloud_target"}, "acme:up-model"},
      {"the stored mode", {"get_timeline_recap_mode"}, "cloud"},
      {"off keeps the target", {"set_timeline_recap_mode", set({"off"}).dump()}, "off"},
      {"still the target", {"get_timeline_recap_cloud_target"}, "acme:up-model"},
  };
  for (const auto& step : steps) {
    json answer = bridge(step.command);
    if (step.result.is_object()) {
      EXPECT_EQ(answer["error"], step.result["error"]) << step.what << ": " << answer.dump();
    } else {
      EXPECT_EQ(answer["result"], step.result) << step.what << ": " << answer.dump();
    }
  }
  // The daily job's own check may hold the run lock for a moment: the trigger is refused then, never queued.
  auto trigger = [&] {
    json answer;
    EXPECT_TRUE(eventually([&] {
      answer = bridge({"trigger_timeline_recap"});
      return answer.value("error", "") != "Time machine recap is already running";
    }));
    return answer;
  };
  EXPECT_EQ(trigger()["result"], nullptr);
  EXPECT_NE(log().find("memory::recap skipped (mode=off)"), std::string::npos) << log();

  fs::create_directories(model_file.parent_path());
  std::ofstream(model_file) << "gguf";
  EXPECT_EQ(bridge({"is_local_timeline_recap_available"})["result"], true);

  // A cloud recap of yesterday: the Time machine found nothing, so no page, and the day is accepted.
  ASSERT_EQ(bridge({"set_timeline_recap_mode", set({"cloud"}).dump()})["result"], "cloud");
  json triggered = trigger();
  EXPECT_EQ(triggered["ok"], true) << triggered.dump();
  const std::string printed = log();
  const auto starting = printed.find("memory::recap run starting (date=");
  ASSERT_NE(starting, std::string::npos) << printed;
  const std::string date = printed.substr(starting + 33, 10);
  EXPECT_NE(printed.find("memory::recap run starting (date=" + date + ", mode=Cloud)\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("memory::recap no activity for " + date + "; no page written\n"), std::string::npos) << printed;
  auto settings = read_file(profile() / "data" / "timeline-recap.json");
  ASSERT_TRUE(settings);
  EXPECT_NE(settings->find("\"last_recap_date\": \"" + date + "\""), std::string::npos) << *settings;
  EXPECT_FALSE(fs::exists(profile() / "memory" / "default" / ("daily-recap-" + date + ".md")));
  // The same day is not made twice.
  EXPECT_EQ(trigger()["ok"], true);
  EXPECT_TRUE(eventually([&] { return log().find("memory::recap skipped (date=" + date + " already accepted)") != std::string::npos; }));
}

}  // namespace memory_jobs_e2e
}  // namespace tavrin::e2e
