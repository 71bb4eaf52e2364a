// Product analytics of the running program against the loopback ingestion fake: a first start signed
// out reports first_open and its session (its first batch retried after a server error); a session killed with SIGKILL is reported "abnormal" at the
// next start, one ended from the tray "clean"; a host that is not HTTPS starts no client.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "e2e/posthog_drive.hpp"
#include "fakes/fake_posthog.hpp"
#include "platform/process.hpp"
#include "support/run_program.hpp"

namespace tavrin::e2e {
namespace {

using nlohmann::json;

// The index of the first event named `name` (with `end_reason` when given) from `from` on, or -1.
long find_event(const std::vector<json>& events, const std::string& name, const std::string& end_reason = "",
                std::size_t from = 0) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].value("event", "") != name) continue;
    if (!end_reason.empty() && events[i]["properties"].value("end_reason", "") != end_reason) continue;
    return static_cast<long>(i);
  }
  return -1;
}

class AnalyticsDrive : public PosthogDriveTest {
 protected:
  AnalyticsDrive() : PosthogDriveTest("analytics-e2e") {}
};

TEST_F(AnalyticsDrive, AFirstStartSignedOutIsReportedAndAKilledSessionEndsAbnormalAndATrayQuitClean) {
  posthog_.fail_next(1);  // the first batch meets a server error and is sent once more
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(posthog_.wait_for([](const std::vector<json>& events) {
    return find_event(events, "app_session_started") >= 0;
  })) << "nothing reached the fake";
  std::vector<json> events = posthog_.events();
  const long first_open = find_event(events, "first_open");
  const long started = find_event(events, "app_session_started");
  ASSERT_GE(first_open, 0);
  EXPECT_LT(first_open, started);
  const json& session_started = events[static_cast<std::size_t>(started)];
  EXPECT_EQ(session_started["properties"]["app_id"], "tavrin_desktop");
  EXPECT_EQ(session_started["properties"]["environment"], "production");
  const std::vector<json> bodies = posthog_.batch_requests();
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["api_key"], test::FakePosthog::kProjectKey);
  EXPECT_EQ(bodies[1], bodies[0]) << "the refused batch is retried as it was";
  json file = state_file();
  EXPECT_EQ(file["first_open_sent"], true) << file.dump();
  ASSERT_TRUE(file["session"].is_object()) << file.dump();
  EXPECT_EQ(session_started["distinct_id"], file["device_id"]);

  // Killed: no exit runs, the marker stays, and the next start reports the session it finds.
  ASSERT_TRUE(desktop_->kill(SIGKILL));
  ASSERT_TRUE(desktop_->wait_for(std::chrono::seconds(60)));
  desktop_.reset();
  EXPECT_TRUE(state_file()["session"].is_object());
  const std::size_t before = events.size();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(posthog_.wait_for([&](const std::vector<json>& now) {
    return find_event(now, "app_session_ended", "abnormal", before) >= 0 &&
           find_event(now, "app_session_started", "", before) >= 0;
  })) << "the killed session was not reported";
  events = posthog_.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const json& e) { return e["event"] == "first_open"; }), 1);

  // Quit from the tray: the session ends clean and the file keeps no marker.
  const std::size_t second = events.size();
  quit_desktop_program(root_, desktop_, std::chrono::seconds(120));
  events = posthog_.events();
  EXPECT_GE(find_event(events, "app_session_ended", "clean", second), 0) << "the clean end did not arrive";
  file = state_file();
  EXPECT_TRUE(file.contains("session") && file["session"].is_null()) << file.dump();
  EXPECT_FALSE(file.contains("outgoing_context"));
}

