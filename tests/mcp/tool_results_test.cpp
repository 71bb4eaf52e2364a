#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/app/models.hpp"
#include "mcp/tool_results.hpp"
#include "scheduler/agent_rules.hpp"
#include "scheduler/schedule_text.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;

TEST(ReadOnlyTools, ExactlyTheSeventeenNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tavrin_radar_todos", true},  {"tavrin_radar_todo", false},  {"tavrin_radar_thread", true},
      {"tavrin_radar_threads", true}, {"scheduled.list", true},     {"scheduled.create", false},
      {"scheduled.delete", false},   {"integrations.list", true},  {"integrations.call", false},
      {"tavrin.schema", true},       {"tavrin.execute", false},    {"computer.observe", false},
      {"cua.list_workflows", false}, {"TAVRIN_RECALL", false},     {"tavrin_recall ", false},
      {"", false}};
  for (const auto& [name, read_only] : cases) EXPECT_EQ(is_read_only_tool(name), read_only) << name;
}

class ScreenshotFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tavrin-tool-results-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "shot.png").string();
    std::ofstream(path_, std::ios::binary) << "PNGDATA";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(ScreenshotFile, OnlyAnObservationAttachesItsScreenshot) {
  json result = {{"screenshot", {{"path", path_}, {"mimeType", "image/png"}}}, {"elements", json::array()}};
  json observed = tool_result_content("computer.observe", result);
  ASSERT_EQ(observed["content"].size(), 2u);
  EXPECT_EQ(observed["content"][0], json({{"type", "text"}, {"text", result.dump(2)}}));
  EXPECT_EQ(observed["content"][1], json({{"type", "image"}, {"data", "UE5HREFUQQ=="}, {"mimeType", "image/png"}}));
  EXPECT_EQ(observed["structuredContent"], result);

  json without_mime = {{"screenshot", {{"path", path_}}}};
  EXPECT_EQ(tool_result_content("computer.observe", without_mime)["content"][1]["mimeType"], "image/jpeg");
  EXPECT_EQ(tool_result_content("computer.click", result)["content"].size(), 1u);

  std::filesystem::remove(path_);
  json gone = tool_result_content("computer.observe", result);
  EXPECT_EQ(gone["content"].size(), 1u) << "a deleted screenshot only drops the image";
  EXPECT_EQ(gone["structuredContent"], result);
}

TEST_F(ScreenshotFile, AScreenshotPathThatCannotBeReadOnlyDropsTheImage) {
  // A folder opens like a file but fails on the first read.
  json result = {{"screenshot", {{"path", dir_.string()}, {"mimeType", "image/png"}}}};
  json observed = tool_result_content("computer.observe", result);
  EXPECT_EQ(observed["content"].size(), 1u);
  EXPECT_EQ(observed["structuredContent"], result);
}

TEST(ToolResultContent, StringsAreTheirOwnTextAndOnlyObjectsAreStructured) {
  EXPECT_EQ(tool_result_content("web_search", json("done")), json({{"content", {{{"type", "text"}, {"text", "done"}}}}}));
  json array_result = tool_result_content("web_search", json::array({1, 2}));
  EXPECT_EQ(array_result["content"][0]["text"], "[\n  1,\n  2\n]");
  EXPECT_FALSE(array_result.contains("structuredContent"));
  json invalid_utf8 = tool_result_content("web_search", json{{"k", std::string("\xff")}});
  EXPECT_EQ(invalid_utf8["content"][0]["text"], "") << "a result that cannot be written gives an empty text";
}

database::app::ScheduledTask sample_task() {
  database::app::ScheduledTask task;
  task.id = "task-1";
  task.prompt = "Summarise my inbox\r\nthen more";
  task.repeat = "daily";
  task.at_minutes = 9 * 60 + 5;
  task.timezone = "UTC";
  task.delivery = "new_chat";
  return task;
}

TEST(ScheduledTaskJson, TwelveKeysWithWordsAndTimestamps) {
  database::app::ScheduledTask task = sample_task();
  task.next_run_at = 1'700'000'000'123;
  json view = scheduled_task_json(task, *scheduler::agent_schedule_rules());
  EXPECT_EQ(view.size(), 12u);
  EXPECT_EQ(view["title"], "Summarise my inbox");
  EXPECT_EQ(view["schedule"], "Daily at 9:05 AM");
  EXPECT_EQ(view["nextRunAt"], "2023-11-14T22:13:20Z");
  EXPECT_TRUE(view["lastRunAt"].is_null());
  EXPECT_TRUE(view["lastRunStatus"].is_null());
  EXPECT_TRUE(view["lastError"].is_null());
  EXPECT_EQ(view["notify"], true);

  task.repeat = "monthly";
  EXPECT_EQ(scheduled_task_json(task, *scheduler::agent_schedule_rules())["schedule"], "monthly");
  task.repeat = "daily";
  task.timezone = "Mars/Olympus";
  EXPECT_EQ(scheduled_task_json(task, *scheduler::agent_schedule_rules())["schedule"], "daily") << "an unknown time zone shows the stored kind";
  task.timezone = "../../etc/passwd";
  EXPECT_EQ(scheduled_task_json(task, *scheduler::agent_schedule_rules())["schedule"], "daily");
  task.last_run_at = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(scheduled_task_json(task, *scheduler::agent_schedule_rules())["lastRunAt"].is_null());
}

