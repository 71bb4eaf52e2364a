// The screen recall and meetings routes of the bridge on small timeline fixtures: which rows each source
// finds, how ranked lists are fused and unranked ones merged by time, and how meeting transcripts are cut
// to their meeting's span and speakers.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_routes_fixture.hpp"
#include "memory/recall/meetings.hpp"
#include "memory/recall/recap_sources.hpp"
#include "memory/recall/timeline.hpp"
#include "timeline_schema.hpp"

namespace tavrin::memory::infra::bridge {
namespace {

using nlohmann::json;
using testing::BridgeRoutes;

Task<Result<database::DatabaseHandle>> given_timeline(database::DatabaseHandle timeline) { co_return timeline; }
Task<Result<database::DatabaseHandle>> missing_timeline() { co_return fail("no timeline database"); }

class TimelineRoutes : public BridgeRoutes {
 protected:
  void SetUp() override {
    auto migrate = [](database::Connection& c) { return memory::testing::migrate_timeline_schema(c); };
    auto migrated = run_current_thread(db_->call(std::move(migrate)));
    ASSERT_TRUE(migrated) << migrated.error().what();
  }
  json post(const std::string& path, const json& body) { return ok_json("POST", path, body); }
  // (source, id) of every hit, in answer order.
  static std::vector<std::pair<std::string, std::int64_t>> hit_ids(const json& answer) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const json& hit : answer["hits"]) out.emplace_back(hit["source"], hit["id"]);
    return out;
  }
  recall::TimelineHandleSource timeline_source() const {
    return [timeline = state_->timeline] { return given_timeline(timeline); };
  }
};

class ScreenRecall : public TimelineRoutes {
 protected:
  void SetUp() override {
    TimelineRoutes::SetUp();
    exec(R"sql(
INSERT INTO frames (id, timestamp, app_name, window_name, full_text) VALUES
  (1, '2026-01-05T09:00:00+00:00', 'Editor', 'plan.md', 'budget plan'),
  (2, '2026-01-05T10:00:00+00:00', 'Browser', 'news', 'budget news'),
  (3, '2026-01-05T11:00:00+00:00', 'Editor', 'notes', 'lunch');
INSERT INTO ocr_text (frame_id, text) VALUES (1, 'budget'), (1, 'plan'), (2, 'budget news'), (3, 'lunch');
INSERT INTO elements (frame_id, source, text) VALUES (2, 'ax', 'Budget tab'), (3, 'ax', 'menu');
INSERT INTO elements (frame_id, source, text, on_screen) VALUES (1, 'ax', 'budget hidden', 0);
INSERT INTO audio_chunks (id, file_path, timestamp, device_name) VALUES (1, 'a.wav', '2026-01-05T08:00:00+00:00', 'mic');
INSERT INTO audio_transcriptions (id, audio_chunk_id, transcription, timestamp) VALUES
  (1, 1, 'the budget call', '2026-01-05T08:00:05+00:00'), (2, 1, '   ', '2026-01-05T08:00:09+00:00');
INSERT INTO ui_events (id, timestamp, kind, app_name, text_content) VALUES
  (1, '2026-01-05T07:00:00+00:00', 'key', 'Editor', 'typed budget'),
  (2, '2026-01-05T12:00:00+00:00', 'click', 'Browser', 'clicked');
INSERT INTO memories (id, content, created_at) VALUES (1, 'budget memory', '2026-01-05 06:00:00');
INSERT INTO video_chunks (id, file_path, created_at) VALUES (1, '/rec/budget.mp4', '2026-01-05 05:00:00');
)sql");
  }
};

