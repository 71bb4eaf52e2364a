// The running program's feedback commands, driven with tavrin-bridge as the interface's dialog would:
// the diagnostics with the platform's facts, the components of the status report and the app log's
// redacted feedback warnings; and submissions answered with one bare code.
#include <sys/utsname.h>

#include <ctime>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/desktop_program.hpp"
#include "e2e/feedback_report.hpp"

namespace tavrin::e2e {
namespace {

using nlohmann::json;

class FeedbackDrive : public SignedInDesktopTest {
 protected:
  FeedbackDrive() : SignedInDesktopTest("feedback-e2e") {}
};

TEST_F(FeedbackDrive, DiagnosticsOfTheRunningProgram) {
  // A warning written for feedback a moment ago, naming a file in the home folder.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  const std::string home = env_.at("HOME");
  std::filesystem::create_directories(profile() / "logs");
  std::ofstream(profile() / "logs" / "tavrin.log", std::ios::app)
      << stamp << "[tavrin::feedback::asr-startup][WARN] speech server could not start: " << home << "/models/asr.bin\n";

  const json answer = bridge({"feedback_collect_diagnostics"});
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  const nlohmann::ordered_json diagnostics = nlohmann::ordered_json::parse(answer["result"].dump());
  std::vector<std::string> keys;
  for (const auto& [key, value] : diagnostics.items()) keys.push_back(key);
  // The bridge's JSON may not keep member order; the command's own order is checked by the unit tests.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "architecture", "collection_errors", "components", "os",
                                            "os_version", "recent_errors", "truncated"}));
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(diagnostics["os"], "linux");
  EXPECT_EQ(diagnostics["architecture"], names.machine);
  EXPECT_TRUE(std::string(names.release).starts_with(diagnostics["os_version"].get<std::string>())) << diagnostics.dump();
  EXPECT_FALSE(diagnostics["components"].empty()) << diagnostics.dump();
  for (const auto& component : diagnostics["components"]) EXPECT_TRUE(component.contains("status"));
  const json expected_entry = {{"source", "app/asr-startup"},
                               {"message", "speech server could not start: ~/models/asr.bin"}};
  bool found = false;
  for (const auto& entry : diagnostics["recent_errors"]) found = found || json(entry) == expected_entry;
  EXPECT_TRUE(found) << diagnostics.dump();
  EXPECT_EQ(diagnostics.dump().find(home), std::string::npos);
}

TEST_F(FeedbackDrive, SubmissionsAnswerWithOneCode) {
  // Signed in but never enrolled for the cloud: the exchange asks for a sign-in.
  const json unenrolled = bridge({"feedback_submit", json{{"report", settings_feedback_report("It broke")}}.dump()});
  EXPECT_EQ(unenrolled["error"], "feedback_auth_required") << unenrolled.dump();
  const json blank = bridge({"feedback_submit", json{{"report", settings_feedback_report(" \t ")}}.dump()});
  EXPECT_EQ(blank["error"], "feedback_invalid") << blank.dump();
}

}  // namespace
}  // namespace tavrin::e2e
