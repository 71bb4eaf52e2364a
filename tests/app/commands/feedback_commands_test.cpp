// The feedback submission command as the interface reaches it: a report that does not read is refused
// as an argument, before anything is looked up or sent.
#include "app/commands/command_app.hpp"

namespace tavrin::app::commands {
namespace feedback_commands_test {

using nlohmann::json;
using Answer = testing_support::CommandAnswer;

class FeedbackCommands : public testing_support::CommandApp {
 protected:
  void SetUp() override { start_app("feedback-commands"); }
};

TEST_F(FeedbackCommands, AReportThatDoesNotReadIsRefusedAsAnArgument) {
  const std::string prefix = "invalid args `report` for command `feedback_submit`: ";
  const json report = {{"schema_version", 1},
                       {"submission_id", "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                       {"source", "email"},
                       {"description", "It broke"},
                       {"captured_at", "2026-03-04T05:06:07.089Z"},
                       {"diagnostics", json::object()}};
  json missing = report;
  missing["source"] = "settings";
  missing.erase("captured_at");
  const std::pair<json, std::string> refused[] = {
      {json::object(), prefix + "command feedback_submit missing required key report"},
      {{{"report", missing}}, prefix + "missing field `captured_at`"},
      {{{"report", report}}, prefix + "unknown variant `email`"},
  };
  for (const auto& [args, error] : refused) {
    const Answer answer = call("feedback_submit", args);
    EXPECT_FALSE(answer.first) << args.dump();
    ASSERT_TRUE(answer.second.is_string()) << answer.second.dump();
    EXPECT_TRUE(answer.second.get<std::string>().starts_with(error)) << answer.second.dump();
  }
}

}  // namespace feedback_commands_test
}  // namespace tavrin::app::commands
