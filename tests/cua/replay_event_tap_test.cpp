// The replay event tap: records each event to the debug log before its observer sees it, unchanged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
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

}  // namespace
}  // namespace tavrin::cua