TEST_F(ScreenRecall, AQueryFusesTheSixSourcesByRankAndListsARowOnceWhatever) {
  json answer = post("/v1/memory/recall/capture", {{"query", "budget"}});
  auto ids = hit_ids(answer);
  ASSERT_EQ(ids.size(), 7u);
  // Frame 1 has two screen-text rows: both positions add up, so it leads, listed once.
  EXPECT_EQ(ids[0], (std::pair<std::string, std::int64_t>{"ocr", 1}));
  EXPECT_GT(answer["hits"][0]["score"].get<double>(), 2.0 / 63 - 1e-6);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), std::pair<std::string, std::int64_t>{"ocr", 1}), 1);
  // A frame found by two sources is two hits; every other source's top hit scores 1/61.
  std::sort(ids.begin() + 1, ids.end());
  EXPECT_EQ(ids, (std::vector<std::pair<std::string, std::int64_t>>{
                     {"ocr", 1}, {"a11y", 2}, {"audio", 1}, {"memory", 1}, {"ocr", 2}, {"ui_event", 1}, {"video_chunk", 1}}));
  int top_hits = 0;
  for (const json& hit : answer["hits"]) top_hits += std::abs(hit["score"].get<double>() - 1.0 / 61) < 1e-6;
  EXPECT_GE(top_hits, 5);
  EXPECT_EQ(answer["hits"][0],
            json::parse(R"({"app_name":"Editor","full_text":"budget plan","id":1,"score":)" +
                        answer["hits"][0]["score"].dump() +
                        R"(,"source":"ocr","timestamp":"2026-01-05T09:00:00+00:00","window_name":"plan.md"})"));

  // Applications restrict the frame and UI-event sources only.
  auto editor = hit_ids(post("/v1/memory/recall/capture", {{"query", "budget"}, {"apps", {"Editor"}}}));
  std::sort(editor.begin(), editor.end());
  EXPECT_EQ(editor, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"audio", 1}, {"memory", 1}, {"ocr", 1}, {"ui_event", 1}, {"video_chunk", 1}}));
}

// A video chunk is in a window when any of its frames is, and is listed once with such a frame's time.
TEST_F(ScreenRecall, AVideoChunkIsInAWindowThroughAnyOfItsFrames) {
  exec("INSERT INTO video_chunks (id, file_path, created_at) VALUES (2, '/rec/day.mp4', '2026-01-04 05:00:00');"
       "INSERT INTO frames (id, timestamp, video_chunk_id, full_text) VALUES "
       "(10, '2026-01-05T01:00:00+00:00', 2, 'early'), (11, '2026-01-05T20:00:00+00:00', 2, 'late'),"
       "(12, '2026-01-05T02:00:00+00:00', 2, 'early too');");
  memory::recall::TimelineSearchFilter filter{
      .apps = {}, .start = "2026-01-05T19:00:00+00:00", .end = "2026-01-05T21:00:00+00:00"};
  auto hits = run_current_thread(memory::recall::search_timeline(state_->timeline, filter, "", 25, false));
  ASSERT_TRUE(hits) << hits.error().what();
  std::vector<std::string> chunks;
  for (const auto& hit : *hits) {
    if (hit.source == "video_chunk") chunks.push_back(std::to_string(hit.id) + " " + hit.timestamp);
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"2 2026-01-05T20:00:00+00:00"}));
}

TEST_F(ScreenRecall, WithoutAQueryTheNewestItemsOfAllSourcesComeFirstUnscored) {
  using Ids = std::vector<std::pair<std::string, std::int64_t>>;
  json answer = post("/v1/memory/recall/capture", json::object());
  EXPECT_EQ(hit_ids(answer), (Ids{{"ui_event", 2}, {"ocr", 3}, {"a11y", 3}, {"ocr", 2}, {"a11y", 2}, {"ocr", 1},
                                  {"ocr", 1}, {"audio", 1}, {"ui_event", 1}, {"memory", 1}}));
  for (const json& hit : answer["hits"]) EXPECT_EQ(hit["score"], nullptr);
  EXPECT_EQ(answer["hits"][9]["timestamp"], "2026-01-05T06:00:00+00:00");

  EXPECT_EQ(hit_ids(post("/v1/memory/recall/capture", {{"query", "  "}, {"limit", 0}})), (Ids{{"ui_event", 2}}));
  EXPECT_EQ(hit_ids(post("/v1/memory/recall/capture", {{"limit", 500}})).size(), 11u);
  EXPECT_EQ(hit_ids(post("/v1/memory/recall/capture",
                         {{"since", "2026-01-05T09:30:00Z"}, {"until", "2026-01-05T13:30:00+02:00"}})),
            (Ids{{"ocr", 3}, {"a11y", 3}, {"ocr", 2}, {"a11y", 2}}));
}

