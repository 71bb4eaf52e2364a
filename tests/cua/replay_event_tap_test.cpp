// The replay event tap: records each event to the debug log before its observer sees it, unchanged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "cua/adaptation/adapted_replay.hpp"
#include "cua/harness/debug_log.hpp"
#include "cua/runs/replay_event_tap.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

TEST(ReplayEventTap, RecordsEachKindWithItsFields) {
  struct Case {
    ReplayEvent event;
    const char* kind;
    json fields;
  };
  const Case cases[] = {
      {StepProgressEvent{.index = 2, .total = 5, .phase = StepPhase::skipped, .mode = StepMode::corrected}, "step",
       {{"index", 2}, {"total", 5}, {"phase", "skipped"}, {"mode", "corrected"}}},
      {AdaptationSummaryEvent{.steps = {AdaptationOutcome::unchanged, AdaptationOutcome::removed,
                                        AdaptationOutcome::unchanged},
                              .inserted = {"Type the date"}},
       "adjusted", {{"unchanged", 2}, {"adjusted", 0}, {"removed", 1}, {"inserted", 1}}},
      {AdaptationSummaryEvent{}, "adjusted", {{"unchanged", 0}, {"adjusted", 0}, {"removed", 0}, {"inserted", 0}}},
      {LoopItemEvent{.index = 1, .count = 3, .start = 4, .end = 7, .item = "b.pdf"}, "item",
       {{"index", 1}, {"count", 3}, {"start", 4}, {"end", 7}, {"steps", json::array()}}},
      {LoopFinishedEvent{.summary = "3 receipts"}, "loop_finished", json::object()},
  };
  for (const Case& c : cases) {
    auto [kind, fields] = replay_event_record(c.event);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(fields, c.fields) << kind;
  }
}

TEST(ReplayEventTap, WritesTheRecordBeforeTheObserverSeesTheEvent) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  auto log = std::make_shared<DebugLogWriter>(
      "k", [](std::string_view text) -> Result<std::string> { return std::string(text); }, file);
  std::vector<long> log_size_seen;
  auto observer = std::make_shared<const std::function<void(const ReplayEvent&)>>([&](const ReplayEvent& event) {
    std::fflush(file);
    log_size_seen.push_back(std::ftell(file));
    EXPECT_EQ(std::get<LoopItemEvent>(event).item, "a.pdf");
  });
  ReplayObserver tap = wrap_replay_observer(observer, log);
  (*tap)(LoopItemEvent{.steps = {"Attach a.pdf"}, .item = "a.pdf"});
  std::fflush(file);
  char buffer[4096] = {};
  const ssize_t n = ::pread(::fileno(file), buffer, sizeof buffer - 1, 0);
  tap.reset();
  log.reset();  // the writer closes the file
  ASSERT_EQ(log_size_seen.size(), 1u);
  EXPECT_GT(log_size_seen[0], 0);
  ASSERT_GT(n, 0);
  const json line = json::parse(std::string(buffer, static_cast<std::size_t>(n)));
  auto record = base64_decode(line["value"].get<std::string>());
  ASSERT_TRUE(record);
  const json fields = json::parse(std::string(record->begin(), record->end()));
  EXPECT_EQ(fields["kind"], "item");
  EXPECT_EQ(fields["steps"], json::array({"Attach a.pdf"}));

  // Without an observer and without a log the event is simply dropped.
  ReplayObserver bare = wrap_replay_observer(nullptr, nullptr);
  (*bare)(StepProgressEvent{});
}

// The records a log written through `seal` as plain Base64 holds, one per line.
std::vector<json> logged_records(std::FILE* file) {
  std::fflush(file);
  std::vector<json> records;
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(::fileno(file), buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    auto record = base64_decode(json::parse(text.substr(from, end - from))["value"].get<std::string>());
    if (record) records.push_back(json::parse(std::string(record->begin(), record->end())));
  }
  return records;
}

