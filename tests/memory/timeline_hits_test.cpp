// Reciprocal rank fusion of the Time machine's per-source hit lists, and the hit's JSON form.
#include "memory/vault/jobs/timeline_hits.hpp"
#include "memory/infra/bridge/time_windows.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::memory::vault::jobs {
namespace {

TimelineHit hit(const char* source, std::int64_t id, const char* text = "t") {
  return {id, "2026-03-08T09:00:00Z", "Editor", std::nullopt, text, source, std::nullopt};
}

TEST(TimelineFusion, ScoresByPositionAndBreaksTiesByListThenPosition) {
  // k = 0 counts as 1: the first position scores 1/2.
  auto fused = reciprocal_rank_fusion({{{"ocr", 1}}}, 0);
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_FLOAT_EQ(fused[0].second, 0.5F);

  // The lists interleave by position, the earlier list first among equals.
  auto hits = fuse_timeline_hits({{hit("audio", 1), hit("audio", 2)}, {hit("ocr", 1), hit("ocr", 2)}, {hit("memory", 9)}}, 10);
  std::vector<std::string> order;
  for (const auto& h : hits) order.push_back(h.source + ":" + std::to_string(h.id));
  EXPECT_EQ(order, (std::vector<std::string>{"audio:1", "ocr:1", "memory:9", "audio:2", "ocr:2"}));
  EXPECT_FLOAT_EQ(*hits[0].score, 1.0F / 61.0F);
  EXPECT_FLOAT_EQ(*hits[3].score, 1.0F / 62.0F);

  // A key met twice sums both positions and keeps its first occurrence's fields.
  auto twice = fuse_timeline_hits({{hit("ocr", 5, "first"), hit("a11y", 6), hit("ocr", 5, "second")}}, 10);
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].full_text, "first");
  EXPECT_FLOAT_EQ(*twice[0].score, 1.0F / 61.0F + 1.0F / 63.0F);

  EXPECT_TRUE(fuse_timeline_hits({{hit("ocr", 1)}}, 0).empty());
  EXPECT_TRUE(fuse_timeline_hits({}, 5).empty());
  EXPECT_EQ(fuse_timeline_hits({{hit("ocr", 1), hit("ocr", 2)}, {hit("a11y", 1)}}, 2).size(), 2u);
}

TEST(TimelineFusion, HitsSerializeTheirScoreOnlyAfterFusion) {
  TimelineHit plain = hit("ui_event", 3);
  EXPECT_EQ(timeline_hit_json(plain).dump(),
            R"({"id":3,"timestamp":"2026-03-08T09:00:00Z","app_name":"Editor","window_name":null,"full_text":"t",)"
            R"("source":"ui_event","score":null})");
  auto fused = fuse_timeline_hits({{plain}}, 1);
  EXPECT_TRUE(timeline_hit_json(fused.at(0))["score"].is_number_float());
}

TEST(TimelineBounds, NormalizeToUtcOrDropTheBound) {
  using infra::bridge::normalize_rfc3339_opt;
  EXPECT_EQ(normalize_rfc3339_opt(" 2025-01-15T09:30:00+02:00 "), "2025-01-15T07:30:00+00:00");
  EXPECT_EQ(normalize_rfc3339_opt("2025-01-15T07:30:00.500Z"), "2025-01-15T07:30:00.500+00:00");
  EXPECT_EQ(normalize_rfc3339_opt("2025-01-15T07:30:00.123456Z"), "2025-01-15T07:30:00.123456+00:00");
  EXPECT_EQ(normalize_rfc3339_opt("2025-01-15T07:30:00.000Z"), "2025-01-15T07:30:00+00:00");
  EXPECT_EQ(normalize_rfc3339_opt("yesterday"), std::nullopt);
  EXPECT_EQ(normalize_rfc3339_opt("2025-01-15T07:30:00"), std::nullopt);
  EXPECT_EQ(normalize_rfc3339_opt(std::nullopt), std::nullopt);
}

TEST(TimelineFusion, KeysRepeatedInAListSumAndKZeroCountsAsOne) {
  auto fused = fuse_timeline_hits({{hit("ocr", 1, "first"), hit("ocr", 2), hit("ocr", 1, "again")}, {hit("audio", 1)}}, 10);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].source, "ocr");
  EXPECT_EQ(fused[0].full_text, "first");
  EXPECT_FLOAT_EQ(*fused[0].score, 1.0F / 61 + 1.0F / 63);
  EXPECT_TRUE(fuse_timeline_hits({{hit("ocr", 1)}}, 0).empty());
  auto k0 = reciprocal_rank_fusion({{TimelineHitKey{"ocr", 1}}}, 0);
  EXPECT_FLOAT_EQ(k0.at(0).second, 0.5F);
}

}  // namespace
}  // namespace tavrin::memory::vault::jobs