TEST_F(ScreenRecall, RefusesMistypedBodiesAndAnswersAFailedSourceWithAnEmpty500) {
  for (const char* body : {R"({"apps":null})", R"({"apps":[1]})", R"({"limit":-1})", R"({"query":1})",
                           R"({"limit":1,"limit":2})"}) {
    EXPECT_EQ(send("POST", "/v1/memory/recall/capture", body).status, 422) << body;
  }
  exec("DROP TABLE memories");
  HttpResponse failed = send("POST", "/v1/memory/recall/capture", "{}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
}

// The desktop's search asks for time order with a query: the hits of every source interleave by
// timestamp text, unscored, equal timestamps in source order.
TEST_F(ScreenRecall, TimeOrderWithAQueryMergesTheMatchesByTimestamp) {
  using Ids = std::vector<std::pair<std::string, std::int64_t>>;
  exec("INSERT INTO ui_events (id, timestamp, kind, app_name, text_content) VALUES "
       "(3, '2026-01-05T09:00:00+00:00', 'key', 'Editor', 'budget typed again')");
  auto search = [&](bool relevance) {
    return run_current_thread(memory::recall::search_timeline(state_->timeline, {}, "budget", 25, relevance));
  };
  auto hits = search(false);
  ASSERT_TRUE(hits) << hits.error().what();
  Ids ids;
  for (const auto& hit : *hits) {
    ids.emplace_back(hit.source, hit.id);
    EXPECT_FALSE(hit.score);
  }
  EXPECT_EQ(ids, (Ids{{"ocr", 2}, {"a11y", 2}, {"ocr", 1}, {"ocr", 1}, {"ui_event", 3}, {"audio", 1},
                      {"ui_event", 1}, {"memory", 1}, {"video_chunk", 1}}));
  auto ranked = search(true);
  ASSERT_TRUE(ranked);
  EXPECT_TRUE(ranked->at(0).score);

  // A row whose timestamp is not text is a broken row: the whole search fails rather than listing it.
  exec("INSERT INTO memories (id, content, created_at) VALUES (2, 'budget blob', X'00')");
  auto failed = search(false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().what().starts_with("recall sqlite call: ")) << failed.error().what();
}

// The daily recap's capture search: every source, both bounds inclusive, newest first, at most the limit.
TEST_F(ScreenRecall, TheRecapSearchKeepsItsBoundsAndLimitNewestFirst) {
  auto search = recall::recap_timeline_search(timeline_source());
  auto within = run_current_thread(search("2026-01-05T09:00:00+00:00", "2026-01-05T11:00:00+00:00", 10));
  ASSERT_TRUE(within) << within.error().what();
  std::vector<std::string> seen;
  for (const auto& hit : *within) seen.push_back(hit.timestamp.substr(11, 2) + " " + hit.source + " " + std::to_string(hit.id));
  // Frame 1's two screen-text rows come twice; the recap's own sample keys take the frame once.
  EXPECT_EQ(seen, (std::vector<std::string>{"11 ocr 3", "11 a11y 3", "10 ocr 2", "10 a11y 2", "09 ocr 1", "09 ocr 1"}));
  EXPECT_EQ(within->back(), (vault::jobs::TimelineHit{.id = 1,
                                                      .timestamp = "2026-01-05T09:00:00+00:00",
                                                      .app_name = "Editor",
                                                      .window_name = "plan.md",
                                                      .full_text = within->back().full_text,
                                                      .source = "ocr",
                                                      .score = std::nullopt}));
  ASSERT_TRUE(within->back().full_text.has_value());

  auto limited = run_current_thread(search("2026-01-05T00:00:00+00:00", "2026-01-05T23:59:59+00:00", 2));
  ASSERT_TRUE(limited) << limited.error().what();
  ASSERT_EQ(limited->size(), 2u);
  EXPECT_EQ(limited->front().timestamp, "2026-01-05T12:00:00+00:00");

  auto unopened = run_current_thread(recall::recap_timeline_search(missing_timeline)("a", "b", 4));
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().what(), "no timeline database");
}