TEST(ReplayEventTap, AdaptationEventsAreRecordedBeforeTheirWatchersHearThemUnchanged) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  auto log = std::make_shared<DebugLogWriter>(
      "k", [](std::string_view text) -> Result<std::string> { return std::string(text); }, file);
  std::vector<std::string> heard;
  std::vector<std::size_t> records_when_heard;
  AdaptationEvents watchers;
  watchers.adjusted = [&](const std::vector<ReplayDisposition>& dispositions,
                          const std::vector<ReplayInsertion>& insertions) {
    records_when_heard.push_back(logged_records(file).size());
    heard.push_back("adjusted " + std::to_string(dispositions.size()) + " " + insertions.at(0).hint);
  };
  watchers.loop_item = [&](const WorkflowLoop& loop, std::uint64_t index, std::uint64_t count, const ReplayWorkflow& body) {
    records_when_heard.push_back(logged_records(file).size());
    heard.push_back("item " + loop.id + " " + std::to_string(index) + "/" + std::to_string(count) + " " +
                    body.steps.at(0).hint);
  };
  watchers.loop_finished = [&](const std::string& loop_id) {
    records_when_heard.push_back(logged_records(file).size());
    heard.push_back("finished " + loop_id);
  };
  AdaptationEvents tapped = tapped_adaptation_events(std::move(watchers), log);

  tapped.adjusted({{0, "unchanged", "Open the form", "fast"}, {1, "adjusted", "Type the name", "agent"},
                   {2, "removed", "Click Help", "fast"}, {3, "adjusted", "Click Save", "fast"}},
                  {{1, "Type the date", "agent"}});
  ReplayWorkflow body;
  body.steps.resize(2);
  body.steps[0].hint = "Attach a.pdf";
  body.steps[1].hint = "Click Send";
  tapped.loop_item(WorkflowLoop{.id = "receipts", .start = 2, .end = 4}, 1, 3, body);
  tapped.loop_finished("receipts");

  EXPECT_EQ(heard, (std::vector<std::string>{"adjusted 4 Type the date", "item receipts 1/3 Attach a.pdf",
                                              "finished receipts"}));
  EXPECT_EQ(records_when_heard, (std::vector<std::size_t>{1, 2, 3})) << "each record is written first";
  const std::vector<json> records = logged_records(file);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["kind"], "adjusted");
  EXPECT_EQ(records[0]["unchanged"], 1);
  EXPECT_EQ(records[0]["adjusted"], 2);
  EXPECT_EQ(records[0]["removed"], 1);
  EXPECT_EQ(records[0]["inserted"], 1);
  EXPECT_EQ(records[1]["kind"], "item");
  EXPECT_EQ(records[1]["index"], 1);
  EXPECT_EQ(records[1]["count"], 3);
  EXPECT_EQ(records[1]["start"], 2);
  EXPECT_EQ(records[1]["end"], 4);
  EXPECT_EQ(records[1]["steps"], json::array({"Attach a.pdf", "Click Send"}));
  EXPECT_EQ(records[2]["kind"], "loop_finished");
  EXPECT_EQ(records[2].size(), 2u) << "ts and kind only: " << records[2].dump();

  // Without a watcher the event is still recorded, then dropped.
  AdaptationEvents unwatched = tapped_adaptation_events(AdaptationEvents{}, log);
  ASSERT_TRUE(unwatched.loop_finished);
  unwatched.loop_finished("receipts");
  EXPECT_EQ(logged_records(file).size(), 4u);
  log.reset();

  // Without a log a watcher nobody set stays unset, and the events still reach the watchers there are.
  AdaptationEvents only_items;
  std::size_t items = 0;
  only_items.loop_item = [&](const WorkflowLoop&, std::uint64_t, std::uint64_t, const ReplayWorkflow&) { ++items; };
  AdaptationEvents bare = tapped_adaptation_events(std::move(only_items), nullptr);
  EXPECT_FALSE(bare.adjusted);
  EXPECT_FALSE(bare.loop_finished);
  bare.loop_item(WorkflowLoop{}, 0, 1, ReplayWorkflow{});
  EXPECT_EQ(items, 1u);
}

}  // namespace
}  // namespace tavrin::cua
