// The feature-broken alert as the desktop shows it: an interface event while the main window is looked at,
// a desktop notification otherwise, each way throttled on its own.
#include "app/feature_alerts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/startup_registrations.hpp"
#include "app_test_support.hpp"
#include "app/capture_pause.hpp"
#include "auth/personal/cloud.hpp"
#include "capture/timeline_capture.hpp"
#include "auth/personal/key.hpp"
#include "codex/startup.hpp"
#include "codex/turn/diagnostics.hpp"
#include "fakes/fake_http_server.hpp"
#include "models/asr/client.hpp"
#include "models/startup.hpp"
#include "platform/framework/plugins.hpp"
#include "platform/framework/window.hpp"

namespace tavrin::app {
namespace {

namespace fw = platform::framework;

using namespace std::chrono_literals;
constexpr std::string_view kFeature = "alerts-test-feature";

class FeatureAlerts : public ::testing::Test {
 protected:
  void SetUp() override {
    fw::AppConfig config;
    config.windows.push_back(fw::WindowConfig{});
    fw::AppBuilder builder(std::move(config));
    builder.bridge(false).plugin(fw::notification_plugin());
    builder.manage(std::make_shared<capture::CaptureState>()).manage(std::make_shared<CapturePauseCell>());
    auto built = std::move(builder).build();
    ASSERT_TRUE(built) << built.error().what();
    running_.emplace(std::move(*built));
    app_ = running_->handle();
    app_.listen(std::string(codex::kFeatureBrokenEvent), [this](const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
    });
    codex::feature_alerts_of(app_)->set_presenter(feature_alert_presenter(app_));
  }
  fw::Window main() const { return *app_.get_window("main"); }
  void report(codex::SteadyTime at) { codex::feature_alerts_of(app_)->report_at(kFeature, "Title", "Body", at); }
  std::size_t events() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::size_t notifications() const { return app_.state<fw::Notifications>()->shown().size(); }

  std::optional<shell_testing::RunningApp> running_;
  fw::AppHandle app_{nullptr};
  std::mutex mutex_;
  std::vector<nlohmann::json> events_;  // guarded by mutex_
};

TEST_F(FeatureAlerts, LookingGetsAnEventOtherwiseANotificationEachThrottledApart) {
  ASSERT_TRUE(main().set_focus());
  ASSERT_TRUE(user_is_looking_at(app_));
  const codex::SteadyTime start{};
  report(start + 1000s);
  report(start + 1005s);
  ASSERT_EQ(events(), 1u);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(events_[0], (nlohmann::json{{"feature", kFeature}, {"title", "Title"}, {"body", "Body"}}));
  }
  EXPECT_EQ(notifications(), 0u);

  ASSERT_TRUE(main().minimize());
  EXPECT_FALSE(user_is_looking_at(app_));
  report(start + 1020s);
  report(start + 1030s);
  EXPECT_EQ(notifications(), 1u);
  EXPECT_EQ(app_.state<fw::Notifications>()->shown()[0].title, "Title");

  ASSERT_TRUE(main().unminimize());
  ASSERT_TRUE(main().hide());
  EXPECT_FALSE(user_is_looking_at(app_)) << "a hidden window is not looked at";
  ASSERT_TRUE(main().destroy());
  EXPECT_FALSE(user_is_looking_at(app_)) << "nor a missing one";
  EXPECT_EQ(events(), 1u);
}

// Every seam whose owner is built is wired at start-up (a transcription failure reaches the interface like
// the chat runtime's), and the start-up names the rest, none of them a fault.
TEST_F(FeatureAlerts, StartupWiresEveryBuiltOwnerAndNamesTheRest) {
  const std::vector<MissingRegistration> missing = register_startup_seams(app_);
  std::vector<std::string> seams;
  for (const auto& entry : missing) {
    EXPECT_FALSE(entry.fault) << entry.seam << ": " << entry.why;
    EXPECT_FALSE(entry.why.empty()) << entry.seam;
    seams.push_back(entry.seam);
  }
  EXPECT_EQ(std::find(seams.begin(), seams.end(), codex::kProtectedActionRunnerSeam), seams.end());
  EXPECT_EQ(std::find(seams.begin(), seams.end(), models::kSpeechAlertsSeam), seams.end());

  const auto unwired = explain_missing_registrations({"the speech transcription alerts"});
  ASSERT_FALSE(unwired.empty());
  EXPECT_TRUE(unwired[0].fault) << "a built owner left unwired is a fault";

  ASSERT_TRUE(main().set_focus());
  test::FakeHttpServer server;
  server.on("POST", "/v1/audio/transcriptions", {.status = 500, .body = "boom"});
  EXPECT_FALSE(run_current_thread(models::asr::post_transcription_request(*models::asr::speech_state_of(app_), server.url(), "RIFF",
                                                                     "auto", false, false)));
  EXPECT_TRUE(shell_testing::eventually([&] {
    std::lock_guard lock(mutex_);
    return std::any_of(events_.begin(), events_.end(),
                       [](const nlohmann::json& event) { return event.value("feature", "") == "timeline-asr"; });
  }));

  unregister_startup_seams();
}

}  // namespace
}  // namespace tavrin::app