class Meetings : public TimelineRoutes {
 protected:
  void SetUp() override {
    TimelineRoutes::SetUp();
    exec(R"sql(
INSERT INTO meetings (id, app_name, title, started_at, ended_at) VALUES
  (1, 'Zoom', 'Standup', '2026-01-05T09:00:00Z', '2026-01-05T09:30:00Z'),
  (2, 'Zoom', 'Review', '2026-01-05T10:00:00Z', '2026-01-05T11:00:00Z'),
  (3, NULL, 'Call', '2026-01-05T10:15:00Z', '2026-01-05T10:45:00Z'),
  (4, 'Meet', NULL, '2026-01-05T08:00:00Z', NULL),
  (5, 'Teams', 'Unstarted', NULL, NULL);
INSERT INTO audio_chunks (id, file_path, timestamp, device_name) VALUES
  (1, 'a', '2026-01-05T09:10:00Z', 'meeting::Zoom'),
  (2, 'b', '2026-01-05T09:20:00Z', 'meeting::Zoom (system)'),
  (3, 'c', '2026-01-05T10:30:00Z', 'meeting::Browser (system)'),
  (4, 'd', '2026-01-05T10:40:00Z', 'meeting::Zoom'),
  (5, 'e', '2026-01-05T09:30:00Z', 'meeting::Zoom'),
  (6, 'f', '2026-01-05T10:35:00Z', 'mic');
INSERT INTO audio_transcriptions (audio_chunk_id, transcription) VALUES
  (1, 'hello all'), (2, 'hi'), (3, 'browser words'), (4, '   '), (5, 'at the end'), (6, 'not a meeting');
)sql");
  }
  static std::vector<std::int64_t> ids(const json& answer) {
    std::vector<std::int64_t> out;
    for (const json& meeting : answer["meetings"]) out.push_back(meeting["id"]);
    return out;
  }
};