TEST(ScheduledTaskJson, ScheduleWordsAndDisplayTitles) {
  auto words = [](std::string repeat, std::optional<std::int64_t> minutes, std::optional<std::string> days,
                  std::optional<std::string> cron) {
    auto schedule = scheduler::parse_schedule(repeat, minutes, days, cron, "UTC");
    return schedule ? scheduler::describe_schedule(*schedule) : "error: " + schedule.error().what();
  };
  EXPECT_EQ(words("hourly", 5, {}, {}), "Hourly at :05");
  EXPECT_EQ(words("hourly", {}, {}, {}), "error: hourly schedule needs a minute");
  EXPECT_EQ(words("daily", 0, {}, {}), "Daily at 12:00 AM");
  EXPECT_EQ(words("weekdays", 12 * 60 + 30, {}, {}), "Weekdays at 12:30 PM");
  EXPECT_EQ(words("weekly", 23 * 60 + 59, "5,1,1", {}), "Weekly on Mon, Fri at 11:59 PM");
  EXPECT_EQ(words("weekly", 480, "5,1,1,9", {}), "error: day of week must be 0-6, got 9");
  EXPECT_EQ(words("weekly", 480, " 1, x", {}), "error: invalid day of week:  x");
  EXPECT_EQ(words("weekly", 480, "", {}), "error: weekly schedule needs at least one day");
  EXPECT_EQ(words("hourly", 60, {}, {}), "error: hourly minute must be 0-59, got 60");
  EXPECT_EQ(words("hourly", -1, {}, {}), "error: at_minutes out of range: -1");
  EXPECT_EQ(words("manual", {}, {}, {}), "error: unknown repeat kind: manual");
  scheduler::TaskSchedule stored{.repeat = "weekly", .minutes = 480, .days_of_week = {5, 1, 1, 9}, .cron = "", .timezone = "UTC"};
  EXPECT_EQ(scheduler::describe_schedule(stored), "Weekly on Mon, Fri at 8:00 AM") << "days above 6 are not shown";
  EXPECT_EQ(words("daily", 1440, {}, {}), "error: time of day must be 0-1439 minutes, got 1440");
  EXPECT_EQ(words("custom", {}, {}, "*/30 * * * *"), "*/30 * * * *");
  EXPECT_EQ(words("custom", {}, {}, {}), "error: custom schedule needs a cron expression");

  EXPECT_EQ(scheduler::scheduled_task_display_title("  Title ", "prompt"), "Title");
  EXPECT_EQ(scheduler::scheduled_task_display_title(" ", "  \n "), "Scheduled task");
  std::string long_line(59, 'a');
  long_line += "\xc3\xa9\xc3\xa9";  // 61 characters
  EXPECT_EQ(scheduler::scheduled_task_display_title("", long_line), std::string(59, 'a') + "\xc3\xa9\u2026");
  EXPECT_EQ(scheduler::scheduled_task_display_title("", std::string(60, 'b')), std::string(60, 'b'));
}

TEST(TimeOfDay, ReadsHoursAndMinutes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"09:00", "540"},
      {"9:5", "545"},
      {" 07 : 30 ", "450"},
      {"+7:05", "425"},
      {"23:59", "1439"},
      {"24:00", "invalid time 24:00: hours 0-23, minutes 0-59"},
      {"12:60", "invalid time 12:60: hours 0-23, minutes 0-59"},
      {"-1:00", "invalid time -1:00: hours 0-23, minutes 0-59"},
      {"12:30:00", "invalid time 12:30:00"},
      {"1230", "invalid time 1230: expected HH:MM (24-hour)"},
      {":30", "invalid time :30"},
      {"12:", "invalid time 12:"},
      {"25:xx", "invalid time 25:xx"},
      {"+:30", "invalid time +:30"},
      {"99999999999999999999:00", "invalid time 99999999999999999999:00"}};
  for (const auto& [text, expected] : cases) {
    auto minutes = parse_time_of_day(text);
    EXPECT_EQ(minutes ? std::to_string(*minutes) : minutes.error().what(), expected) << text;
  }
}

}  // namespace
}  // namespace tavrin::mcp