TEST_F(AnalyticsDrive, AHostThatIsNotHttpsStartsNoClient) {
  env_["TAVRIN_POSTHOG_HOST"] = "http://127.0.0.1:9";
  ASSERT_NO_FATAL_FAILURE(start());
  quit_desktop_program(root_, desktop_, std::chrono::seconds(120));
  const std::string said = read_file(err_).value_or("");
  EXPECT_NE(said.find("[analytics] disabled: PostHog host must be HTTPS without credentials, query or fragment"),
            std::string::npos)
      << said;
  EXPECT_TRUE(posthog_.batch_requests().empty());
  EXPECT_TRUE(state_file()["session"].is_null()) << "the session is still kept and ended";
}

// Constructed before the signed-in program starts, so that its environment can name the fake.
struct PosthogPeer {
  test::FakePosthog posthog;
  std::map<std::string, std::string> environment() const {
    auto env = posthog.environment();
    env["TAVRIN_TIMINGS"] = json{{"analytics_flush_interval_ms", 20}, {"scheduler_first_pass_ms", 100}, {"scheduler_pass_interval_ms", 100}}.dump();
    return env;
  }
};

class AnalyticsOutboxDrive : private PosthogPeer, public SignedInDesktopTest {
 protected:
  AnalyticsOutboxDrive() : SignedInDesktopTest("analytics-outbox-e2e", PosthogPeer::environment()) {}
  test::FakePosthog& fake() { return posthog; }
};

std::size_t count_named(const std::vector<json>& events, const std::string& name) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const json& e) { return e.value("event", "") == name; }));
}

TEST_F(AnalyticsOutboxDrive, AnEventATavrinMcpProcessQueuesIsDeliveredOnce) {
  std::string input;
  for (const json& message :
       {json{{"jsonrpc", "2.0"},
             {"id", 0},
             {"method", "initialize"},
             {"params",
              {{"protocolVersion", "2025-06-18"},
               {"capabilities", json::object()},
               {"clientInfo", {{"name", "drive"}, {"version", "1"}}}}}},
        json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
        json{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "tools/call"},
             {"params",
              {{"name", "scheduled.create"},
               {"arguments", {{"prompt", "Summarise my day"}, {"repeat", "daily"}, {"time", "09:00"}}}}}}}) {
    input += message.dump() + "\n";
  }
  // The answer is read before standard input closes: the end of input stops the calls in flight.
  std::map<std::string, std::string> env = env_;
  env["TAVRIN_PROFILE_KEY"] = kAccount;  // as the agent runtime starts it for the account
  platform::ProcessOptions options{.program = test::built_program("Tavrin"), .args = {"mcp"}};
  options.env = env;
  options.stdin_mode = options.stdout_mode = platform::Stdio::pipe;
  auto mcp = platform::spawn_process(options);
  ASSERT_TRUE(mcp) << mcp.error().what();
  ASSERT_EQ(::write(mcp->stdin_pipe().get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  std::string pending;
  json answer;
  while (!answer.contains("id") || answer["id"] != 1) {
    auto line = test::read_line(mcp->stdout_pipe().get(), pending);
    ASSERT_TRUE(line) << line.error().what();
    answer = json::parse(*line, nullptr, false);
  }
  mcp->stdin_pipe().reset();
  (void)mcp->wait_for(std::chrono::seconds(60));
  ASSERT_FALSE(answer["result"].value("isError", false)) << answer.dump();

  ASSERT_TRUE(fake().wait_for([](const std::vector<json>& events) {
    return count_named(events, "scheduled_task_saved") >= 1;
  })) << "the queued event was not delivered";
  quit_desktop_program(root_, desktop_, std::chrono::seconds(120));
  const std::vector<json> events = fake().events();
  EXPECT_EQ(count_named(events, "scheduled_task_saved"), 1u);
  for (const json& event : events) {
    if (event.value("event", "") != "scheduled_task_saved") continue;
    EXPECT_EQ(event["properties"]["source"], "agent");
    EXPECT_EQ(event["properties"]["ui_surface"], "background");
    EXPECT_EQ(event["properties"]["app_id"], "tavrin_desktop");
  }
  EXPECT_GE(find_event(events, "app_session_ended", "clean"), 0);
}

}  // namespace
}  // namespace tavrin::e2e