TEST_F(Meetings, EveryMeetingGetsTheSpeechOfItsOwnSpanAndDevices) {
  json all = post("/v1/memory/recall/meetings", json::object());
  EXPECT_EQ(ids(all), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
  auto transcript = [&](std::size_t index) { return all["meetings"][index]["transcript"]; };
  EXPECT_EQ(all["meetings"][4], json::parse(R"({"app_name":"Zoom","ended_at":"2026-01-05T09:30:00Z","id":1,
    "started_at":"2026-01-05T09:00:00Z","title":"Standup","transcript":[
    {"speaker":"you","text":"hello all","timestamp":"2026-01-05T09:10:00Z"},
    {"speaker":"them","text":"hi","timestamp":"2026-01-05T09:20:00Z"}]})"));
  // Browser audio belongs to every meeting whose span covers it; a blank line never shows.
  EXPECT_EQ(transcript(3), json::parse(R"([{"speaker":"them","text":"browser words","timestamp":"2026-01-05T10:30:00Z"}])"));
  EXPECT_EQ(transcript(1), transcript(3));  // the open meeting has no end
  EXPECT_EQ(transcript(2), json::array());  // no application
  EXPECT_EQ(transcript(0), transcript(3));  // neither start nor end: no limit either side
  EXPECT_EQ(all["meetings"][1]["ended_at"], nullptr);

  json bare = post("/v1/memory/recall/meetings", {{"include_transcript", false}, {"limit", 0}});
  EXPECT_EQ(ids(bare), std::vector<std::int64_t>{5});
  EXPECT_EQ(bare["meetings"][0]["transcript"], json::array());
}

// One meeting asked for twice keeps the lines of its later window only, not both lists joined.
TEST_F(Meetings, AMeetingAskedForTwiceAnswersWithItsLaterWindow) {
  auto window = [](std::optional<std::string> start, std::optional<std::string> end) {
    return memory::recall::MeetingRow{
        .app_name = "Zoom", .title = std::nullopt, .started_at = std::move(start), .ended_at = std::move(end), .id = 1};
  };
  auto transcripts = run_current_thread(memory::recall::load_meeting_transcripts(
      state_->timeline, {window("2026-01-05T09:00:00Z", "2026-01-05T09:15:00Z"),
                         window("2026-01-05T09:15:00Z", "2026-01-05T09:30:00Z")}));
  ASSERT_TRUE(transcripts) << transcripts.error().what();
  ASSERT_EQ(transcripts->size(), 1u);
  ASSERT_EQ(transcripts->at(1).size(), 1u);
  EXPECT_EQ(transcripts->at(1)[0].text, "hi");
}

TEST_F(Meetings, AWindowListsTheMeetingsThatOverlapIt) {
  // The open meeting started before the window and counts by its start; one without a start never counts.
  EXPECT_EQ(ids(post("/v1/memory/recall/meetings", {{"since", "2026-01-05T10:10:00Z"}, {"until", "2026-01-05T12:00:00Z"}})),
            (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(ids(post("/v1/memory/recall/meetings", {{"since", "2026-01-05T09:20:00Z"}, {"until", "2026-01-05T09:40:00Z"}})),
            (std::vector<std::int64_t>{1}));
  EXPECT_EQ(send("POST", "/v1/memory/recall/meetings", R"({"include_transcript":null})").status, 422);
  // Dropped without the child tables' key checks, so the transcript reads fail.
  exec("PRAGMA foreign_keys = OFF; DROP TABLE audio_chunks;");
  EXPECT_EQ(send("POST", "/v1/memory/recall/meetings", "{}").status, 500);
  EXPECT_EQ(ids(post("/v1/memory/recall/meetings", {{"include_transcript", false}})).size(), 5u);
}

// The daily recap's meetings and transcripts: the recall rows as recap records, speech by device name.
TEST_F(Meetings, TheRecapReadsMeetingsAndTheirTranscriptsAsItsRecords) {
  auto list = recall::recap_meeting_list(timeline_source());
  auto window = run_current_thread(list("2026-01-05T10:10:00Z", "2026-01-05T12:00:00Z", 50));
  ASSERT_TRUE(window) << window.error().what();
  ASSERT_EQ(window->size(), 2u);
  const vault::jobs::MeetingRecord& review = window->at(1);
  EXPECT_EQ(review.id, 2);
  EXPECT_EQ(review.app_name, "Zoom");
  EXPECT_EQ(review.title, "Review");
  EXPECT_EQ(review.started_at, "2026-01-05T10:00:00Z");
  EXPECT_EQ(review.ended_at, "2026-01-05T11:00:00Z");
  auto newest = run_current_thread(list(std::nullopt, std::nullopt, 2));
  ASSERT_TRUE(newest) << newest.error().what();
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ(newest->front().id, 5);

  auto all = run_current_thread(list(std::nullopt, std::nullopt, 50));
  ASSERT_TRUE(all) << all.error().what();
  auto load = recall::recap_meeting_transcripts(timeline_source());
  auto transcripts = run_current_thread(load(*all));
  ASSERT_TRUE(transcripts) << transcripts.error().what();
  EXPECT_FALSE(transcripts->contains(3)) << "a meeting without an application has no transcript";
  std::vector<std::string> standup;
  for (const auto& segment : transcripts->at(1)) standup.push_back(segment.timestamp + "|" + segment.device_name + "|" + segment.text);
  EXPECT_EQ(standup, (std::vector<std::string>{"2026-01-05T09:10:00Z|meeting::Zoom|hello all",
                                               "2026-01-05T09:20:00Z|meeting::Zoom (system)|hi"}));

  exec("PRAGMA foreign_keys = OFF; DROP TABLE audio_chunks;");
  auto failed = run_current_thread(load(*all));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().what().starts_with("recall sqlite call: ")) << failed.error().what();
}

TEST(MeetingTranscriptLineForm, TimestampSpeakerTextInThatOrder) {
  const recall::MeetingTranscriptLine line{.timestamp = "2026-03-01T09:00:00Z", .speaker = "them", .text = "hello",
                                           .device_name = "meeting::Zoom (system)"};
  EXPECT_EQ(recall::to_json(line).dump(), R"({"timestamp":"2026-03-01T09:00:00Z","speaker":"them","text":"hello"})");
}

}  // namespace
}  // namespace tavrin::memory::infra::bridge
